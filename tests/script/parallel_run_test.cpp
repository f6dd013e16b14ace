// Runs in interpreters with a lock of their own (-pyparallel, Python 3.14 and later):
// computing runs overlap, parallel runs stay apart, their module calls are all answered
// and logged whole, the time limit reaches a busy run, and a module that cannot live in
// such an interpreter fails only the run that imports it. Skipped without Python 3.14.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "link/kernel_protocol.h"
#include "script/event_threads.h"
#include "script/py_dm.h"
#include "script/py_prepared.h"
#include "script/py_thread.h"
#include "script/run_watch.h"
#include "tests/script/script_fixture.h"
#include "tests/support/wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Quoted(const std::string& AText) { return "'" + AText + "'"; }

// A file whose making lets a waiting run go on (none yet), and the lines of an entry
// function that wait for it, up to a minute.
fs::path NewRelease(const std::string& AName) {
  const fs::path release =
      fs::temp_directory_path() / ("ss-parallel-" + AName + "-" + std::to_string(getpid()));
  fs::remove(release);
  return release;
}
std::string WaitForRelease(const fs::path& ARelease) {
  return "    end = time.monotonic() + 60\n"
         "    while not os.path.exists(" + Quoted(ARelease.string()) + ") and time.monotonic() < end:\n"
         "        time.sleep(0.01)\n";
}

class ParallelRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ScriptTestUp({"-pyparallel"})) << "Python could not be loaded";
    if (!TPyDM::Instance()->Parallel())
      GTEST_SKIP() << "own-lock interpreters need Python 3.14 or later; loaded: "
                   << TPyDM::Instance()->EngineInfo();
  }
  void TearDown() override { SetRunWatchSettings(TRunWatchSettings{}); }

  int32_t Xdev(const std::string& AScript) {
    return StartXdev(AScript, ++fNextScriptId);
  }
  // Wall time of ACount runs of AScript started together, until all reported done.
  double RunTogether(const std::string& AScript, int ACount) {
    const auto start = Clock::now();
    std::vector<int32_t> ids;
    for (int i = 0; i < ACount; ++i) ids.push_back(Xdev(AScript));
    for (int32_t id : ids) EXPECT_EQ(WaitDone(id), ptsReady);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  static inline std::atomic<int32_t> fNextScriptId{70000};
};

const char* kCompute =
    "def SCRIPT(h):\n"
    "    s = 0\n"
    "    for i in range(6000000):\n"
    "        s += i\n";

// Under one shared lock two computing runs take twice as long as one; with a lock each
// they overlap. The best of a few tries; it needs a second processor that other work
// on the machine leaves free.
TEST_F(ParallelRun, TwoComputingRunsTogetherTakeClearlyLessThanOneAfterTheOther) {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores < 2) GTEST_SKIP() << "one processor";
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  if (load > cores - 1) GTEST_SKIP() << "no processor free: load " << load << " on " << cores;
  double best = 1e9;
  for (int attempt = 0; attempt < 6 && best > 0.75; ++attempt) {
    const double one = RunTogether(kCompute, 1);
    const double two = RunTogether(kCompute, 2);
    best = std::min(best, two / (2 * one));
  }
  EXPECT_LT(best, 0.75) << "two runs together ÷ one after the other";
}

// A run inside one long call of C code (which never lets a shared lock go) keeps no
// other run from starting, running Python code and ending meanwhile.
TEST_F(ParallelRun, ARunInsideALongCCallHoldsNoOtherRunBack) {
  const int32_t holding = Xdev(
      "import VentarModule\n"
      "def SCRIPT(h):\n"
      "    VentarModule.show_camera_by_name(h, 'HOLD-start')\n"
      "    sum(range(300000000))\n"
      "    VentarModule.show_camera_by_name(h, 'HOLD-end')\n");
  ASSERT_EQ(WaitReport("HOLD-"), "start");
  const int32_t free = Xdev(
      "import VentarModule\n"
      "def SCRIPT(h):\n"
      "    VentarModule.show_camera_by_name(h, 'FREE-' + str(sum(range(1000))))\n");
  EXPECT_EQ(WaitReport("FREE-"), "499500");
  EXPECT_EQ(WaitDone(free), ptsReady);
  // The long call is still going on.
  for (const auto& m : TKernelCapture::Get().Messages())
    EXPECT_EQ(m.Text.find("HOLD-end"), std::string::npos);
  EXPECT_EQ(WaitReport("HOLD-e"), "nd");
  EXPECT_EQ(WaitDone(holding), ptsReady);
}

