// The kernel client over real loopback TCP against the kernel stand-in.
#include "link/kivo_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <vector>

#include "app/ventar_app.h"
#include "foundation/command_line.h"
#include "foundation/format.h"
#include "kivo/kivo.h"
#include "link/ansi_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "tools/kernel_peer.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

// Ends the library's threads once all tests have run.
class TLinkEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    KivoClientsShutdown();
    KivoShutdown();
  }
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TLinkEnvironment);

// Messages that reached the handler in force, in order.
class TReceived {
 public:
  TKivoMsgHandler Handler() {
    return [this](TKivoMsg& Msg, IKivoMsgSender&) {
      {
        std::lock_guard lock(fSync);
        fCodes.push_back(Msg.Code());
        fPayloads.push_back(std::string(reinterpret_cast<const char*>(Msg.Cursor()), Msg.Available()));
      }
      fChanged.notify_all();
      return false;
    };
  }
  TKivoMsgHandlerFactory Factory() {
    return [this](IKivoMsgSender&, uint16_t AAppId) {
      return AAppId == 11 ? Handler() : TKivoMsgHandler();
    };
  }
  bool Wait(size_t ACount) {
    std::unique_lock lock(fSync);
    return fChanged.wait_for(lock, kWait, [&] { return fCodes.size() >= ACount; });
  }
  std::vector<uint16_t> Codes() {
    std::lock_guard lock(fSync);
    return fCodes;
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(fSync);
    return fPayloads;
  }

 private:
  std::mutex fSync;
  std::condition_variable fChanged;
  std::vector<uint16_t> fCodes;
  std::vector<std::string> fPayloads;
};

std::string Hex(uintptr_t AValue) { return Format("%x", {AValue}); }

class KivoClientTest : public ::testing::Test {
 protected:
  void StartPeer(TKernelPeer::TOptions AOptions = {}) {
    fPeer = std::make_unique<TKernelPeer>(AOptions);
    fPeer->Start();
  }
  std::unique_ptr<TKivoClient> Connect(bool AAsync = true, TKivoMsgHandler AAtOnce = {},
                                       TLinkCounters* ACounters = nullptr) {
    auto client = std::make_unique<TKivoClient>("!kernel!", "kernel", "127.0.0.1", fPeer->Port(),
                                                fReceived.Factory(), AAsync, std::move(AAtOnce),
                                                ACounters);
    fPrefix = "kivo-client[" + Hex(client->Handle()) + "] ";
    return client;
  }
  void WaitRegistered() {
    ASSERT_TRUE(fPeer->WaitFrame(kKivoRegisterQuery, 0, kWait));
    ASSERT_TRUE(fLog.Wait(fPrefix + "msghandler="));
  }

  TLogCapture fLog;
  TReceived fReceived;
  std::unique_ptr<TKernelPeer> fPeer;
  std::string fPrefix;
};

TEST_F(KivoClientTest, RegistersWithKindFifteenAndSelectsTheKernelHandler) {
  StartPeer();
  auto client = Connect();
  auto query = fPeer->WaitFrame(kKivoRegisterQuery, 0, kWait);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->fPayload, WordBytes(15) + Utf8ToAnsi(VentarApp::Version()));
  ASSERT_TRUE(fLog.Wait(fPrefix + "msghandler=" + VentarApp::AppKindName(11)));
  EXPECT_TRUE(fLog.Contains(fPrefix + "open: !kernel! (127.0.0.1:" + std::to_string(fPeer->Port())));
  EXPECT_TRUE(fLog.Contains(fPrefix + "connected"));
  EXPECT_TRUE(fLog.Contains(fPrefix + "send: kivomsg$"));
  EXPECT_TRUE(fLog.Contains("[REGISTER_QUERY] 15; \"" + VentarApp::Version() + "\";"));
  EXPECT_TRUE(fLog.Contains(fPrefix + "recd: kivomsg$"));
  EXPECT_EQ(client->GetAppId(), 11);
  EXPECT_EQ(client->GetRemoteAddr(), "127.0.0.1:" + std::to_string(fPeer->Port()));

  fPeer->SendFrame(kKivoXdevPiece, "piece");
  fPeer->SendFrame(kKivoXmlNotice, "notice");
  // The handler sees REGISTER_REPLY itself first.
  ASSERT_TRUE(fReceived.Wait(3));
  EXPECT_EQ(fReceived.Codes(),
            (std::vector<uint16_t>{kKivoRegisterReply, kKivoXdevPiece, kKivoXmlNotice}));
  EXPECT_EQ(fReceived.Payloads()[1], "piece");
}

