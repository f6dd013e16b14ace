// Freed memory goes back once the server is idle: after the quiet time that follows the
// last run, never while a run is active, and once per idle spell.
#include "script/idle_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/wait.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(IdleTrim, TrimsOnceAfterTheLastRunEndedAndNotWhileOneIsActive) {
  std::atomic<int> trims{0};
  TIdleTrim trim(50ms, [&] { ++trims; });
  trim.RunBegins();
  trim.RunBegins();
  // Active runs: nothing to wait for, so a quiet time well past passes without a trim.
  EXPECT_FALSE(test::WaitFor([&] { return trims > 0; }, 300ms));
  trim.AllRunsEnded();
  EXPECT_TRUE(test::WaitFor([&] { return trims == 1; }));
  // One idle spell, one trim.
  EXPECT_FALSE(test::WaitFor([&] { return trims > 1; }, 300ms));
  trim.RunBegins();
  trim.AllRunsEnded();
  EXPECT_TRUE(test::WaitFor([&] { return trims == 2; }));
  EXPECT_EQ(trim.Trims(), 2);
}

TEST(IdleTrim, ARunBeginningWithinTheQuietTimePutsTheTrimOff) {
  std::atomic<int> trims{0};
  TIdleTrim trim(1h, [&] { ++trims; });
  for (int i = 0; i < 100; ++i) {
    trim.RunBegins();
    trim.AllRunsEnded();
  }
  trim.RunBegins();
  EXPECT_EQ(trims, 0);
  EXPECT_EQ(trim.Trims(), 0);
}

}  // namespace
}  // namespace ostrel