// What one run changes in its interpreter (a module's attribute, sys, builtins) the
// run beside it does not see, while both are active.
TEST_F(ParallelRun, ParallelRunsDoNotSeeEachOthersState) {
  // The first run stays active until this file exists.
  const fs::path release = NewRelease("iso");
  const std::string first =
      "import VentarModule, math, sys, builtins, os, time\n"
      "math.tag = 'first'\n"
      "sys.tag = 'first'\n"
      "builtins.tag = 'first'\n"
      "def SCRIPT(h):\n"
      "    VentarModule.show_camera_by_name(h, 'ISO1-set')\n" +
      WaitForRelease(release) +
      "    VentarModule.show_camera_by_name(h, 'ISO1:' + math.tag + sys.tag + builtins.tag)\n";
  const std::string second =
      "import VentarModule, math, sys, builtins\n"
      "def SCRIPT(h):\n"
      "    seen = [hasattr(math, 'tag'), hasattr(sys, 'tag'), hasattr(builtins, 'tag')]\n"
      "    math.tag = sys.tag = builtins.tag = 'second'\n"
      "    VentarModule.show_camera_by_name(h, 'ISO2:' + repr(seen))\n";
  const int32_t a = Xdev(first);
  ASSERT_EQ(WaitReport("ISO1-"), "set");
  const int32_t b = Xdev(second);
  EXPECT_EQ(WaitReport("ISO2:"), "[False, False, False]");
  EXPECT_EQ(WaitDone(b), ptsReady);
  std::ofstream(release.string()) << "go";
  EXPECT_EQ(WaitReport("ISO1:"), "firstfirstfirst");
  EXPECT_EQ(WaitDone(a), ptsReady);
  fs::remove(release);
}

// A child forked while another interpreter's thread holds a lock (the arena cache's,
// an allocator's) would wait for it for ever: own-lock interpreters refuse fork, as
// Python's isolated ones do, but still start programs.
TEST_F(ParallelRun, ForkIsRefusedWhileOtherRunsAllocateAndSubprocessStillWorks) {
  const fs::path release = NewRelease("fork");
  const std::string allocating =
      "import os, time\n"
      "def SCRIPT(h):\n"
      "    end = time.monotonic() + 60\n"
      "    while not os.path.exists(" + Quoted(release.string()) + ") and time.monotonic() < end:\n"
      "        junk = [bytearray(300000) for i in range(8)] + [str(i) * 50 for i in range(2000)]\n";
  const std::string forking =
      "import VentarModule, os, subprocess\n"
      "def SCRIPT(h):\n"
      "    try:\n"
      "        pid = os.fork()\n"
      "        if pid == 0:\n"
      "            os._exit(0)\n"
      "        os.waitpid(pid, 0)\n"
      "        seen = 'forked'\n"
      "    except RuntimeError as e:\n"
      "        seen = 'refused'\n"
      "    done = subprocess.run(['/bin/echo', 'ok'], stdout=subprocess.PIPE)\n"
      "    seen += ' ' + done.stdout.decode().strip()\n"
      "    VentarModule.show_camera_by_name(h, 'FORK:' + seen)\n";
  std::vector<int32_t> busy;
  for (int i = 0; i < 3; ++i) busy.push_back(Xdev(allocating));
  std::vector<int32_t> forks;
  for (int i = 0; i < 3; ++i) forks.push_back(Xdev(forking));
  for (int32_t id : forks) EXPECT_EQ(WaitDone(id), ptsReady);
  int refused = 0;
  for (const auto& m : TKernelCapture::Get().Messages())
    if (m.Code == kKivoShowCamera && m.Text.rfind("<Name>FORK:", 0) == 0) {
      EXPECT_EQ(m.Text, "<Name>FORK:refused ok</Name>");
      ++refused;
    }
  EXPECT_EQ(refused, 3);
  std::ofstream(release.string()) << "go";
  for (int32_t id : busy) EXPECT_EQ(WaitDone(id), ptsReady);
  fs::remove(release);
}

// Four runs read states at the same time; every read gets its own answer, and every
// line of the reads is in the log as one whole line.
TEST_F(ParallelRun, ReadsOfParallelRunsAreAllAnsweredAndLoggedWhole) {
  TKernelCapture::Get().SetResponder([](const TSentMsg& m) {
    std::smatch match;
    if (m.Code == kKivoGetStateByCustNum &&
        std::regex_search(m.Text, match,
                          std::regex("<CustNum>(\\d+)<.*<ThreadPointer>(\\d+)<")))
      APyThread::Response(FakeSender(), std::stoi(match[2]), std::stoi(match[1]), "CUSTSTATE");
  });
  constexpr int kRuns = 4, kReads = 50;
  const std::string script =
      "import VentarModule\n"
      "def SCRIPT(h):\n"
      "    s = 0\n"
      "    for i in range(200000): s += i\n"
      "    base = h * 1000\n"
      "    bad = [i for i in range(" + std::to_string(kReads) + ")\n"
      "           if VentarModule.get_state(h, str(base + i)) != base + i]\n"
      "    VentarModule.show_camera_by_name(h, 'READS%d:' % h + repr(bad))\n";
  std::vector<int32_t> ids;
  for (int i = 0; i < kRuns; ++i) ids.push_back(Xdev(script));
  for (int32_t id : ids) EXPECT_EQ(WaitDone(id), ptsReady);
  size_t reports = 0;
  for (const auto& m : TKernelCapture::Get().Messages())
    if (m.Code == kKivoShowCamera && m.Text.find("<Name>READS") == 0) {
      ++reports;
      EXPECT_NE(m.Text.find(":[]<"), std::string::npos) << m.Text;
    }
  EXPECT_EQ(reports, static_cast<size_t>(kRuns));
  const std::regex waitLine(
      R"(^py@[0-9A-F]{10}#\d+ \+[0-9:]+ -\?- TXDEV_PyThread\.(WaitData|RecdData): REQ#\d+$)");
  const std::regex answerLine(R"(^\S+ REQ#\d+ CUSTSTATE=\d+$)");
  size_t waits = 0, answers = 0;
  for (const auto& line : ScriptLog().Lines()) {
    if (line.find("REQ#") == std::string::npos) continue;
    if (line.find("CUSTSTATE=") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, answerLine)) << line;
      ++answers;
    } else if (line.find("-?- TXDEV_PyThread.") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, waitLine)) << line;
      ++waits;
    }
  }
  EXPECT_GE(answers, static_cast<size_t>(kRuns * kReads));
  EXPECT_GE(waits, static_cast<size_t>(2 * kRuns * kReads));
}

