// Faults that scripts and the machine cause inside the real server: a script that
// computes without pause, a script that leaves a thread running, a run whose thread
// cannot be created, a full log file system, and scripts that crash or end the process.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/ss_fixture.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class ScriptFaultTest : public SsE2eTest {
 protected:
  std::optional<int32_t> DoneOf(int32_t AScriptId) const {
    for (const auto& d : fSim->Done())
      if (d.first == AScriptId) return d.second;
    return std::nullopt;
  }
  // The status of AScriptId's script-done; nullopt when none came in time.
  std::optional<int32_t> WaitDoneOf(int32_t AScriptId) const {
    std::optional<int32_t> status;
    test::WaitFor([&] { return (status = DoneOf(AScriptId)).has_value(); });
    return status;
  }
  // The text of every fatal file in the working folder.
  std::string FatalFiles() const {
    std::string text;
    std::error_code ec;
    for (fs::directory_iterator it(fWork, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("!FATAL!ss")) text += test::ReadAll(it->path());
    return text;
  }
  // The signal that ended ss, 0 when it exited, -1 when it did not end in time.
  int WaitSignal() {
    int status = 0;
    if (!test::WaitFor([&] { return waitpid(fPid, &status, WNOHANG) == fPid; })) return -1;
    fPid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
};

// --- a script that computes without pause ---

// "" is the interpreter the server finds by itself; the others are pyenv's, when
// present on this machine.
class BusyScriptTest : public ScriptFaultTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BusyScriptTest, OtherRunsGetTheirTurnWhileAScriptComputesForEver) {
  if (!UsePython(GetParam()))
    GTEST_SKIP() << "no shared Python " << GetParam() << " from pyenv here";
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(1, "def SCRIPT(h):\n    while True:\n        pass\n", {}));
  ASSERT_TRUE(WaitAppLog("-!- TXDEV_PyThread.Start"));
  long slowest = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string tag = "quick" + std::to_string(i);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(fSim->SendXdev2(10 + i, CommandScript(tag), {}));
    ASSERT_EQ(WaitDoneOf(10 + i), 1) << tag;
    slowest = std::max<long>(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - sent)
                                          .count());
    EXPECT_TRUE(HasCommand(tag)) << tag;
  }
  RecordProperty("slowest_quick_run_ms", static_cast<int>(slowest));
  EXPECT_FALSE(DoneOf(1).has_value()) << "the busy script cannot have ended";
  if (!GetParam().empty()) {
    EXPECT_NE(AppLog().find("v" + GetParam() + " "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Python, BusyScriptTest,
                         ::testing::Values("", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13", "3.14"),
                         [](const auto& AInfo) { return PythonCaseName(AInfo.param); });

// --- a script that leaves a thread running ---

TEST_F(ScriptFaultTest, ThreadLeftRunningDoesNotHoldBackTheScriptDone) {
  StartServer();
  const std::string script =
      "import threading, time\n"
      "def spin():\n"
      "    while True:\n"
      "        time.sleep(0.05)\n"
      "def SCRIPT(h):\n"
      "    threading.Thread(target=spin).start()\n";
  ASSERT_TRUE(fSim->SendXdev2(21, script, {}));
  EXPECT_EQ(WaitDoneOf(21), 1);
  // The kernel hears of the end before the bounded wait for the thread is over.
  EXPECT_EQ(CountInAppLog("субинтерпретатор оставлен работать"), 0u);
  EXPECT_TRUE(WaitAppLog("py: сценарий #1: субинтерпретатор оставлен работать: живых потоков сценария: 1"));
  ASSERT_TRUE(fSim->SendXdev2(22, CommandScript("after"), {}));
  EXPECT_EQ(WaitDoneOf(22), 1);
  EXPECT_TRUE(HasCommand("after"));
  EXPECT_EQ(CountInAppLog("субинтерпретатор оставлен работать"), 1u);
}

// --- a run whose thread cannot be created ---

// A pids group of the cgroup hierarchy of its own for ss, when the test may make one.
class ThreadLimitTest : public ScriptFaultTest {
 protected:
  void TearDown() override {
    ScriptFaultTest::TearDown();
    if (!fGroup.empty()) {
      std::error_code ec;
      fs::remove(fGroup, ec);
    }
  }
  bool Write(const std::string& AFile, const std::string& AValue) {
    std::ofstream out(fGroup / AFile);
    out << AValue << std::flush;
    return static_cast<bool>(out);
  }
  fs::path fGroup;
};

TEST_F(ThreadLimitTest, RunWhoseThreadCannotStartEndsWithTheErrorStatus) {
  const fs::path pids = "/sys/fs/cgroup/pids";
  std::error_code ec;
  if (!fs::create_directory(pids / fDir.filename(), ec) || ec)
    GTEST_SKIP() << "no pids cgroup can be made here";
  fGroup = pids / fDir.filename();
  // Every run makes its own thread: a thread made ahead would serve the run.
  fExtraArgs = {"-pyprepare:0"};
  StartServer();
  ASSERT_TRUE(Write("cgroup.procs", std::to_string(fPid)));
  ASSERT_TRUE(fSim->SendXdev2(31, CommandScript("before"), {}));
  ASSERT_EQ(WaitDoneOf(31), 1);
  // The run's thread ends a little after its report: count once it has gone and the
  // count holds still.
  ASSERT_TRUE(WaitAppLog("xxx TXDEV_PyThread.Destroy"));
  std::string threads;
  ASSERT_TRUE(test::WaitFor([&] {
    const std::string now = test::ReadAll(fGroup / "pids.current");
    const bool steady = !now.empty() && now == threads;
    threads = now;
    return steady;
  }));
  // As many threads as ss has now, and no more.
  ASSERT_TRUE(Write("pids.max", threads));
  ASSERT_TRUE(fSim->SendXdev2(32, CommandScript("never"), {}));
  EXPECT_EQ(WaitDoneOf(32), 0);
  EXPECT_TRUE(WaitErrLog("py: сценарий #2 не запущен"));
  ASSERT_TRUE(Write("pids.max", "max"));
  ASSERT_TRUE(fSim->SendXdev2(33, CommandScript("again"), {}));
  EXPECT_EQ(WaitDoneOf(33), 1);
  EXPECT_FALSE(HasCommand("never"));
  EXPECT_TRUE(HasCommand("again"));
  // Out of the group, so that it can go when the test ends.
  std::ofstream(pids / "cgroup.procs") << fPid << std::flush;
}

// --- a full log file system ---

class FullDiskTest : public ScriptFaultTest {
 protected:
  void TearDown() override {
    // Detached at once, also while ss still holds its files open.
    if (!fMount.empty()) umount2(fMount.c_str(), MNT_DETACH);
    ScriptFaultTest::TearDown();
  }
  fs::path fMount;
};

TEST_F(FullDiskTest, FullLogFileSystemEndsInTheFatalStopWithItsReport) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const fs::path logs = fDir / "logs";
  if (mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  fMount = logs;
  StartServer();
  // Fill what is left of it.
  {
    std::ofstream filler(logs / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  int sent = 0;
  ASSERT_TRUE(test::WaitFor([&] {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(fPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == fPid)
      return true;
    fSim->SendXdev2(40 + sent++, CommandScript("fill"), {});
    return false;
  }));
  EXPECT_EQ(WaitExit(), 1) << "the fatal stop's code, not a death by a signal";
  const std::string fatal = FatalFiles();
  EXPECT_NE(fatal.find("Printer failed"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("TLogger.Write"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("No space left on device"), std::string::npos) << fatal;
}

// --- a script that ends the process ---

TEST_F(ScriptFaultTest, CrashingScriptLeavesAReportNamingTheSignalAndTheRuns) {
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(51, "import time\ndef SCRIPT(h):\n    time.sleep(600)\n", {}));
  ASSERT_TRUE(WaitAppLog("-!- TXDEV_PyThread.Start"));
  ASSERT_TRUE(fSim->SendXdev2(52, "import ctypes\ndef SCRIPT(h):\n    ctypes.string_at(0)\n", {}));
  EXPECT_EQ(WaitSignal(), SIGSEGV);
  const std::string fatal = FatalFiles();
  EXPECT_NE(fatal.find("SIGSEGV"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("run #1 (script 51)"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("run #2 (script 52)"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("on the thread of run #2"), std::string::npos) << fatal;
  EXPECT_NE(test::ReadAll(fDir / "out").find("!FATAL!ss"), std::string::npos)
      << "the output names the report";
}

TEST_F(ScriptFaultTest, ScriptEndingTheProcessIsNamedAtTheNextStart) {
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(61, "import os\ndef SCRIPT(h):\n    os._exit(3)\n", {}));
  const pid_t ended = fPid;
  // No signal and no code of the server: the script's own exit code, no report.
  EXPECT_EQ(WaitExit(), 3);
  EXPECT_EQ(FatalFiles(), "");
  EXPECT_EQ(CountInAppLog("завершился без останова"), 0u);
  StartServer();
  WaitRegistered(2);
  EXPECT_EQ(CountInAppLog("Предыдущий процесс сервера (pid " + std::to_string(ended) +
                          ") завершился без останова"),
            1u);
  ASSERT_TRUE(fSim->SendXdev2(62, CommandScript("next"), {}));
  EXPECT_EQ(WaitDoneOf(62), 1);
  // An orderly end leaves nothing to name.
  kill(fPid, SIGTERM);
  ASSERT_EQ(WaitExit(), 0);
  StartServer();
  WaitRegistered(3);
  EXPECT_EQ(CountInAppLog("завершился без останова"), 1u);
}

}  // namespace
}  // namespace ostrel
