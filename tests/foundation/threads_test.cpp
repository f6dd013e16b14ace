/*
 * Exercises the thread base classes through small subclasses that record what their hooks saw: a
 * self-named thread, a queue processor that hands items to a worker one at a time, and a periodic
 * task processor. Workers run on their own threads, so they write into a TJournal or atomic
 * counters that the test thread polls with WaitFor until the expected state appears. Queue tests
 * park the worker in BeforeTake behind a gate event, so items pile up first and the whole sequence
 * of count, process and finalize lines can be compared. Each subclass calls TerminateAndWait in
 * its destructor, before its own members are destroyed.
 */
#include "foundation/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace ostrel {
namespace {

using test::WaitFor;

// A log shared by a test and its worker, outliving the worker.
class TJournal {
 public:
  // Every member takes fGuard because the worker appends while the test thread reads. Lines
  // returns a copy, so the caller can inspect it without holding the lock.
  void Add(const std::string& AText) {
    std::lock_guard g(fGuard);
    fLines.push_back(AText);
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(fGuard);
    return fLines;
  }
  size_t Count(const std::string& AText) {
    std::lock_guard g(fGuard);
    // Counts exact matches only. Tests use a count of one as their completion signal, for example
    // "finalize 3" appearing once.
    return std::count(fLines.begin(), fLines.end(), AText);
  }

 private:
  std::mutex fGuard;
  std::vector<std::string> fLines;
};

// --- ASelftitledThread ---

class TVeryLongNamedSelftitledThread final : public ASelftitledThread {
 public:
  // Start runs in the constructor body, after comm and currentIsSelf have been initialised, so
  // Execute never writes into members that are not yet constructed.
  TVeryLongNamedSelftitledThread() { Start(); }
  ~TVeryLongNamedSelftitledThread() override { TerminateAndWait(); }
  std::string comm;
  bool currentIsSelf = false;

 protected:
  void Execute() override {
    // Reads the kernel's name for this thread from the Linux per-task comm file. The kernel keeps
    // at most 15 characters there.
    std::ifstream f("/proc/self/task/" + std::to_string(ThreadID()) + "/comm");
    std::getline(f, comm);
    // Current is called from inside the worker, so it must report this object.
    currentIsSelf = Current() == this;
  }
};

TEST(SelftitledThread, NamedAfterItsClassCutTo15) {
  TVeryLongNamedSelftitledThread t;
  // Waits for Execute to finish, so comm and currentIsSelf are read only after the worker has
  // written them.
  t.WaitFor();
  EXPECT_EQ(t.ClassName(), "TVeryLongNamedSelftitledThread");
  // These are the first 15 characters of "TVeryLongNamedSelftitledThread", the most the kernel
  // name can hold.
  EXPECT_EQ(t.comm, "TVeryLongNamedS");
  EXPECT_TRUE(t.currentIsSelf);
  // On the test thread, which is not one of these thread objects, Current yields null.
  EXPECT_EQ(ASelftitledThread::Current(), nullptr);
}

class TSelfFreeing final : public ASelftitledThread {
 public:
  explicit TSelfFreeing(std::atomic<bool>& AGone) : fGone(AGone) {
    // Set before Start, so the object deletes itself once Execute returns. The test never deletes
    // it.
    SetFreeOnTerminate(true);
    Start();
  }
  ~TSelfFreeing() override {
    TerminateAndWait();
    // The flag is set only after TerminateAndWait, so seeing it true means the whole destructor
    // has run.
    fGone = true;
  }

 protected:
  void Execute() override {}

