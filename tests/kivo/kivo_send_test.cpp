// Sending: malformed frames are refused, frames sent from many threads at once reach
// the peer whole and in each thread's order, and a peer that stops reading neither
// blocks a try nor holds senders beyond the send time-out.
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "kivo/kivo.h"
#include "tests/kivo/kivo_fixture.h"
#include "tests/support/process_test_util.h"

namespace ostrel::kivo_test {
namespace {

using KivoSend = KivoTest;

TEST_F(KivoSend, MalformedFramesAreRefusedAndNeverReachTheStream) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  std::string frame = MakeFrame(5, "abcd");
  std::string longer = frame;
  longer[2] = 3;  // announces 3 payload bytes, carries 4
  std::string shorter = frame;
  shorter[2] = 5;  // announces 5, carries 4

  for (std::int32_t size = 0; size <= 5; ++size)
    EXPECT_EQ(SendMsg(handle, frame.data(), size), KIVO_ERROR_ARGUMENT) << size;
  EXPECT_EQ(SendMsg(handle, longer.data(), 10), KIVO_ERROR_ARGUMENT);
  EXPECT_EQ(SendMsg(handle, shorter.data(), 10), KIVO_ERROR_ARGUMENT);
  EXPECT_EQ(SendMsg(handle, nullptr, 10), KIVO_ERROR_ARGUMENT);
  EXPECT_EQ(SendMsg(handle, frame.data(), -1), KIVO_ERROR_ARGUMENT);

  EXPECT_EQ(SendMsg(handle, frame.data(), 10), 10);
  EXPECT_EQ(peer->Read(10), frame);
}

// Payload: sender number, sequence number, then filler of varying length.
std::string SenderPayload(std::uint8_t ASender, std::uint32_t ASequence) {
  std::string payload(5 + ASequence % 97, static_cast<char>('a' + ASender));
  payload[0] = static_cast<char>(ASender);
  std::memcpy(payload.data() + 1, &ASequence, sizeof(ASequence));
  return payload;
}

TEST_F(KivoSend, FramesFromManyThreadsArriveWholeAndInOrderPerThread) {
  constexpr int kSenders = 4;
  constexpr std::uint32_t kFramesEach = 500;
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);

  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (std::uint32_t sequence = 0; sequence < kFramesEach; ++sequence) {
        std::string frame = MakeFrame(1589, SenderPayload(static_cast<std::uint8_t>(sender), sequence));
        if (SendMsg(handle, frame.data(), static_cast<std::int32_t>(frame.size())) !=
            static_cast<std::int32_t>(frame.size()))
          ++refused;
      }
    });
  }

  std::map<int, std::uint32_t> next;
  auto receiveAll = [&] {
    for (std::uint32_t received = 0; received < kSenders * kFramesEach; ++received) {
      std::optional<std::string> header = peer->Read(6);
      ASSERT_TRUE(header);
      std::uint32_t length = 0;
      std::memcpy(&length, header->data() + 2, sizeof(length));
      ASSERT_LT(length, 200u);
      std::optional<std::string> payload = peer->Read(length);
      ASSERT_TRUE(payload);
      int sender = (*payload)[0];
      std::uint32_t sequence = 0;
      std::memcpy(&sequence, payload->data() + 1, sizeof(sequence));
      ASSERT_EQ(sequence, next[sender]) << "sender " << sender;
      ASSERT_EQ(*payload, SenderPayload(static_cast<std::uint8_t>(sender), sequence));
      ++next[sender];
    }
  };
  receiveAll();  // stops at the first fault; the senders are joined either way
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(refused.load(), 0);
}

}  // namespace
}  // namespace ostrel::kivo_test

