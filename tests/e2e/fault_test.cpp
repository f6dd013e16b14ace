// Faults around the real server: the kernel drops the link while a script waits for
// a reply, the kernel stops answering reads, the server is killed and started again,
// its log folder becomes unusable while it runs, and it is told to stop while runs
// are active and queued.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/ss_fixture.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

size_t Count(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  for (size_t pos = AText.find(APart); pos != std::string::npos; pos = AText.find(APart, pos + 1))
    ++n;
  return n;
}

class FaultTest : public SsE2eTest {
 protected:
  bool WaitDoneOf(int32_t AScriptId) const {
    return test::WaitFor([&] {
      const auto done = fSim->Done();
      return std::any_of(done.begin(), done.end(), [&](const auto& d) { return d.first == AScriptId; });
    });
  }
  // The folders below the temporary root of ss.
  std::vector<fs::path> TempFolders() const {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(fDir / "tmp" / "Ostrel" / "ss", ec), end; !ec && it != end;
         it.increment(ec))
      folders.push_back(it->path());
    return folders;
  }
  // The day's folder below the log folder (the loggers' files lie below it).
  fs::path LogDayFolder() const {
    std::error_code ec;
    for (fs::directory_iterator it(fDir / "logs", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory()) return it->path();
    return {};
  }
  // Whether ss has ended (it is left to WaitExit to collect).
  bool Ended() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(fPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == fPid;
  }
  void Kill(int ASignal) {
    ASSERT_GT(fPid, 0);
    ASSERT_EQ(kill(fPid, ASignal), 0);
  }
};

TEST_F(FaultTest, KernelDropWhileAScriptWaitsGivesItsTimeOutAndTheNextEventRuns) {
  fRequestTimeout = 5;
  fSim->SetState(kKivoGetStateByCustNum, "7", std::nullopt);  // seen, never answered
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(41, ReadingScript("waited", "7"), {}));
  ASSERT_FALSE(WaitRequest(kKivoGetStateByCustNum).empty());
  fPeer.DropConnection();
  WaitRegistered(2);
  EXPECT_TRUE(WaitAppLog("WaitTimeout: REQ#1"));
  // The run ends after the link is back: its command and its end reach the kernel.
  EXPECT_TRUE(WaitCommand("waited:-1"));
  EXPECT_TRUE(WaitDoneOf(41));
  ASSERT_TRUE(fSim->SendXdev2(42, CommandScript("next"), {}));
  EXPECT_TRUE(WaitCommand("next"));
  EXPECT_TRUE(WaitDoneOf(42));
  EXPECT_EQ(CountInAppLog("RecdData: REQ#"), 0u);
}

// The kernel is away while numbered runs end: their reports are lost (they are not
// sent again), and each loss is logged with its script number and counted.
TEST_F(FaultTest, ScriptDoneLostWhileTheKernelIsAwayIsLoggedWithItsScriptNumber) {
  StartServer();
  const std::string slow = "import time\ndef SCRIPT(h):\n    time.sleep(3)\n";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fSim->SendXdev2(80 + i, slow, {}));
  ASSERT_TRUE(WaitAppLog("-!- TXDEV_PyThread.Start", 3));
  fPeer.Stop();
  ASSERT_TRUE(WaitAppLog("<x< TXDEV_PyThread.Done: 1", 3));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(CountInAppLog("отчёт о завершении сценария " + std::to_string(80 + i) + " "), 1u) << i;
  EXPECT_EQ(CountInAppLog("(всего не передано: 3)"), 1u);
  EXPECT_TRUE(fSim->Done().empty());
  fPeer.Start();
  WaitRegistered(2);
  ASSERT_TRUE(fSim->SendXdev2(84, CommandScript("after"), {}));
  EXPECT_TRUE(WaitDoneOf(84));
  // The report is logged after it is sent, so the kernel may see it first.
  EXPECT_TRUE(WaitAppLog("<<< TXDEV_PyThread.Done: 1"));
  EXPECT_EQ(CountInAppLog("<<< TXDEV_PyThread.Done: 1"), 1u);
}

