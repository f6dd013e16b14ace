// The server's own figures for supervision: plain atomic counters, gauges and
// fixed-bucket histograms, one set owned by the application and handed to the layers
// that count. Counting is a relaxed atomic step; readers (the "runs" command, the
// metrics endpoint, the service status) read the same values.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel {

// A count that only grows.
class TCount {
 public:
  void Add(uint64_t AValue = 1) { fValue.fetch_add(AValue, std::memory_order_relaxed); }
  uint64_t Get() const { return fValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> fValue{0};
};

// A value that goes up and down.
class TLevel {
 public:
  void Add(int64_t AValue = 1) { fValue.fetch_add(AValue, std::memory_order_relaxed); }
  void Sub(int64_t AValue = 1) { fValue.fetch_sub(AValue, std::memory_order_relaxed); }
  void Set(int64_t AValue) { fValue.store(AValue, std::memory_order_relaxed); }
  int64_t Get() const { return fValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> fValue{0};
};

// Durations from 1 ms to 10 minutes, in fixed buckets (upper bounds in microseconds).
class TDurations {
 public:
  static constexpr std::array<int64_t, 18> kBoundsUs = {
      1000,    2500,    5000,     10000,    25000,    50000,     100000,    250000,    500000,
      1000000, 2500000, 5000000, 10000000, 30000000, 60000000, 120000000, 300000000, 600000000};

  void Observe(std::chrono::microseconds ADuration);
  void ObserveMs(int64_t AMs) { Observe(std::chrono::milliseconds(AMs)); }

  // A consistent enough copy for a scrape: the bucket counts are read before the
  // total, so no bucket ever exceeds it.
  struct TSnapshot {
    std::array<uint64_t, kBoundsUs.size()> fCumulative{};  // per upper bound
    uint64_t fCount = 0;
    double fSumSeconds = 0;
  };
  TSnapshot Snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, kBoundsUs.size() + 1> fBuckets{};  // the last: above
  std::atomic<uint64_t> fCount{0};
  std::atomic<uint64_t> fSumUs{0};
};

enum TRunKind : uint8_t { rkXdev, rkContactId, rkKindCount };
enum TRunOutcome : uint8_t { roOk, roScriptError, roInterrupted, roRefused, roOutcomeCount };
enum TCallKind : uint8_t { ckRead, ckCommand, ckWrite, ckCallKindCount };
enum TReadEnd : uint8_t { reAnswered, reTimedOut, reCancelled, reReadEndCount };

struct TRunCounters {
  TCount fStarted;
  std::array<std::array<TCount, roOutcomeCount>, rkKindCount> fEnded;
  TLevel fActive, fQueued;
  TDurations fQueueWait, fRunTime;
  TCount fLateStartWarnings, fLongRunWarnings;

  uint64_t Ended(TRunOutcome AOutcome) const;
};

struct TCallCounters {
  std::array<TCount, ckCallKindCount> fSent;
  TLevel fReadsWaiting;
  std::array<TCount, reReadEndCount> fReads;
  TCount fUnreadableAnswers;
};

struct TLinkCounters {
  TLevel fConnected;
  TCount fConnections, fDrops, fStallDrops, fDiscardedFrames;
};

struct TInterpreterCounters {
  TCount fMade;
  TDurations fMakeTime;
};

struct TServerCounters {
  TRunCounters fRuns;
  TCallCounters fCalls;
  TLinkCounters fLink;
  TInterpreterCounters fInterpreters;
};

}  // namespace ostrel
