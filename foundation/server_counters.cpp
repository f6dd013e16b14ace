/*
 * Records durations into the histogram buckets and sums run endings across run kinds.
 */
#include "foundation/server_counters.h"

#include <algorithm>

namespace ostrel {

void TDurations::Observe(std::chrono::microseconds ADuration) {
  const int64_t us = std::max<int64_t>(ADuration.count(), 0);
  // The first bound not below the value picks the bucket: 3000 us lands at index 2 (5000), exactly
  // 1000 at index 0, and anything above 600000000 at index 18, the overflow slot.
  const auto bound = std::lower_bound(kBoundsUs.begin(), kBoundsUs.end(), us);
  fBuckets[static_cast<size_t>(bound - kBoundsUs.begin())].fetch_add(1, std::memory_order_relaxed);
  fSumUs.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
  fCount.fetch_add(1, std::memory_order_release);
}

TDurations::TSnapshot TDurations::Snapshot() const {
  TSnapshot s;
  // The total first: every observation it holds has its bucket counted already.
  s.fCount = fCount.load(std::memory_order_acquire);
  s.fSumSeconds = static_cast<double>(fSumUs.load(std::memory_order_relaxed)) / 1e6;
  uint64_t running = 0;
  for (size_t i = 0; i < kBoundsUs.size(); ++i) {
    running += fBuckets[i].load(std::memory_order_relaxed);
    // Capped at the total, since the buckets can hold observations counted after the total was
    // read.
    s.fCumulative[i] = std::min(running, s.fCount);
  }
  return s;
}

uint64_t TRunCounters::Ended(TRunOutcome AOutcome) const {
  uint64_t sum = 0;
  for (const auto& kind : fEnded) sum += kind[AOutcome].Get();
  return sum;
}

}  // namespace ostrel