TEST_F(FaultTest, UnansweredReadsEndAtTheirTimeOutAndTheOtherRunsFinish) {
  fRequestTimeout = 1;
  fSim->SetState(kKivoGetStateByCustNum, "5", 3);
  fSim->SetState(kKivoGetStateByCustNum, "9", std::nullopt);
  StartServer();
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(fSim->SendXdev2(50 + i, ReadingScript("silent" + std::to_string(i), "9"), {}));
    ASSERT_TRUE(fSim->SendXdev2(60 + i, ReadingScript("answered" + std::to_string(i), "5"), {}));
    ASSERT_TRUE(fSim->SendXdev2(70 + i, CommandScript("plain" + std::to_string(i)), {}));
  }
  ASSERT_TRUE(fSim->WaitDone(12, kE2eTimeout * 2));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(HasCommand("silent" + std::to_string(i) + ":-1")) << i;
    EXPECT_TRUE(HasCommand("answered" + std::to_string(i) + ":3")) << i;
    EXPECT_TRUE(HasCommand("plain" + std::to_string(i))) << i;
  }
  EXPECT_EQ(CountInAppLog("WaitTimeout: REQ#"), 4u);
  EXPECT_EQ(CountInAppLog("RecdData: REQ#"), 4u);
  for (const auto& [id, status] : fSim->Done()) EXPECT_EQ(status, 1) << id;
}

TEST_F(FaultTest, KilledServerStartsAgainWithCleanTempFolderAndContinuedLog) {
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(81, CommandScript("before"), {}));
  ASSERT_TRUE(WaitCommand("before"));
  const std::vector<fs::path> before = TempFolders();
  ASSERT_EQ(before.size(), 1u);
  const std::string config = test::ReadAll(fDir / "cfg" / "ventar.ini");
  const std::string separator(80, '=');
  const size_t separators = CountInAppLog(separator);

  Kill(SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(fPid, &status, 0), fPid);
  fPid = -1;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::exists(before[0])) << "the killed server's temporary folder stays";
  EXPECT_EQ(test::ReadAll(fDir / "cfg" / "ventar.ini"), config);
  size_t configFiles = 0;
  for (const auto& entry : fs::directory_iterator(fDir / "cfg")) configFiles += entry.is_regular_file();
  EXPECT_EQ(configFiles, 1u) << "no half-written configuration beside the file";

  StartServer();
  WaitRegistered(2);
  EXPECT_FALSE(fs::exists(before[0])) << "the stale temporary folder is removed";
  EXPECT_EQ(TempFolders().size(), 1u);
  EXPECT_EQ(CountInAppLog(separator), separators + 1);
  // The header follows the separator again: its identity line, once per start.
  const std::string log = AppLog();
  EXPECT_EQ(Count(log, " * #15 ss/"), 2u);
  EXPECT_EQ(log.find(separator + "\r\n/* "), log.rfind(separator)) << "header after the separator";
  ASSERT_TRUE(fSim->SendXdev2(82, CommandScript("after"), {}));
  EXPECT_TRUE(WaitCommand("after"));
  EXPECT_TRUE(WaitDoneOf(82));
}

