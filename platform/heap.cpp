// glibc's allocator settings and trim.
#include "platform/heap.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace ostrel {

namespace {

// Mapping a block costs a page fault per page, as writing it does anyway: from this
// size on the cost is small beside the block's own use, and the block goes back whole.
constexpr int kMapFrom = 1 << 20;
// What a free at the top of an arena leaves there for the next allocations.
constexpr int kKeepAtTop = 1 << 20;

bool OperatorTunesHeap() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos;
}

}  // namespace

void SetUpHeap() {
  if (OperatorTunesHeap()) return;
  // Either setting fixed turns glibc's moving thresholds off.
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
  mallopt(M_TRIM_THRESHOLD, kKeepAtTop);
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace ostrel
