// Keeping and handing out the arenas of interpreters with an allocator of their own.
#include "script/py_arena_cache.h"

namespace ostrel {

namespace {

// Python's arena allocator calls plain functions with a context pointer; the context is this
// cache, so both thunks only forward to its methods.
void* AllocThunk(void* ACtx, size_t ASize) {
  return static_cast<TPyArenaCache*>(ACtx)->Alloc(ASize);
}

void FreeThunk(void* ACtx, void* AArena, size_t ASize) {
  static_cast<TPyArenaCache*>(ACtx)->Free(AArena, ASize);
}

}  // namespace

TPyArenaCache::TPyArenaCache(const TPyArenaAllocator& ASystem, size_t AArenaSize,
                             size_t AMaxKept)
    : fSystem(ASystem), fArenaSize(AArenaSize), fMaxKept(AMaxKept) {
  fKept.reserve(AMaxKept);
}

TPyArenaCache::~TPyArenaCache() {
  // Everything in fKept has fArenaSize bytes, so that size is what the system allocator is given
  // back.
  for (void* arena : fKept) fSystem.free(fSystem.ctx, arena, fArenaSize);
}

void* TPyArenaCache::Alloc(size_t ASize) {
  {
    std::lock_guard<std::mutex> lock(fSync);
    // Only a block of exactly the arena size can be served from the stack, newest first; any other
    // size, or an empty stack, goes to the system allocator after the lock is released.
    if (ASize == fArenaSize && !fKept.empty()) {
      void* arena = fKept.back();
      fKept.pop_back();
      ++fReused;
      return arena;
    }
  }
  return fSystem.alloc(fSystem.ctx, ASize);
}

void TPyArenaCache::Free(void* AArena, size_t ASize) {
  {
    std::lock_guard<std::mutex> lock(fSync);
    // With fMaxKept 4 and four arenas already kept, a fifth goes straight to the system, as does
    // any block of another size.
    if (ASize == fArenaSize && fKept.size() < fMaxKept) {
      fKept.push_back(AArena);
      return;
    }
  }
  fSystem.free(fSystem.ctx, AArena, ASize);
}

TPyArenaAllocator TPyArenaCache::Allocator() {
  return TPyArenaAllocator{this, &AllocThunk, &FreeThunk};
}

size_t TPyArenaCache::Kept() {
  std::lock_guard<std::mutex> lock(fSync);
  return fKept.size();
}

int64_t TPyArenaCache::Reused() {
  std::lock_guard<std::mutex> lock(fSync);
  return fReused;
}

}  // namespace ostrel