namespace ostrel::kivo_test {
namespace {

// Sends 1 MiB frames until one is refused; the peer reads nothing meanwhile.
std::int32_t FillUntilRefused(std::uintptr_t AHandle, bool ATry) {
  const std::string frame = MakeFrame(1604, std::string(1 << 20, 'x'));
  for (int i = 0; i < 200; ++i) {
    const std::int32_t r = ATry ? TrySendMsg(AHandle, frame.data(), static_cast<std::int32_t>(frame.size()))
                                : SendMsg(AHandle, frame.data(), static_cast<std::int32_t>(frame.size()));
    if (r <= 0) return r;
  }
  return 0;
}

TEST_F(KivoSend, TrySendRefusesAFullQueueAtOnceAndTheLinkStaysUp) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  EXPECT_EQ(FillUntilRefused(handle, true), KIVO_ERROR_FULL);
  EXPECT_EQ(Log().Count(handle, KIVO_EVENT_DISCONNECTED), 0u);
  // The peer reads again: the queue drains and a try succeeds.
  std::string frame = MakeFrame(1, "");
  EXPECT_TRUE(test::WaitFor([&] {
    peer->Read(1 << 16, std::chrono::milliseconds(50));
    return TrySendMsg(handle, frame.data(), 6) == 6;
  }));
}

TEST_F(KivoSend, PeerThatReadsNothingForTheTimeOutIsDroppedAndSendersReturn) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  ASSERT_EQ(SetSendTimeout(handle, 300), 0);
  EXPECT_EQ(SetSendTimeout(handle, -1), KIVO_ERROR_ARGUMENT);
  // A waiting sender gives up after the time-out, or finds the link dropped.
  const std::int32_t r = FillUntilRefused(handle, false);
  EXPECT_TRUE(r == KIVO_ERROR_FULL || r == KIVO_ERROR_OFFLINE) << r;
  EXPECT_TRUE(Log().WaitForCodes(handle, {KIVO_EVENT_CONNECTED, KIVO_EVENT_STALLED,
                                          KIVO_EVENT_DISCONNECTED}));
  // The usual reconnection follows.
  auto next = server.Accept();
  ASSERT_TRUE(next);
  EXPECT_TRUE(Log().WaitForCodes(handle, {KIVO_EVENT_CONNECTED, KIVO_EVENT_STALLED,
                                          KIVO_EVENT_DISCONNECTED, KIVO_EVENT_CONNECTED}));
}

TEST_F(KivoSend, WithoutTimeOutAWaitingSenderIsReleasedByStopClient) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  std::atomic<std::int32_t> result{1};
  std::thread sender([&] { result = FillUntilRefused(handle, false); });
  // Once the sender waits for room, a stop releases it.
  const std::string probe = MakeFrame(1, "");
  EXPECT_TRUE(test::WaitFor([&] { return TrySendMsg(handle, probe.data(), 6) == KIVO_ERROR_FULL; }));
  EXPECT_EQ(StopClient(handle), 1);
  sender.join();
  EXPECT_LE(result.load(), 0);
  EXPECT_EQ(Log().Count(handle, KIVO_EVENT_STALLED), 0u);
}

// A full queue: a wait of its own ends even without a send time-out, and the reserve
// past the limit takes small frames with the flag, up to its size, and nothing else.
TEST_F(KivoSend, FullQueueGivesSmallReportsTheReserveAndBoundedWaitsEnd) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  const std::string big = MakeFrame(1604, std::string(1 << 20, 'x'));
  const std::string report = MakeFrame(1610, std::string(8, '\0'));
  // Full for good: the writer keeps handing frames to the socket until the system's
  // buffers are full too, so the queue is filled again until a pass takes nothing.
  ASSERT_TRUE(test::WaitFor([&] {
    int taken = 0;
    while (TrySendMsg(handle, big.data(), static_cast<std::int32_t>(big.size())) > 0) ++taken;
    return taken == 0;
  }));
  const std::string tooLarge = MakeFrame(1610, std::string(KIVO_RESERVE_FRAME, '\0'));
  const auto send = [&](const std::string& AFrame, std::int32_t AWaitMs, std::int32_t AFlags) {
    return SendMsgEx(handle, AFrame.data(), static_cast<std::int32_t>(AFrame.size()), AWaitMs,
                     AFlags);
  };
  EXPECT_EQ(send(big, 100, 0), KIVO_ERROR_FULL);
  EXPECT_EQ(send(report, 0, 0), KIVO_ERROR_FULL);
  EXPECT_EQ(send(tooLarge, 0, KIVO_SEND_RESERVE), KIVO_ERROR_FULL);
  EXPECT_EQ(send(big, 0, KIVO_SEND_RESERVE), KIVO_ERROR_FULL);
  int reserved = 0;
  while (reserved <= KIVO_SEND_RESERVE_SIZE && send(report, 0, KIVO_SEND_RESERVE) > 0) ++reserved;
  EXPECT_GT(reserved, 0);
  EXPECT_LE(reserved * report.size(), std::size_t{KIVO_SEND_RESERVE_SIZE});
  EXPECT_GT((reserved + 1) * report.size(), std::size_t{KIVO_SEND_RESERVE_SIZE});
  EXPECT_EQ(Log().Count(handle, KIVO_EVENT_DISCONNECTED), 0u);
}

// Whole frames the peer reads until the link closes.
std::uint32_t WholeFramesUntilClosed(TestPeer& APeer) {
  std::uint32_t whole = 0;
  while (auto header = APeer.Read(6)) {
    const std::uint32_t length = static_cast<unsigned char>((*header)[2]) |
                                 static_cast<unsigned char>((*header)[3]) << 8 |
                                 static_cast<unsigned char>((*header)[4]) << 16 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>((*header)[5])) << 24;
    if (!APeer.Read(length)) break;
    ++whole;
  }
  return whole;
}

