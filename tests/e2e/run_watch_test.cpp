// The operator's view of stuck runs in the real server: the "runs" command, the
// warnings of long runs, the run time limit, and nothing new when all of it is off.
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/ss_fixture.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

const std::string kLoopScript = "def SCRIPT(h):\n    while True:\n        pass\n";
// Catches the first interruption and goes on computing.
const std::string kCatchingScript =
    "def SCRIPT(h):\n"
    "    try:\n"
    "        while True:\n"
    "            pass\n"
    "    except BaseException:\n"
    "        pass\n"
    "    while True:\n"
    "        pass\n";

class RunWatchTest : public SsE2eTest {
 protected:
  fs::path CommandFile() const { return fWork / "@ss._stdin_"; }

  // The reply lines of one "runs" command, "> " removed.
  std::vector<std::string> Runs() {
    EXPECT_TRUE(test::WaitFor([&] {
      std::error_code ec;
      return fs::exists(CommandFile(), ec) && fs::file_size(CommandFile(), ec) == 0 && !ec;
    }));
    const size_t from = test::ReadAll(fDir / "out").size();
    std::ofstream(CommandFile(), std::ios::binary | std::ios::trunc) << "runs\n";
    std::vector<std::string> reply;
    EXPECT_TRUE(test::WaitFor([&] {
      const std::string out = test::ReadAll(fDir / "out");
      const size_t echo = out.find("_stdin_> runs\n", from);
      if (echo == std::string::npos) return false;
      reply.clear();
      size_t at = out.find('\n', echo) + 1;
      for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        if (line.empty()) return true;
        if (line.starts_with("> ")) reply.push_back(line.substr(2));
      }
      return false;
    }));
    return reply;
  }

  // The first reply line of run ARun ("#ARun ..."), empty when none.
  static std::string LineOf(const std::vector<std::string>& AReply, int ARun) {
    const std::string head = "  #" + std::to_string(ARun) + " ";
    for (const auto& line : AReply)
      if (line.starts_with(head)) return line;
    return {};
  }

  // Seconds of the age "+hh:nn:ss:::zzz" in a reply line; -1 when it has none.
  static int AgeSeconds(const std::string& ALine) {
    std::smatch m;
    if (!std::regex_search(ALine, m, std::regex(R"(\+(\d\d):(\d\d):(\d\d):::\d{3} )"))) return -1;
    return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
  }

  std::optional<int32_t> WaitDoneOf(int32_t AScriptId) const {
    std::optional<int32_t> status;
    test::WaitFor([&] {
      for (const auto& d : fSim->Done())
        if (d.first == AScriptId) status = d.second;
      return status.has_value();
    });
    return status;
  }
};

// A script computing for ever and one whose read the kernel never answers: "runs"
// shows each with its state and age, and each is warned of once per doubling.
TEST_F(RunWatchTest, StuckRunsShowInRunsAndAreWarnedOfOnce) {
  fRequestTimeout = 120;
  fExtraArgs = {"-runlongwarn:1000"};
  fSim->SetState(kKivoGetStateByCustNum, "9", std::nullopt);  // seen, never answered
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(7, kLoopScript, {}));
  ASSERT_TRUE(WaitAppLog("-!- TXDEV_PyThread.Start"));
  ASSERT_TRUE(fSim->SendXdev2(8, ReadingScript("withheld", "9"), {}));
  ASSERT_FALSE(WaitRequest(kKivoGetStateByCustNum, 0).empty());

  const std::string loopWarn = "[!] py: сценарий #1 (XDEV[7]) выполняется дольше 1000 мс: выполняется";
  const std::string readWarn =
      "[!] py: сценарий #2 (XDEV[8]) выполняется дольше 1000 мс: ожидает REQ#1 ";
  ASSERT_TRUE(WaitAppLog(loopWarn));
  ASSERT_TRUE(WaitAppLog(readWarn));

  const auto reply = Runs();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.front(), "Выполняется: 2, в очереди: 0");
  const std::string loop = LineOf(reply, 1), read = LineOf(reply, 2);
  EXPECT_TRUE(std::regex_match(loop, std::regex(R"(  #1 XDEV\[7\] \+\d\d:\d\d:\d\d:::\d{3} выполняется)")))
      << loop;
  EXPECT_TRUE(std::regex_match(
      read, std::regex(R"(  #2 XDEV\[8\] \+\d\d:\d\d:\d\d:::\d{3} ожидает REQ#1 \d\d:\d\d:\d\d:::\d{3})")))
      << read;
  EXPECT_GE(AgeSeconds(loop), 1) << loop;
  EXPECT_GE(AgeSeconds(read), 1) << read;
  EXPECT_TRUE(reply.back().starts_with("С запуска: запущено 2, завершено 0, с ошибкой 0;"))
      << reply.back();

  // Told again at twice the time, and the first warning still only once.
  ASSERT_TRUE(WaitAppLog("py: сценарий #1 (XDEV[7]) выполняется дольше 2000 мс"));
  ASSERT_TRUE(WaitAppLog("py: сценарий #2 (XDEV[8]) выполняется дольше 2000 мс"));
  EXPECT_EQ(CountInAppLog(loopWarn), 1u);
  EXPECT_EQ(CountInAppLog(readWarn), 1u);
  EXPECT_EQ(CountInAppLog("выполняется дольше 1000 мс"), 2u);
}