 private:
  std::atomic<bool>& fGone;
};

TEST(SelftitledThread, FreeOnTerminateDeletesItself) {
  std::atomic<bool> gone{false};
  // The pointer is dropped on purpose. The only sign of the self-deletion is the gone flag.
  new TSelfFreeing(gone);
  EXPECT_TRUE(WaitFor([&] { return gone.load(); }));
}

// --- AQueueProcessor ---

template <class T>
class TRecordingQueue final : public AQueueProcessor<T> {
 public:
  // The constructor passes ASleeptime and AFinallyFree through to the base. fJournal is bound in
  // the initialiser list before Start, so no hook can reach an unbound reference.
  TRecordingQueue(TJournal& AJournal, int32_t ASleeptime = 0, bool AFinallyFree = false)
      : AQueueProcessor<T>(1, ASleeptime, AFinallyFree), fJournal(AJournal) {
    this->Start();
  }
  ~TRecordingQueue() override {
    this->TerminateAndWait();
    // Logged after TerminateAndWait, so tests can expect it to be the last journal line.
    fJournal.Add("destroyed");
  }
  TEvent gate;  // BeforeTake waits for it: items stay queued until it is set
  // Counts entries into BeforeTake. Tests wait for it to become positive, which tells them the
  // worker is parked on gate before they put any items.
  std::atomic<int> takes{0};
  // Empty by default. Process throws when an item's text equals it.
  std::string failOn;

 protected:
  // Context comes from the base class. The failing-process test expects it to be "Execute".
  void HandleException(const std::exception& E, const std::string& Context) override {
    fJournal.Add("error " + Context + ": " + E.what());
  }
  void CountChanged(int32_t Count) override { fJournal.Add("count " + std::to_string(Count)); }
  void BeforeTake() override {
    ++takes;
    // gate is set once per test, yet later takes still pass through it; IdleTimeoutWakesWorker
    // expects at least five takes after a single SetEvent.
    gate.WaitFor();
  }
  void Process(T& Item) override {
    fJournal.Add("process " + Text(Item));
    if (Text(Item) == failOn) throw std::runtime_error("bad item");
  }
  void OnItemFinalize(T& Item) override { fJournal.Add("finalize " + Text(Item)); }

 private:
  // These two overloads let the same template log both string and unique_ptr items. A null pointer
  // is logged as "-".
  static std::string Text(const std::string& s) { return s; }
  static std::string Text(const std::unique_ptr<int>& p) { return p ? std::to_string(*p) : "-"; }
  TJournal& fJournal;
};

using TStringQueue = TRecordingQueue<std::string>;

TEST(QueueProcessor, ProcessesInPutOrderWithCounts) {
  TJournal j;
  TStringQueue q(j);
  // Waiting here ensures all three Puts land in the queue before any of them is taken.
  ASSERT_TRUE(WaitFor([&] { return q.takes.load() > 0; }));  // held in BeforeTake
  EXPECT_TRUE(q.Put("1"));
  EXPECT_TRUE(q.Put("2"));
  EXPECT_TRUE(q.Put("3"));
  EXPECT_EQ(q.Count(), 3);
  q.gate.SetEvent();
  ASSERT_TRUE(WaitFor([&] { return j.Count("finalize 3") == 1; }));
  // The trace runs as follows. The three Puts raise the count to 1, 2 and 3. Each take then lowers
  // the count before calling Process, and OnItemFinalize follows each Process.
  EXPECT_EQ(j.Lines(), (std::vector<std::string>{
                           "count 1", "count 2", "count 3",                //
                           "count 2", "process 1", "finalize 1",          //
                           "count 1", "process 2", "finalize 2",          //
                           "count 0", "process 3", "finalize 3"}));
}

TEST(QueueProcessor, StopDropsWaitingItemsAndRefusesNewOnes) {
  TJournal j;
  TStringQueue q(j);
  ASSERT_TRUE(WaitFor([&] { return q.takes.load() > 0; }));
  q.Put("1");
  q.Put("2");
  // Stop finalizes the waiting items without processing them and reports a count of 0. Afterwards,
  // Put refuses new items.
  q.Stop();
  EXPECT_FALSE(q.Put("3"));
  q.gate.SetEvent();
  // The journal is read at once, without waiting, so these lines must already be there when Stop
  // returns.
  EXPECT_EQ(j.Lines(), (std::vector<std::string>{"count 1", "count 2", "finalize 1",
                                                 "finalize 2", "count 0"}));
  // Proceed reopens the queue, so Put accepts items and the worker processes them again.
  q.Proceed();
  EXPECT_TRUE(q.Put("4"));
  ASSERT_TRUE(WaitFor([&] { return j.Count("finalize 4") == 1; }));
  // Neither the dropped items nor the refused item ever reached Process, and the refused item was
  // never finalized either.
  EXPECT_EQ(j.Count("process 1") + j.Count("process 2") + j.Count("finalize 3"), 0u);
}

TEST(QueueProcessor, RefusedItemStaysWithCaller) {
  TJournal j;
  // A move-only item shows whether a refused Put leaves ownership with the caller.
  TRecordingQueue<std::unique_ptr<int>> q(j);
  q.gate.SetEvent();
  q.Stop();
  auto item = std::make_unique<int>(7);
  EXPECT_FALSE(q.Put(std::move(item)));
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, 7);
  q.Proceed();
  EXPECT_TRUE(q.Put(std::move(item)));
  // An accepted Put moves the item out, leaving the caller's pointer empty.
  EXPECT_FALSE(item);
  ASSERT_TRUE(WaitFor([&] { return j.Count("finalize 7") == 1; }));
}