// The time limit reaches a run computing in its own interpreter, while another run
// computes beside it.
TEST_F(ParallelRun, TimeLimitEndsABusyRunInItsOwnInterpreter) {
  TRunWatchSettings settings;
  settings.fLimitMs = 300;
  settings.fTickMs = 50;
  SetRunWatchSettings(settings);
  const int32_t busy = Xdev("def SCRIPT(h):\n    while True:\n        pass\n");
  const int32_t other = Xdev(kCompute);
  // An entry function that raised still reports its end.
  EXPECT_NE(WaitDone(busy), -1);
  EXPECT_TRUE(ScriptLog().Wait("превысил предел времени выполнения 300 мс: запрошено прерывание"));
  EXPECT_TRUE(ScriptLog().Wait("EPyKeyboardInterrupt"));
  EXPECT_TRUE(ScriptLog().Wait("завершился через "));
  // The other may be interrupted too when the machine is slow; it must end.
  EXPECT_NE(WaitDone(other), -1);
}

// A single-phase extension module cannot be loaded in an own-lock interpreter: the run
// that imports it fails with a line naming it and the way out; the next run is served.
TEST_F(ParallelRun, SinglePhaseModuleFailsItsRunWithALineSayingWhy) {
  const int32_t id = Xdev("import _testsinglephase\ndef SCRIPT(h): pass\n");
  EXPECT_EQ(WaitDone(id), ptsError);
  if (ScriptLog().Contains("No module named '_testsinglephase'"))
    GTEST_SKIP() << "this Python has no _testsinglephase";
  EXPECT_TRUE(ScriptLog().Wait("EPyImportError"));
  EXPECT_TRUE(ScriptLog().Wait(
      "модуль _testsinglephase не поддерживает параллельные интерпретаторы: "
      "сценарии с ним сервер выполняет без ключа -pyparallel"));
  EXPECT_EQ(WaitDone(Xdev("import VentarModule\ndef SCRIPT(h): pass\n")), ptsReady);
}

// With own-lock interpreters the making needs no lock that runs hold: interpreters
// are made ahead while a run is active, and a taken one is made again at once.
TEST_F(ParallelRun, InterpretersAreMadeAheadWhileARunGoesOn) {
  const fs::path release = NewRelease("prep");
  const std::string script =
      "import VentarModule, os, time\n"
      "def SCRIPT(h):\n"
      "    VentarModule.show_camera_by_name(h, 'PREP-busy')\n" +
      WaitForRelease(release);
  const int32_t id = Xdev(script);
  ASSERT_EQ(WaitReport("PREP-"), "busy");
  StartPyPrepared(2);
  EXPECT_TRUE(test::WaitFor([] { return PyPrepared().Ready() == 2; })) << PyPrepared().Ready();
  const int64_t served = PyPrepared().Served();
  const int32_t next = Xdev("def SCRIPT(h): pass\n");
  EXPECT_EQ(WaitDone(next), ptsReady);
  EXPECT_EQ(PyPrepared().Served(), served + 1);
  // The first run is still active, and the taken one is made again.
  EXPECT_TRUE(test::WaitFor([] { return PyPrepared().Ready() == 2; })) << PyPrepared().Ready();
  std::ofstream(release.string()) << "go";
  EXPECT_EQ(WaitDone(id), ptsReady);
  fs::remove(release);
  StartPyPrepared(0);
  EXPECT_TRUE(test::WaitFor([] { return PyPrepared().Threads() == 0; }));
}

// Below 3.14 the switch is refused with one line, and runs share the lock as before.
TEST(ParallelSwitch, RefusedWithOneLineBelow314) {
  ASSERT_TRUE(ScriptTestUp({"-pyparallel"})) << "Python could not be loaded";
  if (TPyDM::Instance()->Parallel()) GTEST_SKIP() << "this Python takes the switch";
  EXPECT_EQ(ScriptLog().Count("Ключ -pyparallel отклонён: Python "), 1u);
  EXPECT_EQ(ScriptLog().Count("сценарии выполняются с общей блокировкой"), 1u);
}

}  // namespace
}  // namespace ostrel
