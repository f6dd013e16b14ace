// Runs whose scripts leave threads behind: the interpreter is kept while a thread of its
// script lives and ended as soon as the last has ended (a daemon thread, a thread that
// outlives the wait at the run's end, one that does not end by itself), the count in
// "runs" and its warning, and the lock watch asleep while no run wants the lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "script/py_dm.h"
#include "script/py_kept.h"
#include "script/run_watch.h"
#include "tests/script/script_fixture.h"
#include "tests/support/wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TPyKept& Kept() { return TPyDM::Instance()->Kept(); }

class KeptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ScriptTestUp()) << "Python could not be loaded";
    fDir = fs::temp_directory_path() /
           ("ss_kept_" + std::to_string(getpid()) + "_" + std::to_string(++fCase));
    fs::create_directories(fDir);
    fKeptBefore = Kept().Count();
    fEndedBefore = Kept().Ended();
  }
  void TearDown() override {
    // Whatever a test left waiting ends now, so that the next test starts with nothing
    // of its kept.
    for (const auto& [name, made] : fStops) Stop(name);
    EXPECT_TRUE(test::WaitFor([&] { return Kept().Count() == fKeptBefore; }))
        << Kept().Report();
    std::error_code ec;
    fs::remove_all(fDir, ec);
  }

  // A script whose entry function starts a thread (a daemon one when ADaemon) that
  // ends once the file AStop exists; with ABusy the entry function then computes
  // without pause until that file exists too.
  std::string ThreadScript(const std::string& AStop, bool ADaemon, const std::string& ABusyStop = "") {
    fStops[AStop] = true;
    std::string script =
        "import os, threading, time\n"
        "def work():\n"
        "    while not os.path.exists(" + Quoted(AStop) + "):\n"
        "        time.sleep(0.02)\n"
        "def SCRIPT(h):\n"
        "    t = threading.Thread(target=work)\n"
        "    t.daemon = " + (ADaemon ? "True" : "False") + "\n"
        "    t.start()\n";
    if (!ABusyStop.empty()) {
      fStops[ABusyStop] = true;
      script += "    while not os.path.exists(" + Quoted(ABusyStop) + "):\n        pass\n";
    }
    return script;
  }
  std::string Quoted(const std::string& AName) const { return "'" + (fDir / AName).string() + "'"; }
  void Stop(const std::string& AName) { std::ofstream(fDir / AName) << "stop"; }

  int32_t Xdev(const std::string& AScript) { return StartXdev(AScript, ++fNextScriptId); }

  fs::path fDir;
  std::map<std::string, bool> fStops;
  int fKeptBefore = 0;
  int64_t fEndedBefore = 0;
  static inline int fCase = 0;
  static inline std::atomic<int32_t> fNextScriptId{7000};
};

TEST_F(KeptRun, DaemonThreadKeepsTheInterpreterOnlyUntilItEnds) {
  const int32_t id = Xdev(ThreadScript("daemon", true));
  // A daemon thread is not waited for: the run reports and ends at once.
  EXPECT_EQ(WaitDone(id), 1);
  ASSERT_TRUE(test::WaitFor([&] { return Kept().Count() == fKeptBefore + 1; }));
  EXPECT_TRUE(ScriptLog().Wait("субинтерпретатор оставлен работать: живых потоков сценария: 1"));
  EXPECT_NE(RunsReport().find("Оставлено потокам сценариев субинтерпретаторов: " +
                              std::to_string(fKeptBefore + 1)),
            std::string::npos)
      << RunsReport();

  Stop("daemon");
  ASSERT_TRUE(test::WaitFor([&] { return Kept().Count() == fKeptBefore; })) << Kept().Report();
  EXPECT_EQ(Kept().Ended(), fEndedBefore + 1);
  EXPECT_TRUE(ScriptLog().Wait("субинтерпретатор завершён: потоков сценария не осталось"));
  if (fKeptBefore == 0) {
    EXPECT_EQ(RunsReport().find("Оставлено"), std::string::npos) << RunsReport();
  }
  // The server goes on: a later run makes and ends its interpreter as usual.
  EXPECT_EQ(WaitDone(Xdev("def SCRIPT(h):\n    pass\n")), 1);
}

TEST_F(KeptRun, ThreadThatOutlivesTheWaitIsEndedWhenItEnds) {
  const auto sent = std::chrono::steady_clock::now();
  const int32_t id = Xdev(ThreadScript("late", false));
  // The report goes out when the entry function returns, before the wait.
  EXPECT_EQ(WaitDone(id), 1);
  ASSERT_TRUE(test::WaitFor([&] { return Kept().Count() == fKeptBefore + 1; }));
  // Kept only once the bounded wait for its non-daemon thread is over.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(TPyDM::kLeftThreadsWaitMs));
  Stop("late");
  ASSERT_TRUE(test::WaitFor([&] { return Kept().Count() == fKeptBefore; })) << Kept().Report();
  EXPECT_EQ(Kept().Ended(), fEndedBefore + 1);
}