// Over the limit, a computing script, a script that catches the interruption and a
// script waiting for an unanswered read all end as if their entry function had
// raised; the next event runs as usual.
TEST_F(RunWatchTest, LimitEndsStuckRunsAsIfTheyRaisedAndTheNextEventRuns) {
  fRequestTimeout = 120;  // longer than any wait of this test: only the limit ends the read
  fExtraArgs = {"-runlimit:1000"};
  fSim->SetState(kKivoGetStateByCustNum, "9", std::nullopt);
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(11, kLoopScript, {}));
  ASSERT_TRUE(fSim->SendXdev2(12, kCatchingScript, {}));
  ASSERT_TRUE(fSim->SendXdev2(13, ReadingScript("withheld", "9"), {}));
  for (int32_t id : {11, 12, 13}) EXPECT_EQ(WaitDoneOf(id), 1) << id;
  // The cancelled read raised the interruption: the script sent nothing afterwards.
  EXPECT_FALSE(HasCommand("withheld:-1"));
  EXPECT_TRUE(WaitAppLog("-!- TXDEV_PyThread.End", 3));
  EXPECT_TRUE(WaitErrLog("ExecutePyScript", 3));
  EXPECT_TRUE(WaitErrLog("завершился через ", 3));
  const std::string errors = ErrLog();
  for (const char* run : {"#1 (XDEV[11])", "#2 (XDEV[12])", "#3 (XDEV[13])"}) {
    const size_t asked = errors.find(std::string("RunLimit py: сценарий ") + run +
                                     " превысил предел времени выполнения 1000 мс: запрошено прерывание");
    const size_t ended = errors.find(std::string("RunLimit py: сценарий ") + run + " завершился через ");
    EXPECT_NE(asked, std::string::npos) << run;
    EXPECT_NE(ended, std::string::npos) << run;
    EXPECT_LT(asked, ended) << run;
  }
  EXPECT_NE(errors.find("EPyKeyboardInterrupt"), std::string::npos);
  EXPECT_EQ(CountInAppLog("WaitTimeout: REQ#1"), 1u);

  ASSERT_TRUE(fSim->SendXdev2(14, CommandScript("after"), {}));
  EXPECT_TRUE(WaitCommand("after"));
  EXPECT_EQ(WaitDoneOf(14), 1);
  const auto reply = Runs();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.front(), "Выполняется: 0, в очереди: 0");
  EXPECT_TRUE(reply.back().starts_with("С запуска: запущено 4, завершено 1, с ошибкой 3;"))
      << reply.back();
}

// With the warnings off (the limit is off by default; 0 must mean off, not a threshold
// every run passes), a run of two seconds writes the lines and sends the frames it
// always did, and nothing else.
TEST_F(RunWatchTest, EverythingOffAddsNoLineAndNoFrame) {
  fRequestTimeout = 2;
  fExtraArgs = {"-runqueuewarn:0", "-runlongwarn:0"};
  fSim->SetState(kKivoGetStateByCustNum, "9", std::nullopt);
  StartServer();
  fPeer.ClearFrames();
  ASSERT_TRUE(fSim->SendXdev2(21, ReadingScript("withheld", "9"), {}));
  ASSERT_EQ(WaitDoneOf(21), 1);
  ASSERT_TRUE(WaitAppLog("xxx TXDEV_PyThread.Destroy"));

  const std::string log = AppLog();
  // From the run on: a start-up warning (a Python version's known growth) is not the run's.
  EXPECT_EQ(log.find("[!]", log.find("TXDEV_PyThread.Create")), std::string::npos);
  // The run's own lines, tag and action, in order.
  std::vector<std::string> actions;
  const std::regex runLine(R"(py@[0-9A-F]+#1 \+[0-9:]+ (\S+ TXDEV_PyThread\.\w+))");
  for (std::sregex_iterator it(log.begin(), log.end(), runLine), end; it != end; ++it)
    actions.push_back((*it)[1]);
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "!!! TXDEV_PyThread.Create", "-!- TXDEV_PyThread.Start",
                         "--- TXDEV_PyThread.Params", "--- TXDEV_PyThread.Execute",
                         "<<< TXDEV_PyThread.GetStateByCustNum", "-?- TXDEV_PyThread.WaitData",
                         "-?- TXDEV_PyThread.WaitTimeout", "<<< TXDEV_PyThread.SendCommand",
                         "-!- TXDEV_PyThread.End", "<<< TXDEV_PyThread.Done",
                         "x!x TXDEV_PyThread.Terminate", "xxx TXDEV_PyThread.Destroy"}));
  EXPECT_EQ(ErrLog().find("py: "), std::string::npos);
  std::vector<uint16_t> codes;
  for (const auto& frame : fPeer.Frames())
    if (frame.fCode >= kKivoXdevPiece) codes.push_back(frame.fCode);  // the runs' own
  EXPECT_EQ(codes, (std::vector<uint16_t>{kKivoGetStateByCustNum, kKivoSendCommand, kKivoScriptDone}));
}

