// A kernel that misbehaves must not freeze the server: answers withheld, late or in
// another order than asked, a kernel that stops reading while scripts flood it, and
// a reconnect while the handler still works through pieces of the lost connection.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/ss_fixture.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Sends commands of 256 KB: about a hundred fill the link's queue and the sockets.
std::string FloodScript(int ACount) {
  return "import VentarModule as vm\n"
         "def SCRIPT(h):\n"
         "    for i in range(" + std::to_string(ACount) + "):\n"
         "        vm.send_command(h, 'x' * 262144, 0)\n";
}

std::string StateAnswer(int32_t AValue, const std::string& AThreadPointer) {
  return "<CUSTSTATE>" + std::to_string(AValue) + "</CUSTSTATE><ThreadPointer>" +
         AThreadPointer + "</ThreadPointer>";
}

class LivenessTest : public SsE2eTest {
 protected:
  // The script ids of the script-done messages, in the order they came.
  std::vector<int32_t> DoneOrder() const {
    std::vector<int32_t> ids;
    for (const auto& d : fSim->Done()) ids.push_back(d.first);
    return ids;
  }
  fs::path CommandFile() const { return fWork / "@ss._stdin_"; }
  void Console(const std::string& ACommand) {
    ASSERT_TRUE(test::WaitFor([&] { return fs::exists(CommandFile()); }));
    std::ofstream(CommandFile(), std::ios::app) << ACommand << "\n";
  }
  // A kernel that stops reading while a numbered run floods it with commands.
  void StallKernelUnderFlood() {
    fPeer.SetReading(false);
    ASSERT_TRUE(fSim->SendXdev2(90, FloodScript(200), {}));
    ASSERT_TRUE(WaitAppLog("-!- TXDEV_PyThread.Start"));
  }
  // The keep-alive thread tries its NOP_QUERY 7.5 to 12.5 s after the link filled up.
  bool WaitKeepAliveMetFullLink() {
    return test::WaitFor([&] { return CountInAppLog("NOP_QUERY не отправлен") > 0; },
                         4 * kE2eTimeout);
  }
  // The flood logs every command in full: sanitizer builds need minutes for it.
  bool WaitFloodEnded() {
    return test::WaitFor([&] { return CountInAppLog("-!- TXDEV_PyThread.End") > 0; },
                         8 * kE2eTimeout);
  }
};

// The order of script-done messages shows whether the second run had to wait for the
// first one's read to time out.
TEST_F(LivenessTest, WithheldAnswerHoldsBackNoOtherRun) {
  fRequestTimeout = 3;
  fSim->SetState(kKivoGetStateByCustNum, "9", std::nullopt);  // seen, never answered
  fSim->SetState(kKivoGetStateByCustNum, "5", 42);
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(1, ReadingScript("withheld", "9"), {}));
  ASSERT_FALSE(WaitRequest(kKivoGetStateByCustNum, 0).empty());
  ASSERT_TRUE(fSim->SendXdev2(2, ReadingScript("answered", "5"), {}));
  EXPECT_TRUE(WaitCommand("answered:42"));
  ASSERT_TRUE(fSim->WaitDone(2, kE2eTimeout));
  EXPECT_EQ(DoneOrder(), (std::vector<int32_t>{2, 1}));
  const std::string log = AppLog();
  ASSERT_NE(log.find("WaitTimeout: REQ#1"), std::string::npos);
  EXPECT_LT(log.find("RecdData: REQ#2"), log.find("WaitTimeout: REQ#1"));
  EXPECT_TRUE(HasCommand("withheld:-1"));
  EXPECT_EQ(CountInAppLog("WaitTimeout: REQ#1"), 1u);
  EXPECT_EQ(CountInAppLog("RecdData: REQ#2"), 1u);
  for (const auto& [id, status] : fSim->Done()) EXPECT_EQ(status, 1) << id;
}

TEST_F(LivenessTest, SerialisedWaitsSwitchKeepsOneReadAtATime) {
  fRequestTimeout = 2;
  fExtraArgs = {"-pyserialwait"};
  fSim->SetState(kKivoGetStateByCustNum, "9", std::nullopt);
  fSim->SetState(kKivoGetStateByCustNum, "5", 42);
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(1, ReadingScript("withheld", "9"), {}));
  ASSERT_FALSE(WaitRequest(kKivoGetStateByCustNum, 0).empty());
  ASSERT_TRUE(fSim->SendXdev2(2, ReadingScript("answered", "5"), {}));
  ASSERT_TRUE(fSim->WaitDone(2, kE2eTimeout));
  // The second read is answered only once the first one has given up waiting.
  const std::string log = AppLog();
  ASSERT_NE(log.find("RecdData: REQ#2"), std::string::npos);
  EXPECT_LT(log.find("WaitTimeout: REQ#1"), log.find("RecdData: REQ#2"));
  EXPECT_TRUE(HasCommand("withheld:-1"));
  EXPECT_TRUE(HasCommand("answered:42"));
}