TEST(QueueProcessor, DestroyFinalisesEachWaitingItemOnce) {
  TJournal j;
  {
    TStringQueue q(j);
    ASSERT_TRUE(WaitFor([&] { return q.takes.load() > 0; }));
    q.Put("1");
    q.Put("2");
    q.Terminate();
    // After Terminate, Put refuses the item, so it never enters the queue.
    EXPECT_FALSE(q.Put("late"));  // nobody would finalise it any more
    q.gate.SetEvent();
  }
  // Both waiting items are finalized exactly once. Because "destroyed" is the last line, that
  // finalization happened before TerminateAndWait returned.
  EXPECT_EQ(j.Count("finalize 1"), 1u);
  EXPECT_EQ(j.Count("finalize 2"), 1u);
  EXPECT_EQ(j.Count("process 1") + j.Count("process 2") + j.Count("finalize late"), 0u);
  EXPECT_EQ(j.Lines().back(), "destroyed");
}

TEST(QueueProcessor, FailingProcessIsReportedAndWorkGoesOn) {
  TJournal j;
  TStringQueue q(j);
  q.failOn = "bad";
  ASSERT_TRUE(WaitFor([&] { return q.takes.load() > 0; }));
  q.Put("bad");
  q.Put("good");
  q.gate.SetEvent();
  ASSERT_TRUE(WaitFor([&] { return j.Count("finalize good") == 1; }));
  auto lines = j.Lines();
  auto at = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s); };
  // The expected order is: the failing item is finalized, then the error is reported, then the
  // worker goes on to the next item.
  EXPECT_LT(at("finalize bad"), at("error Execute: bad item"));
  EXPECT_LT(at("error Execute: bad item"), at("process good"));
}

TEST(QueueProcessor, IdleTimeoutWakesWorker) {
  TJournal j;
  // A sleeptime of 1 with an empty queue and an open gate should still bring the worker back into
  // BeforeTake again and again.
  TStringQueue q(j, 1);
  q.gate.SetEvent();
  EXPECT_TRUE(WaitFor([&] { return q.takes.load() >= 5; }));
}

TEST(QueueProcessor, NeverStartedQueueStillFinalisesItems) {
  TJournal j;
  class TIdle final : public AQueueProcessor<std::string> {
   public:
    // Start is never called, so no worker thread exists.
    explicit TIdle(TJournal& AJournal) : AQueueProcessor(1, 0, false), fJournal(AJournal) {}
    ~TIdle() override { TerminateAndWait(); }

   protected:
    void HandleException(const std::exception&, const std::string&) override {}
    void Process(std::string&) override {}
    void OnItemFinalize(std::string& Item) override { fJournal.Add("finalize " + Item); }

   private:
    TJournal& fJournal;
  };
  { TIdle(j).Put("x"); }
  EXPECT_EQ(j.Count("finalize x"), 1u);
}