// During a burst "runs" lists at most 20 runs and counts the rest, and right after a
// "runs" the server still ends in order on "quit".
TEST_F(RunWatchTest, RunsDuringABurstAndRightBeforeQuit) {
  StartServer();
  const int burst = 60;
  for (int i = 0; i < burst; ++i)
    ASSERT_TRUE(fSim->SendXdev2(100 + i, "import time\ndef SCRIPT(h):\n    for i in range(300):\n        time.sleep(0.1)\n", {}));
  ASSERT_TRUE(WaitAppLog("-!- TXDEV_PyThread.Start", 21));
  const auto reply = Runs();
  ASSERT_GE(reply.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reply.front(), m, std::regex(R"(Выполняется: (\d+), в очереди: (\d+))")))
      << reply.front();
  const int runs = std::stoi(m[1]) + std::stoi(m[2]);
  EXPECT_GT(runs, 20);
  EXPECT_LE(runs, burst);
  ASSERT_EQ(reply.size(), 20u + 3u) << reply.size();
  EXPECT_EQ(reply[21], "  ... и ещё " + std::to_string(runs - 20));
  EXPECT_TRUE(reply.back().starts_with("С запуска: запущено ")) << reply.back();

  // Asked again, then told to quit as soon as the command file has been taken.
  EXPECT_FALSE(Runs().empty());
  ASSERT_TRUE(test::WaitFor([&] {
    std::error_code ec;
    return fs::file_size(CommandFile(), ec) == 0 && !ec;
  }));
  std::ofstream(CommandFile(), std::ios::binary | std::ios::trunc) << "quit\n";
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(WaitAppLog("Останов..."));
}

// The interruption reaches a script that catches it on every interpreter this machine
// has: "" is the one ss finds by itself, the others pyenv's (3.6 and 3.8 have one
// interpreter lock request for the process, 3.9 to 3.12 one per interpreter, 3.13 on
// one per thread).
class RunLimitOnPythonTest : public RunWatchTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RunLimitOnPythonTest, CatchingScriptIsInterruptedAgainAndTheNextEventRuns) {
  if (!UsePython(GetParam()))
    GTEST_SKIP() << "no shared Python " << GetParam() << " from pyenv here";
  fExtraArgs.push_back("-runlimit:500");
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(31, kCatchingScript, {}));
  EXPECT_EQ(WaitDoneOf(31), 1);
  EXPECT_TRUE(WaitErrLog("EPyKeyboardInterrupt on ExecutePyScript"));
  EXPECT_TRUE(WaitErrLog(
      "py: сценарий #1 (XDEV[31]) превысил предел времени выполнения 500 мс: запрошено прерывание"));
  EXPECT_TRUE(WaitErrLog("py: сценарий #1 (XDEV[31]) завершился через "));
  ASSERT_TRUE(fSim->SendXdev2(32, CommandScript("next"), {}));
  EXPECT_TRUE(WaitCommand("next"));
  EXPECT_EQ(WaitDoneOf(32), 1);
  if (!GetParam().empty()) {
    EXPECT_NE(AppLog().find("v" + GetParam() + " "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Python, RunLimitOnPythonTest,
                         ::testing::Values("", "3.6", "3.8", "3.9", "3.10", "3.12", "3.13", "3.14"),
                         [](const auto& AInfo) { return PythonCaseName(AInfo.param); });

}  // namespace
}  // namespace ostrel