// A message the at-once handler takes is handled on the notification thread, also
// while the handler queue is held up by an earlier message, and never reaches the
// queue; the messages it leaves keep their order in the queue.
TEST_F(KivoClientTest, AtOnceHandlerTakesItsMessagesPastAHeldQueue) {
  std::mutex sync;
  std::condition_variable changed;
  bool release = false;
  std::vector<std::string> taken;
  auto payload = [](TKivoMsg& AMsg) {
    return std::string(reinterpret_cast<const char*>(AMsg.Cursor()), AMsg.Available());
  };
  TKivoMsgHandler queued = fReceived.Handler();
  auto factory = [&](IKivoMsgSender&, uint16_t) -> TKivoMsgHandler {
    return [&](TKivoMsg& AMsg, IKivoMsgSender& ASender) {
      if (payload(AMsg) == "hold") {
        std::unique_lock lock(sync);
        changed.wait_for(lock, kWait, [&] { return release; });
      }
      return queued(AMsg, ASender);
    };
  };
  auto atOnce = [&](TKivoMsg& AMsg, IKivoMsgSender&) {
    if (payload(AMsg).rfind("answer", 0) != 0) return false;
    std::lock_guard lock(sync);
    taken.push_back(payload(AMsg));
    changed.notify_all();
    return true;
  };
  StartPeer();
  TKivoClient client("!kernel!", "kernel", "127.0.0.1", fPeer->Port(), factory, true, atOnce);
  ASSERT_TRUE(fReceived.Wait(1));  // the registration reply
  fPeer->SendFrame(kKivoXmlNotice, "hold");
  fPeer->SendFrame(kKivoXdevPiece, "piece");
  fPeer->SendFrame(kKivoXmlNotice, "answer 1");
  fPeer->SendFrame(kKivoXmlNotice, "later");
  fPeer->SendFrame(kKivoXmlNotice, "answer 2");
  {
    std::unique_lock lock(sync);
    EXPECT_TRUE(changed.wait_for(lock, kWait, [&] { return taken.size() == 2; }));
    EXPECT_EQ(taken, (std::vector<std::string>{"answer 1", "answer 2"}));
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(fReceived.Wait(4));
  EXPECT_EQ(fReceived.Codes(), (std::vector<uint16_t>{kKivoRegisterReply, kKivoXmlNotice,
                                                      kKivoXdevPiece, kKivoXmlNotice}));
  const std::vector<std::string> payloads = fReceived.Payloads();
  EXPECT_EQ(std::vector<std::string>(payloads.begin() + 1, payloads.end()),
            (std::vector<std::string>{"hold", "piece", "later"}));
}

TEST_F(KivoClientTest, RefusedRegistrationIsLogged) {
  struct TCase {
    std::string fText;
    std::string fShown;
  };
  StartPeer({.fRegisterKind = -1});
  auto client = Connect();
  ASSERT_TRUE(fPeer->WaitFrame(kKivoRegisterQuery, 0, kWait));
  for (const TCase& c : {TCase{"АРМ-1", "АРМ-1"}, TCase{"", "-"}}) {
    fPeer->SendFrame(kKivoNopReply, Utf8ToAnsi(c.fText));
    EXPECT_TRUE(fLog.Wait("[*] Регистрация отклонена Ядром (уже подключен: " + c.fShown + ")"))
        << c.fShown;
  }
  EXPECT_EQ(client->GetAppId(), 0);
  EXPECT_TRUE(client->Online());
  // Still waiting for REGISTER_REPLY: a late one is taken.
  fPeer->SendFrame(kKivoRegisterReply, WordBytes(11));
  EXPECT_TRUE(fLog.Wait(fPrefix + "msghandler="));
}

TEST_F(KivoClientTest, AnswersWhoisWithKindFifteenAndTheLongInfo) {
  StartPeer();
  auto client = Connect();
  WaitRegistered();
  fPeer->SendFrame(kKivoWhoisQuery, "");
  auto reply = fPeer->WaitFrame(kKivoWhoisReply, 0, kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->fPayload, WordBytes(15) + Utf8ToAnsi(VentarApp::Info(true)));
  // The registration reply reaches the handler through its queue.
  ASSERT_TRUE(fReceived.Wait(1));
  EXPECT_EQ(fReceived.Codes(), std::vector<uint16_t>{6});
}

TEST_F(KivoClientTest, ReconnectsAndRegistersAgainAfterThePeerRestarts) {
  StartPeer();
  auto client = Connect();
  WaitRegistered();
  const uint16_t port = fPeer->Port();
  fPeer->Stop();
  ASSERT_TRUE(fLog.Wait(fPrefix + "disconnected"));
  EXPECT_FALSE(client->Online());
  fLog.Clear();
  StartPeer({.fPort = port});
  WaitRegistered();
  EXPECT_TRUE(client->Online());
}

// A client counts into the counters it is handed: a connection per registration, a
// drop per lost connection.
TEST_F(KivoClientTest, CountsIntoTheCountersItIsHanded) {
  TLinkCounters counters;
  StartPeer();
  auto client = Connect(true, {}, &counters);
  WaitRegistered();
  EXPECT_TRUE(test::WaitFor([&] { return counters.fConnections.Get() == 1; }));
  const uint16_t port = fPeer->Port();
  fPeer->Stop();
  EXPECT_TRUE(test::WaitFor([&] { return counters.fDrops.Get() == 1; }));
  fLog.Clear();
  StartPeer({.fPort = port});
  WaitRegistered();
  EXPECT_TRUE(test::WaitFor([&] { return counters.fConnections.Get() == 2; }));
  EXPECT_EQ(counters.fDrops.Get(), 1u);
}

TEST_F(KivoClientTest, FramesInOneSegmentAndOneFrameSplitIntoPieces) {
  StartPeer();
  auto client = Connect();
  WaitRegistered();
  fPeer->SendRaw(EncodeFrame(kKivoXdevPiece, "a") + EncodeFrame(kKivoXdevPiece, "bb") +
                 EncodeFrame(kKivoXdevPiece, "ccc"));
  const std::string split = EncodeFrame(kKivoXdev2Piece, std::string(300, 'x'));
  for (size_t i = 0; i < split.size(); i += 7) fPeer->SendRaw(split.substr(i, 7));
  ASSERT_TRUE(fReceived.Wait(5));
  EXPECT_EQ(fReceived.Codes(), (std::vector<uint16_t>{kKivoRegisterReply, kKivoXdevPiece,
                                                       kKivoXdevPiece, kKivoXdevPiece,
                                                       kKivoXdev2Piece}));
  EXPECT_EQ(fReceived.Payloads()[3], "ccc");
  EXPECT_EQ(fReceived.Payloads()[4], std::string(300, 'x'));
}

// Records how frames were handed to it.
class TRecordingClient : public TKivoClient {
 public:
  TRecordingClient(int32_t APort, TKivoMsgHandlerFactory AFactory)
      : TKivoClient("!kernel!", "kernel", "127.0.0.1", APort, std::move(AFactory), false, false) {
    Register();
  }
  ~TRecordingClient() override { Disconnect(); }
  bool OnReceive(uint8_t* AData, uint32_t ALen, bool AssignPtr) override {
    if (ALen > 64000) {
      std::lock_guard lock(fSync);
      fBigData = AData;
      fBigAssigned = AssignPtr;
    }
    return TKivoClient::OnReceive(AData, ALen, AssignPtr);
  }
  std::mutex fSync;
  const uint8_t* fBigData = nullptr;
  bool fBigAssigned = false;
};

TEST_F(KivoClientTest, LargeFrameIsHandedOverWithoutACopy) {
  StartPeer();
  std::mutex sync;
  std::condition_variable seen;
  const uint8_t* handled = nullptr;
  size_t handledLen = 0;
  auto factory = [&](IKivoMsgSender&, uint16_t) -> TKivoMsgHandler {
    return [&](TKivoMsg& Msg, IKivoMsgSender&) {
      if (Msg.Code() != kKivoXmlNotice) return false;
      std::lock_guard lock(sync);
      handled = Msg.FrameData();
      handledLen = Msg.Available();
      seen.notify_all();
      return false;
    };
  };
  TRecordingClient client(fPeer->Port(), factory);
  fPrefix = "kivo-client[" + Hex(client.Handle()) + "] ";
  WaitRegistered();
  fPeer->SendFrame(kKivoXmlNotice, std::string(100000 - 6, 'z'));
  std::unique_lock lock(sync);
  ASSERT_TRUE(seen.wait_for(lock, kWait, [&] { return handled != nullptr; }));
  std::lock_guard clientLock(client.fSync);
  EXPECT_TRUE(client.fBigAssigned);
  EXPECT_EQ(handled, client.fBigData);
  EXPECT_EQ(handledLen, 100000u - 6);
}

// Commands of 1 MiB until the link refuses one without waiting; the peer reads nothing.
int FillLink(TKivoClient& AClient) {
  TKivoMsg big(kKivoSendCommand, std::string(1 << 20, 'x'));
  int sent = 0;
  // Full for good: the library's writer hands queued frames to the socket until the
  // system's buffers are full too, so the queue is filled again until a pass takes nothing.
  test::WaitFor([&] {
    int taken = 0;
    while (sent < 200 && AClient.TrySend(big)) ++sent, ++taken;
    return taken == 0 || sent >= 200;
  });
  return sent;
}

// The end of a client must not wait for the kernel: a handler in a send that waits for
// room (no send time-out at all here) is released by the stop of the library client.
TEST_F(KivoClientTest, DisconnectReleasesAHandlerWaitingForRoom) {
  std::atomic<bool> sending{false};
  auto factory = [&](IKivoMsgSender&, uint16_t) -> TKivoMsgHandler {
    return [&](TKivoMsg& AMsg, IKivoMsgSender& ASender) {
      if (AMsg.Code() != kKivoXmlNotice) return false;
      TKivoMsg big(kKivoSendCommand, std::string(1 << 20, 'x'));
      sending = true;
      for (int i = 0; i < 200 && ASender.Send(big);) ++i;
      return false;
    };
  };
  StartPeer();
  auto client = std::make_unique<TKivoClient>("!kernel!", "kernel", "127.0.0.1", fPeer->Port(),
                                              factory, true);
  fPrefix = "kivo-client[" + Hex(client->Handle()) + "] ";
  WaitRegistered();
  fPeer->SetReading(false);
  fPeer->SendFrame(kKivoXmlNotice, "flood");
  ASSERT_TRUE(test::WaitFor([&] { return sending.load(); }));
  TKivoMsg probe(kKivoNopQuery);
  ASSERT_TRUE(test::WaitFor([&] { return !client->TrySend(probe); }));
  const uintptr_t handle = client->Handle();
  auto ended = std::async(std::launch::async, [&] { client->Disconnect(); });
  const bool released = ended.wait_for(kWait) == std::future_status::ready;
  if (!released) StopClient(handle);  // lets the test end
  ended.wait();
  EXPECT_TRUE(released) << "Disconnect waited for the kernel";
  fPeer->SetReading(true);
}

// A waiting send ends as soon as its caller gives up, also without a send time-out.
TEST_F(KivoClientTest, WaitingSendEndsWhenItsCallerGivesUp) {
  StartPeer();
  auto client = Connect();
  WaitRegistered();
  fPeer->SetReading(false);
  ASSERT_LT(FillLink(*client), 200);
  std::atomic<bool> giveUp{false};
  std::atomic<int> asked{0};
  auto sent = std::async(std::launch::async, [&] {
    TKivoMsg msg(kKivoSendCommand, "waits");
    return client->SendUnless(msg, [&] { return ++asked, giveUp.load(); });
  });
  // Asked again while it waits; then told to stop.
  ASSERT_TRUE(test::WaitFor([&] { return asked.load() >= 3; }));
  giveUp = true;
  ASSERT_EQ(sent.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(sent.get());
  EXPECT_FALSE(fLog.Contains("\"waits\""));
  fPeer->SetReading(true);
}

// The send lines of frames a dropped link never wrote are in the log: one warning
// gives their number and kinds, and the client counts them. With the frames the
// kernel got, they make up all that was sent.
TEST_F(KivoClientTest, FramesThrownAwayAtADropAreWarnedOfAndCounted) {
  StartPeer();
  auto client = Connect();
  WaitRegistered();
  fPeer->SetReading(false);
  const int commands = FillLink(*client);
  ASSERT_LT(commands, 200);
  TKivoMsg done(kKivoScriptDone);
  done.PutInteger(7);
  done.PutInteger(1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->SendReserved(done));
  client->SetSendTimeout(300);
  const std::string head = fPrefix + "связь разорвана: отправленные сообщения не переданы и отброшены: ";
  ASSERT_TRUE(fLog.Wait(head));
  std::string line;
  for (const std::string& l : fLog.Lines())
    if (l.find(head) != std::string::npos) line = l;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(: (\d+) \(kivomsg#0644 x(\d+), kivomsg#064a x3\); всего отброшено: (\d+)$)")))
      << line;
  const int thrown = std::stoi(m[2]);
  EXPECT_EQ(std::stoi(m[1]), thrown + 3);
  EXPECT_EQ(std::stoul(m[3]), client->DiscardedFrames());
  EXPECT_EQ(client->DiscardedFrames(), static_cast<uint64_t>(thrown + 3));
  // The kernel reads again: what reached it of the old connection comes before the
  // registration on the new one.
  fPeer->SetReading(true);
  ASSERT_TRUE(fPeer->WaitFrame(kKivoRegisterQuery, 1, kWait));
  int received = 0, reports = 0;
  for (const TPeerFrame& f : fPeer->Frames()) {
    received += f.fCode == kKivoSendCommand;
    reports += f.fCode == kKivoScriptDone;
  }
  EXPECT_EQ(received + thrown, commands);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(fLog.Count(head), 1u);
}

// Disconnect (reinit, the end of the program) does not wait for a kernel that reads
// nothing: it throws the queue away, but warns and counts as a drop does and names the
// numbered scripts whose end report was among it.
TEST_F(KivoClientTest, DisconnectWarnsOfWhatItThrowsAwayAndNamesTheLostScriptDone) {
  TLinkCounters counters;
  StartPeer();
  auto client = Connect(true, {}, &counters);
  WaitRegistered();
  fPeer->SetReading(false);
  ASSERT_LT(FillLink(*client), 200);
  for (int32_t id : {7, 8}) {
    TKivoMsg done(kKivoScriptDone);
    done.PutInteger(id);
    done.PutInteger(id - 6);
    ASSERT_TRUE(client->SendReserved(done));
  }
  client->Disconnect();
  const std::string head = fPrefix + "связь разорвана: отправленные сообщения не переданы и отброшены: ";
  ASSERT_TRUE(fLog.Contains(head));
  EXPECT_TRUE(fLog.Contains("kivomsg#064a x2); всего отброшено: "));
  EXPECT_TRUE(fLog.Contains(fPrefix + "Ядро не получит отчёты о завершении сценариев: "
                                      "7 (статус 1), 8 (статус 2)"));
  EXPECT_GE(client->DiscardedFrames(), 3u);
  EXPECT_EQ(counters.fDiscardedFrames.Get(), client->DiscardedFrames());
  EXPECT_EQ(counters.fDrops.Get(), 0u);
  EXPECT_FALSE(fLog.Contains(fPrefix + "disconnected"));
}

TEST_F(KivoClientTest, QuietConnectionGetsNopQueryAfterTheSilence) {
  constexpr auto kSilence = 300ms;
  SetKivoLivenessTiming(100, static_cast<uint32_t>(kSilence.count()));
  StartPeer();
  auto client = Connect();
  WaitRegistered();
  auto query = fPeer->WaitFrame(kKivoRegisterQuery, 0, kWait);
  auto first = fPeer->WaitFrame(kKivoNopQuery, 0, kWait);
  auto second = fPeer->WaitFrame(kKivoNopQuery, 1, kWait);
  SetKivoLivenessTiming(5000, 7500);
  ASSERT_TRUE(query && first && second);
  // Clock granularity on both sides: allow a few milliseconds.
  EXPECT_GE(first->fTime - query->fTime, kSilence - 10ms);
  EXPECT_GE(second->fTime - first->fTime, kSilence - 10ms);
  // The client's own line for the frame: code 0x0001 and no payload, so nothing follows.
  const std::regex nopSent(R"(send: kivomsg\$[0-9a-f]+ 0x0001/0 )");
  EXPECT_TRUE(test::WaitFor([&] {
    for (const std::string& line : fLog.Lines())
      if (line.starts_with(fPrefix) && std::regex_match(line.substr(fPrefix.size()), nopSent))
        return true;
    return false;
  }));
}

TEST_F(KivoClientTest, PeerClosingMidFrameOrAnnouncingTooMuchLeadsToAReconnect) {
  StartPeer();
  auto client = Connect();
  WaitRegistered();
  // Handled before the link drops: queued messages of a lost link are not handled.
  ASSERT_TRUE(fReceived.Wait(1));
  // Half a frame, then the connection closes.
  fPeer->SendRaw(EncodeFrame(kKivoXmlNotice, std::string(100, 'q')).substr(0, 50));
  fPeer->DropConnection();
  ASSERT_TRUE(fPeer->WaitConnections(2, kWait));
  ASSERT_TRUE(fPeer->WaitFrame(kKivoRegisterQuery, 1, kWait));
  // The second reply must be through before the bad header, or it is lost with the link.
  ASSERT_TRUE(fReceived.Wait(2));
  // A header announcing more than the library accepts: dropped, reconnected.
  fPeer->SendRaw(WordBytes(kKivoXmlNotice) + IntegerBytes(0x7FFFFFFF));
  ASSERT_TRUE(fPeer->WaitConnections(3, kWait));
  ASSERT_TRUE(fPeer->WaitFrame(kKivoRegisterQuery, 2, kWait));
  // Nothing but the three registrations reached the handler.
  ASSERT_TRUE(fReceived.Wait(3));
  EXPECT_EQ(fReceived.Codes(),
            (std::vector<uint16_t>{kKivoRegisterReply, kKivoRegisterReply, kKivoRegisterReply}));
}

TEST_F(KivoClientTest, ClientListAndVisitor) {
  StartPeer();
  auto client = Connect();
  WaitRegistered();
  int all = 0, kernels = 0, others = 0;
  ForEachClient([&](IKivoMsgSender&) { return ++all, true; });
  ForEachClient([&](IKivoMsgSender& AClient) {
    EXPECT_EQ(AClient.GetName(), "!kernel!");
    EXPECT_NE(AClient.ToString().find("127.0.0.1"), std::string::npos);
    return ++kernels, true;
  }, 11);
  ForEachClient([&](IKivoMsgSender&) { return ++others, true; }, 7);
  EXPECT_EQ(all, 1);
  EXPECT_EQ(kernels, 1);
  EXPECT_EQ(others, 0);
  client.reset();
  all = 0;
  ForEachClient([&](IKivoMsgSender&) { return ++all, true; });
  EXPECT_EQ(all, 0);
}

TEST_F(KivoClientTest, KernelClientUsesTheHandlerFactoryItIsGiven) {
  StartPeer();
  TKivoMsg msg(kKivoGetStateByCustNum, "<query/>");
  EXPECT_FALSE(SendToKernel(msg));
  RecreateKernelClient("127.0.0.1", fPeer->Port(), fReceived.Factory());
  ASSERT_TRUE(fPeer->WaitFrame(kKivoRegisterQuery, 0, kWait));
  ASSERT_TRUE(fLog.Wait("msghandler="));
  fPeer->SendFrame(kKivoXmlNotice, "reply");
  ASSERT_TRUE(fReceived.Wait(2));
  EXPECT_TRUE(SendToKernel(msg));
  auto sent = fPeer->WaitFrame(kKivoGetStateByCustNum, 0, kWait);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->fPayload, "<query/>");
  // Recreating with no host leaves the application without a kernel client.
  RecreateKernelClient("", 0, fReceived.Factory());
  EXPECT_FALSE(SendToKernel(msg));
}

TEST(KivoVersionTest, OldLibraryStopsStartUpUnlessSkipped) {
  const char* plain[] = {"ss"};
  SetCommandLine(1, plain);
  EXPECT_NO_THROW(KivoCheckVersion());
  EXPECT_NO_THROW(KivoCheckVersion(0x3000001));
  try {
    KivoCheckVersion(0x3000000);
    FAIL() << "no error";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "kivo64.dll Version: 0x3000000. Required: 0x3000001");
  }
  const char* skip[] = {"ss", "/KIVOSKIPVER"};
  SetCommandLine(2, skip);
  EXPECT_NO_THROW(KivoCheckVersion(0x3000000));
  SetCommandLine(1, plain);
}

}  // namespace
}  // namespace ostrel
