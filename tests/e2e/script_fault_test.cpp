// Faults that scripts and the machine cause inside the real server: a script that
// computes without pause, a script that leaves a thread running, a run whose thread
// cannot be created, a full log file system, and scripts that crash or end the process.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/ss_fixture.h"
#include "tests/support/http_probe.h"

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

// Scripts that each leave a daemon thread behind, as the issue saw them: every
// interpreter is kept while its thread lives, counted in the metrics, and ended once
// the thread ends, and the memory they held goes back. Against a sanitizer build only
// the counts are checked: its allocator keeps freed memory on purpose.
long RssKb(pid_t APid) {
  std::ifstream status("/proc/" + std::to_string(APid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

TEST_F(ScriptFaultTest, InterpretersLeftToThreadsEndWithThemAndGiveTheirMemoryBack) {
  const uint16_t port = test::FreeTcpPort();
  fExtraArgs = {"-metrics:127.0.0.1:" + std::to_string(port)};
  StartServer();
  ASSERT_TRUE(WaitAppLog("/metrics"));
  const auto sample = [&](const std::string& AName) {
    return test::SampleValue(test::HttpBody(test::HttpGet(port, "/metrics")), AName);
  };
  // The memory of a server that has run scripts (its idle trim may lower it later:
  // that only makes the bound below more generous).
  int32_t id = 100;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fSim->SendXdev2(++id, "def SCRIPT(h):\n    pass\n", {}));
  ASSERT_TRUE(fSim->WaitDone(10, kE2eTimeout));
  const long before = RssKb(fPid);

  constexpr int kLeft = 60;
  const fs::path stop = fDir / "stop";
  const std::string script =
      "import os, threading, time\n"
      "def work():\n"
      "    while not os.path.exists('" + stop.string() + "'):\n"
      "        time.sleep(0.05)\n"
      "def SCRIPT(h):\n"
      "    threading.Thread(target=work, daemon=True).start()\n";
  for (int i = 0; i < kLeft; ++i) ASSERT_TRUE(fSim->SendXdev2(++id, script, {}));
  ASSERT_TRUE(fSim->WaitDone(10 + kLeft, kE2eTimeout));
  EXPECT_TRUE(test::WaitFor([&] { return sample("ventar_ss_interpreters_kept") == kLeft; }))
      << sample("ventar_ss_interpreters_kept").value_or(-1);
  const long kept = RssKb(fPid);
  EXPECT_TRUE(WaitAppLog("py: субинтерпретаторов, оставленных потокам сценариев, больше 32: 33 "));

  std::ofstream(stop) << "stop";
  EXPECT_TRUE(WaitAppLog("субинтерпретатор завершён: потоков сценария не осталось", kLeft));
  EXPECT_TRUE(test::WaitFor([&] { return sample("ventar_ss_interpreters_kept") == 0; }));
  EXPECT_EQ(sample("ventar_ss_interpreters_kept_total"), kLeft);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(fSim->SendXdev2(++id, "def SCRIPT(h):\n    pass\n", {}));
  ASSERT_TRUE(fSim->WaitDone(20 + kLeft, kE2eTimeout));
  RecordProperty("rss_before_kb", static_cast<int>(before));
  RecordProperty("rss_kept_kb", static_cast<int>(kept));
  // A Python whose ended sub-interpreters keep memory of their own (the server warns
  // of it at start; 3.12.1 and 3.13.0 gave back only a third of it here) cannot.
  if (AppLog().find("известная утечка субинтерпретаторов") != std::string::npos) return;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Each kept interpreter held about a megabyte; once they have ended, the server is
  // back near where it was (a generous bound: a third of what they held, at most 20 MB).
  EXPECT_GT(kept - before, kLeft * 500) << before << " " << kept;
  const long bound = before + std::min<long>((kept - before) / 3, 20 * 1024);
  long after = 0;
  EXPECT_TRUE(test::WaitFor([&] { return (after = RssKb(fPid)) <= bound; }))
      << "before " << before << " kB, kept " << kept << " kB, after " << after << " kB";
  RecordProperty("rss_after_kb", static_cast<int>(after));
#endif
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
  // The group of this test below the pids hierarchy; false when it cannot be made.
  bool MakeGroup() {
    std::error_code ec;
    if (!fs::create_directory(kPids / fDir.filename(), ec) || ec) return false;
    fGroup = kPids / fDir.filename();
    return true;
  }
  bool Write(const std::string& AFile, const std::string& AValue) {
    std::ofstream out(fGroup / AFile);
    out << AValue << std::flush;
    return static_cast<bool>(out);
  }
  // Lets the group have as many threads as ss has now, once their number holds still,
  // and no more.
  bool CapAtThreadsNow() {
    std::string threads;
    const bool steady = test::WaitFor([&] {
      const std::string now = test::ReadAll(fGroup / "pids.current");
      const bool same = !now.empty() && now == threads;
      threads = now;
      return same;
    });
    return steady && Write("pids.max", threads);
  }
  // Out of the group, so that it can go when the test ends.
  void LeaveGroup() { std::ofstream(kPids / "cgroup.procs") << fPid << std::flush; }

  static inline const fs::path kPids = "/sys/fs/cgroup/pids";
  fs::path fGroup;
};

TEST_F(ThreadLimitTest, RunWhoseThreadCannotStartEndsWithTheErrorStatus) {
  if (!MakeGroup()) GTEST_SKIP() << "no pids cgroup can be made here";
  // Every run makes its own thread: a thread made ahead would serve the run.
  fExtraArgs = {"-pyprepare:0"};
  StartServer();
  ASSERT_TRUE(Write("cgroup.procs", std::to_string(fPid)));
  ASSERT_TRUE(fSim->SendXdev2(31, CommandScript("before"), {}));
  ASSERT_EQ(WaitDoneOf(31), 1);
  // The run's thread ends a little after its report: count once it has gone and the
  // count holds still.
  ASSERT_TRUE(WaitAppLog("xxx TXDEV_PyThread.Destroy"));
  ASSERT_TRUE(CapAtThreadsNow());
  ASSERT_TRUE(fSim->SendXdev2(32, CommandScript("never"), {}));
  EXPECT_EQ(WaitDoneOf(32), 0);
  EXPECT_TRUE(WaitErrLog("py: сценарий #2 не запущен"));
  ASSERT_TRUE(Write("pids.max", "max"));
  ASSERT_TRUE(fSim->SendXdev2(33, CommandScript("again"), {}));
  EXPECT_EQ(WaitDoneOf(33), 1);
  EXPECT_FALSE(HasCommand("never"));
  EXPECT_TRUE(HasCommand("again"));
  LeaveGroup();
}

// A run whose thread cannot be made, started from the kernel handler's thread while
// the kernel reads nothing: its report must not stop that thread, so the next event
// still runs and the report reaches the kernel once it reads again; reinit and quit
// then complete while the kernel reads nothing.
TEST_F(ThreadLimitTest, FailedStartWhileTheKernelReadsNothingHoldsUpNoEvent) {
  if (!MakeGroup()) GTEST_SKIP() << "no pids cgroup can be made here";
  fRequestTimeout = 120;  // longer than the test waits: the kernel never ends a wait
  fExtraArgs = {"-pyprepare:0", "-runlongwarn:1000"};
  StartServer();
  ASSERT_TRUE(Write("cgroup.procs", std::to_string(fPid)));
  // A run that floods the kernel until it waits for room on the full link.
  fPeer.SetReading(false);
  ASSERT_TRUE(fSim->SendXdev2(40,
                              "import VentarModule as vm\n"
                              "def SCRIPT(h):\n"
                              "    for i in range(200):\n"
                              "        vm.send_command(h, 'x' * 262144, 0)\n",
                              {}));
  ASSERT_TRUE(test::WaitFor([&] { return CountInAppLog("мс: ожидает отправки ") > 0; },
                            4 * kE2eTimeout));
  ASSERT_TRUE(CapAtThreadsNow());
  ASSERT_TRUE(fSim->SendXdev2(41, CommandScript("never"), {}));
  EXPECT_TRUE(WaitErrLog("py: сценарий #2 не запущен"));
  ASSERT_TRUE(Write("pids.max", "max"));
  const fs::path marker = fDir / "ran.txt";
  ASSERT_TRUE(fSim->SendXdev("def SCRIPT(h):\n    open(r'" + marker.string() + "', 'w').write('ran')\n", {}));
  EXPECT_TRUE(test::WaitFor([&] { return fs::exists(marker); }))
      << "the handler thread is held by the report of the run that did not start";
  // The report went into the link's reserve: it reaches the kernel once it reads.
  fPeer.SetReading(true);
  EXPECT_EQ(WaitDoneOf(41), 0);
  fPeer.SetReading(false);
  const fs::path commands = fWork / "@ss._stdin_";
  std::ofstream(commands, std::ios::app) << "reinit\n";
  EXPECT_TRUE(WaitAppLog("open: !kernel!", 2)) << "reinit did not complete";
  LeaveGroup();
  std::ofstream(commands, std::ios::app) << "quit\n";
  EXPECT_EQ(WaitExit(), 0);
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
  // 0750: a world-writable log folder would be refused before it could fill up.
  if (mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=512k,mode=0750") != 0)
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
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = fatal.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(fatal.substr(at, end - at));
  // The report's own lines and then the stack trace, every one ended by CR LF.
  ASSERT_GT(lines.size(), 6u) << fatal;
  EXPECT_TRUE(fatal.ends_with("\r\n")) << fatal;
  for (const std::string& line : lines) EXPECT_TRUE(line.ends_with("\r")) << line;
  EXPECT_EQ(lines[1], "Сигнал\r");
  EXPECT_EQ(lines[2], "SIGSEGV\r");
  EXPECT_EQ(lines[3], "Сигнал 11 (SIGSEGV) в потоке сценария #2\r");
  EXPECT_EQ(lines[4], "Выполнявшиеся сценарии: #1 (сценарий Ядра 51), #2 (сценарий Ядра 52)\r");
  EXPECT_EQ(lines[5], "#139\r");
  // The trace names the frames of the server: more than the report's own lines.
  EXPECT_NE(fatal.find("ss("), std::string::npos) << fatal;
  const std::string out = test::ReadAll(fDir / "out");
  EXPECT_NE(out.find("!FATAL! SIGSEGV: отчёт в "), std::string::npos) << out;
  EXPECT_NE(out.find("/!FATAL!ss"), std::string::npos)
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

// --- a Python that fails half-way through its start ---

// The 3.14 library of the test's Python or the system's, and its standard library;
// empty when there is none. Older versions end the process on a failed start.
std::pair<fs::path, fs::path> Python314() {
  std::vector<fs::path> folders{"/usr/lib/x86_64-linux-gnu"};
  const char* home = std::getenv("SS_TEST_PYHOME");
  if (home && test::TestPythonVersion() == "3.14") folders.insert(folders.begin(), home);
  for (const auto& folder : folders) {
    const fs::path lib = folder / "libpython3.14.so.1.0";
    if (!fs::exists(lib)) continue;
    for (const auto& stdlib : {folder / "python3.14", folder.parent_path() / "python3.14"})
      if (fs::exists(stdlib / "os.py")) return {lib, stdlib};
  }
  return {};
}

TEST_F(ScriptFaultTest, PythonThatFailsToStartEndsTheSearch) {
  const auto [lib, stdlib] = Python314();
  if (lib.empty()) GTEST_SKIP() << "no CPython 3.14 here (older ones abort a failed start)";
  // "a": the library beside a standard library that holds only os.py, which passes
  // the candidate check; "b": the same library beside its whole standard library.
  const fs::path home = fDir / "py";
  fs::create_directories(home / "a" / "lib" / "python3.14");
  std::ofstream(home / "a" / "lib" / "python3.14" / "os.py") << "";
  fs::copy_file(lib, home / "a" / "lib" / lib.filename());
  fs::create_directories(home / "b" / "lib");
  fs::copy_file(lib, home / "b" / "lib" / lib.filename());
  fs::create_directory_symlink(stdlib, home / "b" / "lib" / "python3.14");
  fExtraArgs = {"-pyhome:" + home.string()};
  LaunchServer();
  EXPECT_EQ(WaitExit(), 69) << "no Python could be loaded";
  EXPECT_TRUE(WaitErrLog("Python не загружен"));
  EXPECT_EQ(CountInAppLog("Обнаружена библиотека Python 3.14: " + (home / "a").string()), 1u);
  EXPECT_NE(ErrLog().find("Не удалось загрузить библиотеку ("), std::string::npos) << ErrLog();
  // The half-started library stays in the process: no second one follows it.
  EXPECT_EQ(CountInAppLog((home / "b").string()), 0u) << AppLog();
  EXPECT_EQ(CountInAppLog("Загрузка Python завершена"), 0u);
}

}  // namespace
}  // namespace ostrel