TEST_F(FaultTest, LogFolderLostWhileRunningEndsInTheFatalStopWithItsReport) {
  // Small files, so that a new part is opened soon after the folder is gone.
  fExtraArgs = {"-loggersize:20000"};
  StartServer();
  const fs::path day = LogDayFolder();
  ASSERT_FALSE(day.empty());
  fs::rename(day, day.string() + ".moved");
  std::ofstream(day) << "not a folder\n";  // root may write anywhere: a file blocks it
  int sent = 0;
  ASSERT_TRUE(test::WaitFor([&] {
    if (Ended()) return true;
    fSim->SendXdev(CommandScript("fill" + std::to_string(++sent)), {});
    return false;
  }, kE2eTimeout * 3));  // every part number is tried first: slow under sanitizers
  EXPECT_EQ(WaitExit(), 1);
  // The report goes to a fatal file: the error log, never opened before, cannot be
  // created either, and its own failure leaves a second fatal file.
  std::string fatal;
  for (const auto& entry : fs::directory_iterator(fWork))
    if (entry.path().filename().string().starts_with("!FATAL!ss")) fatal += test::ReadAll(entry.path());
  EXPECT_NE(fatal.find("TLogger.Write"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("Printer failed"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find(day.string()), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("#1"), std::string::npos) << fatal;
}

enum TStopBy { sbQuit, sbSigterm };

class StopUnderLoadTest : public FaultTest, public ::testing::WithParamInterface<TStopBy> {};

TEST_P(StopUnderLoadTest, EndsWithinSecondsWithCodeZero) {
  StartServer();
  const fs::path link = fWork / "@ss._stdin_";
  ASSERT_TRUE(test::WaitFor([&] { return fs::exists(link); }));
  // Runs that stay busy for two minutes unless stopped.
  const std::string busy = "import time\ndef SCRIPT(h):\n    for i in range(1200):\n        time.sleep(0.1)\n";
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(fSim->SendXdev2(100 + i, busy, {}));
  ASSERT_TRUE(WaitAppLog("-!- TXDEV_PyThread.Start", 20));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(fSim->SendXdev2(200 + i, busy, {}));
  ASSERT_TRUE(WaitAppLog("TXDEV_PyThread.Create", 70));
  const size_t started = CountInAppLog("-!- TXDEV_PyThread.Start");
  EXPECT_LT(started, 70u) << "some runs should still wait in the queue";
  const auto stopAt = steady_clock::now();
  if (GetParam() == sbQuit) {
    std::ofstream(link) << "quit\n";
  } else {
    Kill(SIGTERM);
  }
  EXPECT_EQ(WaitExit(), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - stopAt);
  EXPECT_LT(took.count(), 10000) << "started " << started << " of 70 runs";
  RecordProperty("runs_started", static_cast<int>(started));
  RecordProperty("stop_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(WaitAppLog("Останов..."));
}

INSTANTIATE_TEST_SUITE_P(By, StopUnderLoadTest, ::testing::Values(sbQuit, sbSigterm),
                         [](const auto& AInfo) {
                           return std::string(AInfo.param == sbQuit ? "Quit" : "Sigterm");
                         });

// A typing error in the settings must not take a running server down: reinit writes
// the error, keeps the settings in force and goes on handling events.
TEST_F(FaultTest, ReinitWithABrokenConfigurationKeepsTheServerRunning) {
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(51, CommandScript("before"), {}));
  ASSERT_TRUE(WaitDoneOf(51));
  std::ofstream(fDir / "cfg" / "ventar.ini", std::ios::app) << "опечатка без знака равенства\n";
  const fs::path commands = fWork / "@ss._stdin_";
  ASSERT_TRUE(test::WaitFor([&] { return fs::exists(commands); }));
  std::ofstream(commands, std::ios::app) << "reinit\n";
  EXPECT_TRUE(WaitErrLog("Config.Load"));
  EXPECT_TRUE(WaitAppLog("Ошибка при чтении конфигурации"));
  ASSERT_TRUE(WaitAppLog("[!] Настройки не изменены: сервер продолжает работу с прежними настройками"));
  ASSERT_TRUE(fSim->SendXdev2(52, CommandScript("after"), {}));
  EXPECT_TRUE(WaitDoneOf(52));
  EXPECT_TRUE(HasCommand("after"));
  EXPECT_FALSE(Ended());
  EXPECT_EQ(CountInAppLog("Останов..."), 0u);
  EXPECT_EQ(CountInAppLog("open: !kernel!"), 1u) << "the kernel client was replaced";
  std::ofstream(commands, std::ios::app) << "quit\n";
  EXPECT_EQ(WaitExit(), 0);
}

// At start there are no settings to keep: the server ends, and its exit code (78,
// EX_CONFIG) tells a service manager or a script that it failed.
TEST_F(FaultTest, BrokenConfigurationAtStartEndsWithTheConfigurationExitCode) {
  fConfigTail = "опечатка без знака равенства\n";
  LaunchServer();
  EXPECT_EQ(WaitExit(), 78);
}

}  // namespace
}  // namespace ostrel
