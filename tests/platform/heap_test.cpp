// The heap settings: large blocks stay mapped on their own after a larger one was
// freed, so that freeing them gives their memory back at once.
#include "platform/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ostrel {
namespace {

size_t MappedBytes() { return mallinfo2().hblkhd; }

// Allocated and written, in a way the compiler cannot leave out.
void* Touched(size_t ASize) {
  void* block = std::malloc(ASize);
  std::memset(block, 1, ASize);
  asm volatile("" : : "r"(block) : "memory");
  return block;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;  // the sanitizer's allocator replaces glibc's
#else
constexpr bool kGlibcHeap = true;
#endif

TEST(Heap, AMidSizeBlockOnAThreadIsMappedOnItsOwnAfterALargerOneWasFreed) {
  if (!kGlibcHeap) GTEST_SKIP() << "glibc's allocator is replaced";
  SetUpHeap();
  // glibc's own rule would now take blocks up to this size from an arena, and keep
  // them there after they are freed.
  std::free(Touched(size_t{30} << 20));
  const size_t before = MappedBytes();
  size_t whileHeld = 0, after = 0;
  std::thread([&] {
    void* block = Touched(size_t{8} << 20);
    whileHeld = MappedBytes();
    std::free(block);
    after = MappedBytes();
  }).join();
  EXPECT_GE(whileHeld, before + (size_t{8} << 20));
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace ostrel
