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

bool OperatorTunesHeap() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos;
}

}  // namespace

void SetUpHeap() {
  if (OperatorTunesHeap()) return;
  // A fixed value turns the moving thresholds off: an arena's top is then trimmed past
  // glibc's first 128 KiB again.
  mallopt(M_MMAP_THRESHOLD, kMapFrom);
}

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace ostrel