TEST(QueueProcessor, NegativeCapacityIsRefused) {
  class TBad final : public AQueueProcessor<int> {
   public:
    TBad() : AQueueProcessor(-1, 0, false) {}

   protected:
    void HandleException(const std::exception&, const std::string&) override {}
    void Process(int&) override {}
  };
  // A first constructor argument of -1 makes the base constructor throw.
  EXPECT_THROW(TBad(), EArgumentOutOfRange);
}

// --- ATaskProcessor ---

class TProbeTask final : public ATaskProcessor {
 public:
  // AHold keeps the first step waiting for release.
  explicit TProbeTask(uint32_t APeriod, bool AAtOnce = false, bool AHold = false,
                      bool AStart = true)
      : period(APeriod), atOnce(AAtOnce), release(!AHold) {
    // AStart false lets a test call Force before the loop begins.
    if (AStart) Start();
  }
  ~TProbeTask() override { TerminateAndWait(); }

  // The value is atomic because tests change it while the worker reads it in GetPeriod.
  std::atomic<uint32_t> period;
  bool atOnce;
  TJournal journal;
  std::atomic<int> steps{0}, wakes{0}, afters{0};
  std::atomic<bool> stopAfterNext{false}, failNext{false};
  TEvent inStep, release;

 protected:
  // When this returns true, the first step runs before any sleep. Tests use that to reach inStep
  // at once.
  bool StartAtOnce() override { return atOnce; }
  void AfterExecute() override { ++afters; }
  void BeforeForce() override { journal.Add("before force"); }
  void HandleException(const std::exception& E, const std::string& Context) override {
    journal.Add(Context + ": " + E.what());
  }
  // Each step signals inStep, then blocks until release is set. Returning false ends the loop once
  // stopAfterNext is set.
  bool Process(bool Forced) override {
    journal.Add(Forced ? "forced" : "plain");
    inStep.SetEvent();
    release.WaitFor();
    ++steps;
    // exchange clears the flag, so only one step fails.
    if (failNext.exchange(false)) throw std::runtime_error("step failed");
    return !stopAfterNext.load();
  }
  uint32_t GetPeriod() override {
    // Each call means the worker is about to sleep. Tests treat wakes == 1 as "asleep for the
    // first time".
    ++wakes;
    return period.load();
  }
};

TEST(TaskProcessor, ZeroPeriodRunsContinuously) {
  TProbeTask t(0);
  // With a period of 0 there is no sleep between steps, so 20 steps should come quickly.
  EXPECT_TRUE(WaitFor([&] { return t.steps.load() >= 20; }));
}

TEST(TaskProcessor, ForceRunsStepAtOnceThenNormalStepsFollow) {
  TProbeTask t(INFINITE);
  ASSERT_TRUE(WaitFor([&] { return t.wakes.load() == 1; }));  // asleep without limit
  // Force succeeds while the worker sleeps. It logs "before force" and then runs a forced step.
  EXPECT_TRUE(t.Force());
  ASSERT_TRUE(WaitFor([&] { return t.steps.load() == 1; }));
  t.period = 1;
  t.Force();  // the sleep in progress has no limit: end it once
  ASSERT_TRUE(WaitFor([&] { return t.steps.load() >= 3; }));
  auto lines = t.journal.Lines();
  // Expected journal order: BeforeForce, then the forced step, then at least one plain step on the
  // 1 ms period.
  EXPECT_EQ(lines[0], "before force");
  EXPECT_EQ(lines[1], "forced");
  EXPECT_NE(std::find(lines.begin() + 2, lines.end(), "plain"), lines.end());
}

