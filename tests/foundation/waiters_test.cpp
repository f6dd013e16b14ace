/*
 * Tests the waiting primitives. A Jdun waiter hands one value to a GetData call that may time out
 * or be cancelled. A TMutableInteger counter steps up or down, either wrapping or clamping, and
 * lets threads wait for a value. A destroyed AMutable is expected to wake its waiters. Races are
 * staged with TEvent signals from hooks, so the other thread acts only once a wait has really
 * begun. The repeated and threaded tests aim to expose lost wake-ups.
 */
#include "foundation/waiters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "foundation/threads.h"
#include "tests/support/wait.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;
using Clock = std::chrono::steady_clock;

// --- waiters ---

class TProbeJdun : public TSimpleJdun<int32_t> {
 public:
  TEvent waiting;
  std::atomic<uint32_t> timedOut{0};
  std::atomic<int> completes{0}, cancels{0};

 protected:
  // Signals that GetData has entered its wait, so the other thread delivers or cancels only after
  // that point.
  void OnWait(uint32_t) override { waiting.SetEvent(); }
  // Records the timeout that expired. It stays 0 if no timeout occurred.
  void OnTimeout(uint32_t ATimeout) override { timedOut = ATimeout; }
  void OnComplete() override { ++completes; }
  void OnCancel() override { ++cancels; }
};

TEST(Jdun, DataDuringWaitEndsItEarly) {
  TProbeJdun j;
  std::thread deliver([&] {
    j.waiting.WaitFor();
    j.SetData(7);
  });
  int32_t x = 0;
  auto start = Clock::now();
  EXPECT_TRUE(j.GetData(10000, x));
  // Finishing far sooner than the 10000 ms limit shows that the data ended the wait early.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(x, 7);
  EXPECT_EQ(j.completes.load(), 1);
  deliver.join();
}

TEST(Jdun, CancelDuringWaitLeavesDataAlone) {
  TProbeJdun j;
  std::thread cancel([&] {
    j.waiting.WaitFor();
    j.Cancel();
  });
  int32_t x = -3;
  auto start = Clock::now();
  // A cancelled wait returns false and leaves x unchanged, even with no time limit.
  EXPECT_FALSE(j.GetData(INFINITE, x));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(x, -3);
  EXPECT_EQ(j.cancels.load(), 1);
  EXPECT_EQ(j.timedOut.load(), 0u);
  cancel.join();
}

TEST(Jdun, TimeoutReportsAndFails) {
  TProbeJdun j;
  int32_t x = -3;
  auto start = Clock::now();
  EXPECT_FALSE(j.GetData(50, x));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_EQ(j.timedOut.load(), 50u);
  EXPECT_EQ(x, -3);
}

// Signals that arrive before the wait begins are kept; a Cancel wins over data.
struct TEarly {
  const char* name;
  bool data, cancel;
  bool result;
};

class JdunEarlySignal : public ::testing::TestWithParam<TEarly> {};

TEST_P(JdunEarlySignal, IsNotLost) {
  TProbeJdun j;
  if (GetParam().data) j.SetData(11);
  if (GetParam().cancel) j.Cancel();
  int32_t x = 0;
  auto start = Clock::now();
  // DataThenCancel expects false: a Cancel made before the wait overrides data already set.
  EXPECT_EQ(j.GetData(INFINITE, x), GetParam().result);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(x, GetParam().result ? 11 : 0);
}