TEST_F(LivenessTest, ConcurrentReadsAnsweredInShuffledOrderEachGetTheirOwnValue) {
  constexpr int kRuns = 8;
  for (int i = 0; i < kRuns; ++i)
    fSim->SetState(kKivoGetStateByCustNum, "c" + std::to_string(i), std::nullopt);
  StartServer();
  for (int i = 0; i < kRuns; ++i)
    ASSERT_TRUE(fSim->SendXdev2(10 + i, ReadingScript("r" + std::to_string(i), "c" + std::to_string(i)), {}));
  // Every read is outstanding at once before any answer goes out.
  std::map<std::string, std::string> pointerOf;  // cust number -> request number
  for (int i = 0; i < kRuns; ++i) {
    const std::string request = WaitRequest(kKivoGetStateByCustNum, static_cast<size_t>(i));
    ASSERT_FALSE(request.empty()) << "read " << i << " never came";
    pointerOf[ElementText(request, "CustNum")] = ElementText(request, "ThreadPointer");
  }
  // Answered in the order 7, 5, 3, 1, 6, 4, 2, 0 with values that name the reader.
  std::vector<int> order;
  for (int i = kRuns - 1; i >= 0; i -= 2) order.push_back(i);
  for (int i = kRuns - 2; i >= 0; i -= 2) order.push_back(i);
  for (int i : order)
    ASSERT_TRUE(fSim->SendNotice(StateAnswer(100 + i, pointerOf["c" + std::to_string(i)])));
  ASSERT_TRUE(fSim->WaitDone(kRuns, kE2eTimeout));
  for (int i = 0; i < kRuns; ++i)
    EXPECT_TRUE(HasCommand("r" + std::to_string(i) + ":" + std::to_string(100 + i))) << i;
  EXPECT_EQ(CountInAppLog("RecdData: REQ#"), static_cast<size_t>(kRuns));
  // A second answer to a read that has ended changes nothing.
  ASSERT_TRUE(fSim->SendNotice(StateAnswer(999, pointerOf["c0"])));
  ASSERT_TRUE(fSim->SendXdev2(30, CommandScript("after"), {}));
  EXPECT_TRUE(WaitCommand("after"));
  EXPECT_FALSE(HasCommand("r0:999"));
}

enum TStopBy { sbQuit, sbSigterm };

class StalledKernelStopTest : public LivenessTest, public ::testing::WithParamInterface<TStopBy> {};

