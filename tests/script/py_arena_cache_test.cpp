// The arena cache: reuse, its bound, other sizes, and many threads at once.
#include "script/py_arena_cache.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Stands for the system's allocator: counts what passes through it and remembers
// what it handed out and has not had back.
struct TFakeSystem {
  std::mutex fSync;
  std::set<void*> fLive;
  int fAllocs = 0;
  int fFrees = 0;
  bool fFreedForeign = false;

  static void* Alloc(void* ACtx, size_t ASize) {
    auto* self = static_cast<TFakeSystem*>(ACtx);
    void* p = std::malloc(ASize);
    std::lock_guard<std::mutex> lock(self->fSync);
    self->fLive.insert(p);
    ++self->fAllocs;
    return p;
  }
  static void Free(void* ACtx, void* AArena, size_t) {
    auto* self = static_cast<TFakeSystem*>(ACtx);
    {
      std::lock_guard<std::mutex> lock(self->fSync);
      if (self->fLive.erase(AArena) != 1) self->fFreedForeign = true;
      ++self->fFrees;
    }
    std::free(AArena);
  }
  TPyArenaAllocator Allocator() { return TPyArenaAllocator{this, &Alloc, &Free}; }
};

constexpr size_t kArena = 1 << 20;

TEST(PyArenaCache, AnArenaGivenBackServesTheNextAllocationWithoutTheSystem) {
  TFakeSystem system;
  {
    TPyArenaCache cache(system.Allocator(), kArena, 4);
    TPyArenaAllocator a = cache.Allocator();
    void* first = a.alloc(a.ctx, kArena);
    void* second = a.alloc(a.ctx, kArena);
    a.free(a.ctx, first, kArena);
    a.free(a.ctx, second, kArena);
    // The last given back comes first: it is the warmest.
    EXPECT_EQ(a.alloc(a.ctx, kArena), second);
    EXPECT_EQ(a.alloc(a.ctx, kArena), first);
    EXPECT_EQ(system.fAllocs, 2);
    EXPECT_EQ(system.fFrees, 0);
    EXPECT_EQ(cache.Reused(), 2);
    a.free(a.ctx, first, kArena);
    a.free(a.ctx, second, kArena);
  }
  // The cache's end gives every kept arena back.
  EXPECT_TRUE(system.fLive.empty());
  EXPECT_FALSE(system.fFreedForeign);
}

TEST(PyArenaCache, KeepsNoMoreThanItsBoundAndPassesOtherSizesOn) {
  TFakeSystem system;
  TPyArenaCache cache(system.Allocator(), kArena, 2);
  std::vector<void*> arenas;
  for (int i = 0; i < 5; ++i) arenas.push_back(cache.Alloc(kArena));
  for (void* p : arenas) cache.Free(p, kArena);
  EXPECT_EQ(cache.Kept(), 2u);
  EXPECT_EQ(system.fFrees, 3);

  // Only arenas are kept; a block of another size is neither kept nor handed out for
  // an arena.
  void* odd = cache.Alloc(kArena / 2);
  cache.Free(odd, kArena / 2);
  EXPECT_EQ(system.fFrees, 4);
  EXPECT_EQ(cache.Kept(), 2u);
  void* small = cache.Alloc(kArena / 2);
  EXPECT_EQ(cache.Kept(), 2u);
  cache.Free(small, kArena / 2);
  EXPECT_FALSE(system.fFreedForeign);
}

// Python gives a thread's frame stack back in 16 KiB pieces, mid-run and (3.14) before
// an ending interpreter's arenas: a piece given back first must not stop the arenas
// that follow from being kept.
TEST(PyArenaCache, ASmallBlockGivenBackFirstLeavesArenasKept) {
  TFakeSystem system;
  TPyArenaCache cache(system.Allocator(), kArena, 4);
  void* piece = cache.Alloc(16 << 10);
  std::vector<void*> arenas;
  for (int i = 0; i < 3; ++i) arenas.push_back(cache.Alloc(kArena));
  cache.Free(piece, 16 << 10);
  for (void* p : arenas) cache.Free(p, kArena);
  EXPECT_EQ(cache.Kept(), 3u);
  EXPECT_EQ(system.fFrees, 1) << "only the piece goes back to the system";
  for (int i = 0; i < 3; ++i) cache.Free(cache.Alloc(kArena), kArena);
  EXPECT_EQ(cache.Reused(), 3);
  EXPECT_EQ(system.fAllocs, 4);
  EXPECT_FALSE(system.fFreedForeign);
}

TEST(PyArenaCache, ThreadsAtOnceNeverGetTheSameArena) {
  TFakeSystem system;
  TPyArenaCache cache(system.Allocator(), kArena, 8);
  std::mutex sync;
  std::set<void*> inUse;
  bool twice = false;
  auto work = [&] {
    for (int round = 0; round < 2000; ++round) {
      void* held[3];
      for (void*& p : held) {
        p = cache.Alloc(kArena);
        std::lock_guard<std::mutex> lock(sync);
        if (!inUse.insert(p).second) twice = true;
      }
      for (void* p : held) {
        {
          std::lock_guard<std::mutex> lock(sync);
          inUse.erase(p);
        }
        cache.Free(p, kArena);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(twice);
  EXPECT_LE(cache.Kept(), 8u);
  EXPECT_GT(cache.Reused(), 0);
  EXPECT_FALSE(system.fFreedForeign);
}

}  // namespace
}  // namespace ostrel