INSTANTIATE_TEST_SUITE_P(Jdun, JdunEarlySignal,
                         ::testing::Values(TEarly{"Data", true, false, true},
                                           TEarly{"Cancel", false, true, false},
                                           TEarly{"DataThenCancel", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Jdun, ClassNameOfWaiter) {
  TProbeJdun j;
  IJdun& i = j;
  // Called through the interface, GetClass still reports the most derived class name.
  EXPECT_EQ(i.GetClass(), "TProbeJdun");
}

// --- counters ---

struct TStepCase {
  int32_t start;
  bool rounded;
  TMutableStepDir dir;
  int32_t expected;
};

class MutableIntegerStep : public ::testing::TestWithParam<TStepCase> {};

TEST_P(MutableIntegerStep, StepsWithinZeroToMax) {
  const auto& c = GetParam();
  TMutableInteger m(c.start, c.rounded);
  EXPECT_EQ(m.StepAndGet(c.dir), c.expected);
  EXPECT_EQ(m.Get(), c.expected);
}

// Trace of the cases: rounded steps wrap INT32_MAX up to 0 and 0 down to INT32_MAX, while clamped
// steps stay put. From -5, a rounded step down jumps to INT32_MAX, a clamped step down stays at
// -5, and a step up gives -4.
INSTANTIATE_TEST_SUITE_P(
    Wrap, MutableIntegerStep,
    ::testing::Values(TStepCase{0, true, msdUp, 1}, TStepCase{5, false, msdUp, 6},
                      TStepCase{INT32_MAX, true, msdUp, 0},
                      TStepCase{INT32_MAX, false, msdUp, INT32_MAX},
                      TStepCase{5, true, msdDown, 4}, TStepCase{1, false, msdDown, 0},
                      TStepCase{0, true, msdDown, INT32_MAX}, TStepCase{0, false, msdDown, 0},
                      TStepCase{-5, true, msdDown, INT32_MAX},
                      TStepCase{-5, false, msdDown, -5}, TStepCase{-5, true, msdUp, -4}),
    [](const auto& info) {
      const auto& c = info.param;
      // Negative starts are spelled "Minus" because gtest parameter names allow only letters,
      // digits and underscores.
      std::string start = c.start < 0 ? "Minus" + std::to_string(-c.start) : std::to_string(c.start);
      return (c.dir == msdUp ? "Up" : "Down") + start + (c.rounded ? "Rounded" : "Clamped");
    });

TEST(MutableInteger, SequenceNumbers) {
  TMutableInteger m(0, true);
  EXPECT_EQ(m.IncAndGet(), 1);
  EXPECT_EQ(m.IncAndGet(), 2);
  EXPECT_EQ(m.IncAndGet(), 3);
  EXPECT_EQ(m.DecAndGet(), 2);
  m.DecOnly();
  // DecOnly followed by IncOnly leaves the value at 2.
  m.IncOnly();
  EXPECT_EQ(m.Get(), 2);
}

TEST(MutableInteger, ConcurrentIncAndGetGivesDistinctValues) {
  TMutableInteger m(0, true);
  std::vector<int32_t> a, b;
  auto run = [&](std::vector<int32_t>& out) {
    for (int i = 0; i < 1000; ++i) out.push_back(m.IncAndGet());
  };
  std::thread ta(run, std::ref(a)), tb(run, std::ref(b));
  ta.join();
  tb.join();
  std::set<int32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // Exactly 2000 distinct values from 1 to 2000 show that each increment and its read happen as
  // one step.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 2000);
}

TEST(MutableInteger, WaitForReturnsWhenValueReached) {
  TMutableInteger m(1, true);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(m.WaitFor(3));
    done = true;
  });
  m.IncOnly();
  m.IncOnly();
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  waiter.join();
  EXPECT_EQ(m.Get(), 3);
}

// Waits on a counter in a worker thread, which termination wakes.
class TCounterWaiter final : public ASelftitledThread {
 public:
  explicit TCounterWaiter(TMutableInteger& ACounter, int32_t AValue = 5)
      : fCounter(ACounter), fValue(AValue) {
    Start();
  }
  ~TCounterWaiter() override { TerminateAndWait(); }
  std::atomic<int> result{-1};

 protected:
  // result is 1 if the value was reached, 0 if the wait ended otherwise, and stays -1 if Execute
  // never ran.
  void Execute() override { result = fCounter.WaitFor(fValue) ? 1 : 0; }

 private:
  TMutableInteger& fCounter;
  const int32_t fValue;
};

// A step between a waiter's check and its sleep must still wake it.
TEST(MutableInteger, StepRightAfterWaitStartsIsNotLost) {
  // The race window is narrow, so the test repeats it 200 times with a fresh counter and waiter
  // each round.
  for (int i = 0; i < 200; ++i) {
    TMutableInteger m(0, true);
    TCounterWaiter w(m, 1);
    m.IncOnly();
    // A lost step leaves the waiter asleep; its destructor then ends the wait.
    ASSERT_TRUE(WaitFor([&] { return w.Finished(); })) << "round " << i;
    EXPECT_EQ(w.result.load(), 1) << "round " << i;
  }
}

TEST(MutableInteger, IncWhenStepsAfterValueReached) {
  TMutableInteger m(0, true);
  // IncWhen(2) waits for the value 2, then steps once more, so the final value is 0 → 1 → 2 → 3.
  std::thread waiter([&] { m.IncWhen(2); });
  m.IncOnly();
  m.IncOnly();
  waiter.join();
  EXPECT_EQ(m.Get(), 3);
}

TEST(MutableInteger, WaitForEndsWhenWorkerIsTerminated) {
  TMutableInteger m(0, true);
  TCounterWaiter w(m);
  w.Terminate();
  EXPECT_TRUE(WaitFor([&] { return w.Finished(); }));
  // Terminating the worker ends its WaitFor with false.
  EXPECT_EQ(w.result.load(), 0);
}

// Destroying a counter wakes its waiters and lets them leave first.
class TSignallingCounter final : public AMutable<int32_t> {
 public:
  TSignallingCounter() : AMutable<int32_t>(0) {}
  // Close runs in the derived destructor, while DoStep and IsEqual still belong to this object.
  ~TSignallingCounter() override { Close(); }
  TEvent checked;

 protected:
  void DoStep(int32_t& Value, TMutableStepDir) override { ++Value; }
  bool IsEqual(const int32_t& A, const int32_t& B) override {
    // Set on every comparison, so the test knows the waiter has checked the value at least once.
    checked.SetEvent();
    return A == B;
  }
};

TEST(Mutable, DestroyWakesWaiters) {
  auto counter = std::make_unique<TSignallingCounter>();
  std::atomic<int> result{-1};
  std::thread waiter([&, c = counter.get()] { result = c->WaitFor(5) ? 1 : 0; });
  ASSERT_TRUE(counter->checked.WaitFor(10000));
  // Destroying the counter must wake the waiter, which then returns false.
  counter.reset();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
}  // namespace ostrel