// The request time-out is longer than the test waits, so only a stop that does not
// depend on the kernel can end the server in time.
TEST_P(StalledKernelStopTest, StopEndsWithCodeZeroWhileTheKernelReadsNothing) {
  fRequestTimeout = 120;
  StartServer();
  StallKernelUnderFlood();
  ASSERT_TRUE(WaitKeepAliveMetFullLink());
  if (GetParam() == sbQuit)
    Console("quit");
  else
    ASSERT_EQ(kill(fPid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(WaitAppLog("Останов..."));
}

INSTANTIATE_TEST_SUITE_P(By, StalledKernelStopTest, ::testing::Values(sbQuit, sbSigterm),
                         [](const auto& AInfo) {
                           return std::string(AInfo.param == sbQuit ? "Quit" : "Sigterm");
                         });

TEST_F(LivenessTest, ReinitCompletesWhileTheKernelReadsNothingAndTheLinkComesBack) {
  fRequestTimeout = 120;
  StartServer();
  StallKernelUnderFlood();
  ASSERT_TRUE(WaitKeepAliveMetFullLink());
  Console("reinit");
  ASSERT_TRUE(WaitAppLog("open: !kernel!", 2)) << "reinit did not make a new kernel client";
  // The send that waited for room on the old link fails, naming its run.
  EXPECT_TRUE(WaitErrLog("запрос SendCommand сценария #1 не передан Ядру"));
  fPeer.SetReading(true);
  WaitRegistered(2);
  ASSERT_TRUE(WaitFloodEnded());
  ASSERT_TRUE(fSim->SendXdev2(91, CommandScript("back"), {}));
  EXPECT_TRUE(WaitCommand("back"));
  Console("quit");
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(LivenessTest, KernelThatReadsNothingForTheTimeOutIsDroppedAndTheSendsFail) {
  fRequestTimeout = 2;
  StartServer();
  StallKernelUnderFlood();
  ASSERT_TRUE(WaitAppLog("[!] kivo-client[")) << "the stalled link was not closed";
  EXPECT_TRUE(WaitAppLog("Ядро не принимает данные: соединение разорвано"));
  EXPECT_TRUE(WaitAppLog("kivo-client[1] disconnected"));
  // The library reconnects at once (the kernel's backlog accepts), and the kernel
  // registers the server once it reads again.
  fPeer.SetReading(true);
  WaitRegistered(2);
  ASSERT_TRUE(WaitFloodEnded());
  ASSERT_TRUE(fSim->WaitDone(1, kE2eTimeout));
  ASSERT_TRUE(fSim->SendXdev2(92, CommandScript("reconnected"), {}));
  EXPECT_TRUE(WaitCommand("reconnected"));
}

// A run that ends while the link is full waits for room for its script-done without
// the interpreter lock: a run after it starts and ends meanwhile, and the report goes
// out once the kernel reads again.
TEST_F(LivenessTest, ScriptDoneWaitingForRoomHoldsBackNoOtherRun) {
  fRequestTimeout = 120;
  StartServer();
  StallKernelUnderFlood();
  ASSERT_TRUE(WaitKeepAliveMetFullLink());
  ASSERT_TRUE(fSim->SendXdev2(41, "def SCRIPT(h):\n    pass\n", {}));
  ASSERT_TRUE(WaitAppLog("-!- TXDEV_PyThread.End"));
  const fs::path marker = fDir / "after_done.txt";
  ASSERT_TRUE(fSim->SendXdev("def SCRIPT(h):\n    open(r'" + marker.string() +
                                 "', 'w').write('ran')\n",
                             {}));
  EXPECT_TRUE(test::WaitFor([&] { return fs::exists(marker); }, kE2eTimeout))
      << "the run after a waiting script-done did not run";
  fPeer.SetReading(true);
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const auto ids = DoneOrder();
        return std::find(ids.begin(), ids.end(), 41) != ids.end();
      },
      8 * kE2eTimeout));
}

// A run past its time limit that waits for room on a full link ends at the limit, not
// at the request time-out, and the log says that it was waiting to send.
TEST_F(LivenessTest, RunLimitEndsARunThatWaitsForRoomOnAFullLink) {
  // The limit leaves the flood time to fill the link on a loaded machine; the request
  // time-out is far beyond it and the test's waits, so only the limit ends the send.
  fRequestTimeout = 600;
  fExtraArgs = {"-runlongwarn:1000", "-runlimit:60000"};
  StartServer();
  StallKernelUnderFlood();
  // The long-run warning names the state as "runs" does.
  ASSERT_TRUE(test::WaitFor([&] { return CountInAppLog("мс: ожидает отправки ") > 0; },
                            4 * kE2eTimeout));
  ASSERT_EQ(ErrLog().find("превысил предел времени выполнения"), std::string::npos)
      << "the limit came before the link was full";
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return ErrLog().find("py: сценарий #1 (XDEV[90]) превысил предел времени выполнения "
                             "60000 мс при ожидании отправки: запрошено прерывание") !=
               std::string::npos;
      },
      4 * kE2eTimeout));
  EXPECT_TRUE(WaitErrLog("py: сценарий #1 (XDEV[90]) завершился через "));
  EXPECT_TRUE(WaitErrLog("сценария #1 не передан Ядру: сценарий прерван по пределу времени при "
                         "ожидании отправки"));
  EXPECT_TRUE(WaitAppLog("-!- TXDEV_PyThread.End"));
  EXPECT_TRUE(WaitAppLog("xxx TXDEV_PyThread.Destroy"));
  EXPECT_EQ(CountInAppLog("WaitTimeout"), 0u);
  // The interrupted run's end report went past the full queue: the kernel gets it once
  // it reads again.
  EXPECT_EQ(CountInAppLog("отчёт о завершении сценария 90 "), 0u);
  EXPECT_EQ(ErrLog().find("отчёт о завершении сценария 90 "), std::string::npos) << ErrLog();
  fPeer.SetReading(true);
  ASSERT_TRUE(fSim->WaitDone(1, 8 * kE2eTimeout));
  ASSERT_EQ(fSim->Done().size(), 1u);
  EXPECT_EQ(fSim->Done()[0].first, 90);
  Console("quit");
  EXPECT_EQ(WaitExit(), 0);
}