// Every pass starts with a reset, the first one too: a Force made before the loop
// began is not carried into it.
TEST(TaskProcessor, ForceBeforeTheLoopIsNotKept) {
  TProbeTask t(INFINITE, false, false, /*AStart=*/false);
  EXPECT_TRUE(t.Force());
  t.period = 1;
  t.Start();
  ASSERT_TRUE(WaitFor([&] { return t.steps.load() >= 1; }));
  const auto lines = t.journal.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "before force");
  // Force logged its hook, but the first step the loop runs is a plain one.
  EXPECT_EQ(lines[1], "plain");
}

TEST(TaskProcessor, ForceDuringStepIsRefused) {
  // With atOnce set, the first step starts without sleeping. With hold set, it stays inside
  // Process until release is set.
  TProbeTask t(INFINITE, true, true);
  ASSERT_TRUE(t.inStep.WaitFor(10000));
  // Force is refused while a step is running. The journal later shows that BeforeForce was not
  // called.
  EXPECT_FALSE(t.Force());
  t.release.SetEvent();
  ASSERT_TRUE(WaitFor([&] { return t.steps.load() == 1; }));
  EXPECT_EQ(t.journal.Lines(), std::vector<std::string>{"plain"});
}

TEST(TaskProcessor, FalseEndsLoopAndObjectStays) {
  TProbeTask t(0);
  t.stopAfterNext = true;
  ASSERT_TRUE(WaitFor([&] { return t.Finished(); }));
  // AfterExecute runs once when the loop ends. Afterwards the object still answers ClassName.
  EXPECT_EQ(t.afters.load(), 1);
  EXPECT_EQ(t.steps.load(), 1);
  EXPECT_EQ(t.ClassName(), "TProbeTask");
}

TEST(TaskProcessor, FailingStepIsReportedAndNextStepRuns) {
  TProbeTask t(1);
  t.failNext = true;
  ASSERT_TRUE(WaitFor([&] { return t.steps.load() >= 3; }));
  // The error context is the class name followed by "Process", and the failure is reported only
  // once.
  EXPECT_EQ(t.journal.Count("TProbeTaskProcess: step failed"), 1u);
}

TEST(TaskProcessor, PausedTaskWakesButRunsNoStep) {
  TProbeTask t(1);
  t.Pause();
  int before = t.steps.load();
  int wakes = t.wakes.load();
  // While paused, the worker keeps calling GetPeriod, so wakes rise even though steps stay put.
  ASSERT_TRUE(WaitFor([&] { return t.wakes.load() >= wakes + 5; }));
  EXPECT_LE(t.steps.load(), before + 1);  // a step may have been under way
  t.Play();
  int paused = t.steps.load();
  EXPECT_TRUE(WaitFor([&] { return t.steps.load() > paused; }));
}

// A Terminate that arrives during a step must not be lost to the reset before the
// next sleep, which has no limit here.
TEST(TaskProcessor, TerminateDuringStepEndsThread) {
  TProbeTask t(INFINITE, true, true);
  ASSERT_TRUE(t.inStep.WaitFor(10000));
  t.Terminate();
  t.release.SetEvent();
  EXPECT_TRUE(WaitFor([&] { return t.Finished(); }));
  // The worker left the loop after the held step and ran AfterExecute once.
  EXPECT_EQ(t.afters.load(), 1);
}

TEST(TaskProcessor, DestroyWakesUnlimitedSleep) {
  // A shared_ptr lets the lambda below own the task, so the last reference is released on the
  // helper thread.
  auto t = std::make_shared<TProbeTask>(INFINITE);
  ASSERT_TRUE(WaitFor([&] { return t->wakes.load() == 1; }));
  // The destruction runs on a thread of its own that owns the task, so a sleep it
  // does not end fails the test instead of hanging it.
  EXPECT_TRUE(test::FinishesWithin([t = std::move(t)]() mutable { t.reset(); }));
}

}  // namespace
}  // namespace ostrel