// A link whose peer reads nothing, filled with 1 MiB frames (code 1604) and then three
// reports (1610) in the reserve, which the link keeps whole when it throws them away.
struct TStalledLink {
  std::uintptr_t fHandle = 0;
  int fBigSent = 0;
  std::vector<std::string> fReports;
};

TStalledLink FillStalledLink(std::uintptr_t AHandle) {
  TStalledLink link;
  link.fHandle = AHandle;
  EXPECT_EQ(KeepDiscarded(AHandle, 1610), 0);
  const std::string big = MakeFrame(1604, std::string(1 << 20, 'x'));
  while (link.fBigSent < 200 &&
         TrySendMsg(AHandle, big.data(), static_cast<std::int32_t>(big.size())) > 0)
    ++link.fBigSent;
  EXPECT_LT(link.fBigSent, 200);
  for (char c : {'a', 'b', 'c'}) {
    link.fReports.push_back(MakeFrame(1610, std::string(8, c)));
    EXPECT_GT(SendMsgEx(AHandle, link.fReports.back().data(), 14, 0, KIVO_SEND_RESERVE), 0);
  }
  return link;
}

// The record of what was thrown away: by kind, the kept reports whole and in order, and
// with the frames the peer got whole (until the close) exactly what was sent.
void ExpectRecorded(const TStalledLink& ALink, TestPeer& APeer) {
  std::uint16_t codes[4] = {};
  std::uint32_t counts[4] = {};
  ASSERT_EQ(TakeDiscarded(ALink.fHandle, codes, counts, 4), 2);
  EXPECT_EQ(codes[0], 1604);
  EXPECT_EQ(codes[1], 1610);
  EXPECT_EQ(counts[1], 3u);
  EXPECT_GE(counts[0], 1u);
  char small[4];
  std::int32_t length = sizeof small;
  EXPECT_EQ(TakeDiscardedFrame(ALink.fHandle, small, &length), 0);
  EXPECT_EQ(length, 14);
  for (const std::string& report : ALink.fReports) {
    std::string frame(64, '\0');
    length = 64;
    ASSERT_EQ(TakeDiscardedFrame(ALink.fHandle, frame.data(), &length), 14);
    EXPECT_EQ(frame.substr(0, 14), report);
  }
  length = 64;
  EXPECT_EQ(TakeDiscardedFrame(ALink.fHandle, small, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(WholeFramesUntilClosed(APeer) + counts[0], static_cast<std::uint32_t>(ALink.fBigSent));
  // Taken once.
  EXPECT_EQ(TakeDiscarded(ALink.fHandle, codes, counts, 4), 0);
}

// Frames queued but never written when a stalled link is dropped are recorded by kind.
TEST_F(KivoSend, DropRecordsTheFramesItThrowsAwayByKind) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  const TStalledLink link = FillStalledLink(Connect(server, peer));
  std::uint16_t codes[4] = {};
  std::uint32_t counts[4] = {};
  EXPECT_EQ(TakeDiscarded(link.fHandle, codes, counts, 4), 0);
  ASSERT_EQ(SetSendTimeout(link.fHandle, 300), 0);
  // The reconnection may follow at once.
  ASSERT_TRUE(test::WaitFor([&] { return Log().Count(link.fHandle, KIVO_EVENT_DISCONNECTED) > 0; }));
  EXPECT_EQ(Log().Count(link.fHandle, KIVO_EVENT_STALLED), 1u);
  ExpectRecorded(link, *peer);
}

// Closing does not wait for a peer that reads nothing, and records what it throws away
// as a drop does; the handle stays for the record until StopClient.
TEST_F(KivoSend, CloseRecordsWhatItThrowsAwayAsADropDoes) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  const TStalledLink link = FillStalledLink(Connect(server, peer));
  ASSERT_EQ(CloseClient(link.fHandle), 1);
  EXPECT_EQ(TrySendMsg(link.fHandle, link.fReports[0].data(), 14), KIVO_ERROR_OFFLINE);
  ExpectRecorded(link, *peer);
  EXPECT_EQ(Log().Count(link.fHandle, KIVO_EVENT_DISCONNECTED), 0u);
  EXPECT_EQ(StopClient(link.fHandle), 1);
  EXPECT_EQ(CloseClient(link.fHandle), KIVO_ERROR_HANDLE);
}

}  // namespace
}  // namespace ostrel::kivo_test