TEST_F(KeptRun, ThreadThatDoesNotEndKeepsItsInterpreterAndRunsGoOn) {
  const int32_t id = Xdev(ThreadScript("never", true));
  EXPECT_EQ(WaitDone(id), 1);
  ASSERT_TRUE(test::WaitFor([&] { return Kept().Count() == fKeptBefore + 1; }));
  // Looked at again and again (the pause between looks grows to a second) and kept.
  EXPECT_FALSE(test::WaitFor([&] { return Kept().Count() != fKeptBefore + 1; }, 2500ms));
  EXPECT_EQ(Kept().Ended(), fEndedBefore);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitDone(Xdev("def SCRIPT(h):\n    pass\n")), 1);
  EXPECT_EQ(Kept().Count(), fKeptBefore + 1);
}

TEST_F(KeptRun, ManyKeptAreWarnedOfOnceAndAllEndWithTheirThreads) {
  const int many = TPyKept::kWarnAbove + 1;
  const size_t warned = ScriptLog().Count("оставленных потокам сценариев, больше");
  for (int i = 0; i < many; ++i) EXPECT_EQ(WaitDone(Xdev(ThreadScript("many", true))), 1);
  ASSERT_TRUE(test::WaitFor([&] { return Kept().Count() == fKeptBefore + many; }));
  if (fKeptBefore == 0) {
    EXPECT_TRUE(ScriptLog().Wait(
        "py: субинтерпретаторов, оставленных потокам сценариев, больше " +
        std::to_string(TPyKept::kWarnAbove) + ": " + std::to_string(many) + " "));
    EXPECT_EQ(ScriptLog().Count("оставленных потокам сценариев, больше"), warned + 1);
  }
  Stop("many");
  ASSERT_TRUE(test::WaitFor([&] { return Kept().Count() == fKeptBefore; })) << Kept().Report();
  EXPECT_EQ(Kept().Ended(), fEndedBefore + many);
}

// Asleep, and its sample count holding still, while the watch has nothing to do.
void ExpectWatchQuiet(TPyLockWatch& AWatch) {
  ASSERT_TRUE(test::WaitFor([&] { return AWatch.Asleep(); }));
  const int64_t samples = AWatch.Samples();
  std::this_thread::sleep_for(100ms);  // 50 sample periods
  EXPECT_TRUE(AWatch.Asleep());
  EXPECT_EQ(AWatch.Samples(), samples);
}

TEST_F(KeptRun, LockWatchSleepsUnlessARunWantsTheLock) {
  TPyLockWatch* watch = TPyDM::Instance()->LockWatch();
  if (!watch) GTEST_SKIP() << "this Python needs no lock hand-over";
  ExpectWatchQuiet(*watch);
  // Two kept interpreters and no run: their threads are left to themselves, and the
  // watch sleeps (it wakes only for the few samples while a keeper takes the lock for
  // a look).
  EXPECT_EQ(WaitDone(Xdev(ThreadScript("kept", true))), 1);
  EXPECT_EQ(WaitDone(Xdev(ThreadScript("kept", true))), 1);
  ASSERT_TRUE(test::WaitFor([&] { return Kept().Count() == fKeptBefore + 2; }));
  EXPECT_TRUE(test::WaitFor([&] { return watch->Asleep(); }));
  // A run that computes without pause beside them: sampled, as the hand-over needs.
  const int64_t before = watch->Samples();
  const int32_t busy = Xdev(ThreadScript("kept", true, "busy"));
  EXPECT_TRUE(test::WaitFor([&] { return watch->Samples() > before + 10; }));
  Stop("busy");
  EXPECT_EQ(WaitDone(busy), 1);
  Stop("kept");
  ASSERT_TRUE(test::WaitFor([&] { return Kept().Count() == fKeptBefore; })) << Kept().Report();
  ExpectWatchQuiet(*watch);
}

// The keeping itself, with interpreters that are only names and an end that the test
// decides.
class KeptBook : public ::testing::Test {
 protected:
  void SetUp() override {
    // Up for the log capture; the interpreter is not used.
    ASSERT_TRUE(ScriptTestUp()) << "Python could not be loaded";
  }
  static PyInterpreterState* Interp(uintptr_t AId) { return reinterpret_cast<PyInterpreterState*>(AId); }