// reinit does not wait for a kernel that reads nothing: the end report queued behind
// the flood is thrown away with the rest, and the log says so and names the script.
TEST_F(LivenessTest, ReinitNamesTheScriptDoneItThrowsAwayUnsent) {
  // As above: only the limit ends the flood's waiting send, and its end report goes
  // into the reserve past the full queue.
  fRequestTimeout = 600;
  fExtraArgs = {"-runlimit:60000"};
  StartServer();
  StallKernelUnderFlood();
  ASSERT_TRUE(test::WaitFor([&] { return CountInAppLog("<<< TXDEV_PyThread.Done") > 0; },
                            8 * kE2eTimeout));
  EXPECT_EQ(CountInAppLog("связь разорвана"), 0u);
  Console("reinit");
  ASSERT_TRUE(WaitAppLog("open: !kernel!", 2)) << "reinit did not make a new kernel client";
  EXPECT_TRUE(WaitAppLog("kivo-client[1] связь разорвана: отправленные сообщения не переданы и "
                         "отброшены: "));
  EXPECT_TRUE(WaitAppLog("kivo-client[1] Ядро не получит отчёты о завершении сценариев: 90 (статус "));
  // The kernel reads again: what reached it of the old link holds no end report.
  fPeer.SetReading(true);
  WaitRegistered(2);
  ASSERT_TRUE(fSim->SendXdev2(91, CommandScript("after"), {}));
  EXPECT_TRUE(WaitCommand("after"));
  ASSERT_TRUE(fSim->WaitDone(1, kE2eTimeout));
  for (const auto& done : fSim->Done()) EXPECT_NE(done.first, 90);
  Console("quit");
  EXPECT_EQ(WaitExit(), 0);
}

// The kernel answers a read, but the value cannot be read: the read ends at once with
// the no-reply value, after the error line, instead of waiting for the time-out.
TEST_F(LivenessTest, UnreadableAnswerEndsTheReadAtOnce) {
  fRequestTimeout = 120;
  const std::vector<std::string> values = {"abc", "4294967297"};
  for (size_t i = 0; i < values.size(); ++i)
    fSim->SetState(kKivoGetStateByCustNum, "c" + std::to_string(i), std::nullopt);
  StartServer();
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string tag = "v" + std::to_string(i);
    ASSERT_TRUE(fSim->SendXdev2(60 + static_cast<int>(i), ReadingScript(tag, "c" + std::to_string(i)), {}));
    const std::string request = WaitRequest(kKivoGetStateByCustNum, i);
    ASSERT_FALSE(request.empty());
    ASSERT_TRUE(fSim->SendNotice("<CUSTSTATE>" + values[i] + "</CUSTSTATE><ThreadPointer>" +
                                 ElementText(request, "ThreadPointer") + "</ThreadPointer>"));
    EXPECT_TRUE(WaitCommand(tag + ":-1")) << values[i];
    EXPECT_TRUE(WaitErrLog("EConvertError on KivoClientMsgHandler_Kernel.kivomsg$", i + 1))
        << values[i];
  }
  ASSERT_TRUE(fSim->WaitDone(2, kE2eTimeout));
  for (const auto& [id, status] : fSim->Done()) EXPECT_EQ(status, 1) << id;
}

// A big script keeps the handler thread inflating while pieces of an unfinished
// script follow on the same connection, which then drops: after the reconnect the
// next event must run its own, whole script.
TEST_F(LivenessTest, ReconnectDuringABacklogOfPiecesLeavesTheNextScriptWhole) {
  StartServer();
  const std::string big = CommandScript("big") + std::string(8 << 20, '#') + "\n";
  ASSERT_TRUE(fSim->SendXdev2(95, big, {}));
  const std::string junk = CompressBlock(std::string(4096, '@'));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(fSim->SendPieces(kKivoXdev2Piece, junk));
  fPeer.DropConnection();
  WaitRegistered(2);
  ASSERT_TRUE(fSim->SendXdev2(96, CommandScript("whole"), {}));
  EXPECT_TRUE(WaitCommand("whole"));
  ASSERT_TRUE(test::WaitFor([&] {
    const auto done = fSim->Done();
    return std::any_of(done.begin(), done.end(), [](const auto& d) { return d.first == 96; });
  }));
  for (const auto& [id, status] : fSim->Done())
    if (id == 96) {
      EXPECT_EQ(status, 1);
    }
}

}  // namespace
}  // namespace ostrel
