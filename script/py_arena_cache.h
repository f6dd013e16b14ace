// The memory arenas that interpreters with an allocator of their own give back, kept up
// to a bound for the next ones: otherwise every run maps its arenas afresh, takes a
// page fault on each page and unmaps them at its end, which costs more than the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "script/py_lib.h"

namespace ostrel {

class TPyArenaCache {
 public:
  // ASystem: the allocator the cache takes fresh arenas from and gives surplus back to.
  // Only blocks of AArenaSize are kept: Python also takes other blocks from this
  // allocator (a thread's frame stack in smaller pieces), which are passed on.
  TPyArenaCache(const TPyArenaAllocator& ASystem, size_t AArenaSize, size_t AMaxKept);
  // Gives the kept arenas back.
  ~TPyArenaCache();
  TPyArenaCache(const TPyArenaCache&) = delete;
  TPyArenaCache& operator=(const TPyArenaCache&) = delete;

  void* Alloc(size_t ASize);
  void Free(void* AArena, size_t ASize);
  // An allocator for Python that calls this cache, and the one beneath it.
  TPyArenaAllocator Allocator();
  const TPyArenaAllocator& System() const { return fSystem; }

  // Arenas kept now, and handed out again since start.
  size_t Kept();
  int64_t Reused();

 private:
  const TPyArenaAllocator fSystem;
  const size_t fArenaSize;
  const size_t fMaxKept;
  std::mutex fSync;
  std::vector<void*> fKept;  // the last given back on top
  int64_t fReused = 0;
};

}  // namespace ostrel
