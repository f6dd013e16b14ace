/*
 * Replaces global operator new and delete for the test program, so that every allocation records
 * its size in a shared maximum; tests reset it and read it back. The maximum is raised with a
 * compare-exchange loop, which retries only while the requested size still exceeds the reloaded
 * value.
 */
#include "tests/kivo/allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace ostrel::kivo_test {

namespace {

std::atomic<std::size_t> gLargest{0};

}  // namespace

void ResetLargestAllocation() { gLargest.store(0); }

std::size_t LargestAllocation() { return gLargest.load(); }

}  // namespace ostrel::kivo_test

void* operator new(std::size_t ASize) {
  auto& largest = ostrel::kivo_test::gLargest;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (ASize > seen && !largest.compare_exchange_weak(seen, ASize, std::memory_order_relaxed)) {
  }
  // A zero-size request gets 1 byte, so the result is a non-null pointer.
  if (void* block = std::malloc(ASize ? ASize : 1)) return block;
  throw std::bad_alloc();
}

void operator delete(void* ABlock) noexcept { std::free(ABlock); }
void operator delete(void* ABlock, std::size_t) noexcept { std::free(ABlock); }