  std::mutex fSync;
  std::map<PyInterpreterState*, bool> fDone;
  std::map<PyInterpreterState*, int> fLooks;
  bool fMakes = true;
  // Never freed: its keepers may outlive the test.
  TPyKept* fKept = new TPyKept(
      TPyKept::TOps{[this](PyInterpreterState*, TPyParked&) {
                      std::lock_guard<std::mutex> lock(fSync);
                      return fMakes;
                    },
                    [this](PyInterpreterState* AInterp, TPyParked&) {
                      std::lock_guard<std::mutex> lock(fSync);
                      ++fLooks[AInterp];
                      return fDone[AInterp];
                    }},
      2);
  int Looks(PyInterpreterState* AInterp) {
    std::lock_guard<std::mutex> lock(fSync);
    return fLooks[AInterp];
  }
  void Done(PyInterpreterState* AInterp) {
    std::lock_guard<std::mutex> lock(fSync);
    fDone[AInterp] = true;
  }
};

TEST_F(KeptBook, LooksUntilTheEndThenSleepsAndWarnsAtEachDoublingOnly) {
  const size_t warned = ScriptLog().Count("оставленных потокам сценариев, больше 2:");
  fKept->Keep(Interp(0x10), "#1");
  fKept->Keep(Interp(0x20), "#2");
  EXPECT_EQ(ScriptLog().Count("оставленных потокам сценариев, больше 2:"), warned);
  fKept->Keep(Interp(0x30), "#3");
  EXPECT_TRUE(ScriptLog().Wait("py: субинтерпретаторов, оставленных потокам сценариев, больше 2: 3 "
                               "(дольше всех оставлен сценарием #1, "));
  fKept->Keep(Interp(0x40), "#4");
  EXPECT_EQ(fKept->Count(), 4);
  EXPECT_EQ(ScriptLog().Count("оставленных потокам сценариев, больше 2:"), warned + 1);
  fKept->Keep(Interp(0x50), "#5");
  EXPECT_TRUE(ScriptLog().Wait("py: субинтерпретаторов, оставленных потокам сценариев, больше 2: 5 "));
  EXPECT_EQ(fKept->KeptTotal(), 5);
  const std::string report = fKept->Report();
  EXPECT_EQ(report.rfind("Оставлено потокам сценариев субинтерпретаторов: 5 (#1 ", 0), 0u) << report;

  // Each is looked at again while its threads live on.
  EXPECT_TRUE(test::WaitFor([&] { return Looks(Interp(0x10)) >= 3; }));
  for (uintptr_t id : {0x10, 0x20, 0x30, 0x40}) Done(Interp(id));
  ASSERT_TRUE(test::WaitFor([&] { return fKept->Count() == 1; }));
  EXPECT_EQ(fKept->Ended(), 4);
  EXPECT_EQ(fKept->Report().rfind("Оставлено потокам сценариев субинтерпретаторов: 1 (#5 ", 0), 0u);
  Done(Interp(0x50));
  ASSERT_TRUE(test::WaitFor([&] { return fKept->Count() == 0; }));
  EXPECT_EQ(fKept->Report(), "");

  // Nothing kept: no more looks.
  const int looks = Looks(Interp(0x50));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Looks(Interp(0x50)), looks);

  // Low again: a new pile-up is told again.
  for (uintptr_t id : {0x60, 0x70, 0x80}) fKept->Keep(Interp(id), "#" + std::to_string(id));
  EXPECT_TRUE(ScriptLog().Wait("py: субинтерпретаторов, оставленных потокам сценариев, больше 2: 3 "
                               "(дольше всех оставлен сценарием #96, "));
  for (uintptr_t id : {0x60, 0x70, 0x80}) Done(Interp(id));
  EXPECT_TRUE(test::WaitFor([&] { return fKept->Count() == 0; }));
}

TEST_F(KeptBook, WithoutAKeeperTheInterpreterStaysAndIsCountedAndSaidSo) {
  {
    std::lock_guard<std::mutex> lock(fSync);
    fMakes = false;
  }
  EXPECT_FALSE(fKept->Keep(Interp(0x90), "#9"));
  EXPECT_TRUE(ScriptLog().Wait("py: сценарий #9: субинтерпретатор останется до конца процесса: "
                               "поток, который завершил бы его, не создан (не создано состояние потока)"));
  EXPECT_EQ(fKept->Count(), 1);
  const std::string report = fKept->Report();
  EXPECT_NE(report.find("#9 "), std::string::npos) << report;
  EXPECT_NE(report.find(" до конца процесса)"), std::string::npos) << report;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Looks(Interp(0x90)), 0);
}

}  // namespace
}  // namespace ostrel
