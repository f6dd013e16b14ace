// Receiving: event 102 and PickMsg's buffer-size protocol, frames cut from the stream
// however it is segmented, and streams the library must drop.
#include <condition_variable>
#include <mutex>

#include "kivo/kivo.h"
#include "tests/kivo/allocation_probe.h"
#include "tests/kivo/kivo_fixture.h"

namespace ostrel::kivo_test {
namespace {

constexpr std::int32_t kConnected = KIVO_EVENT_CONNECTED;
constexpr std::int32_t kDisconnected = KIVO_EVENT_DISCONNECTED;
constexpr std::int32_t kReceived = KIVO_EVENT_RECEIVED;

using KivoReceive = KivoTest;

// One PickMsg with a buffer large enough for any frame of these tests.
std::string PickOne(std::uintptr_t AHandle) {
  // 64 KiB holds every frame this helper is used for.
  std::vector<char> buffer(1 << 16);
  std::int32_t length = static_cast<std::int32_t>(buffer.size());
  std::int32_t result = PickMsg(AHandle, buffer.data(), &length);
  // A zero or negative result turns into a marker that can never equal a real frame.
  return result > 0 ? std::string(buffer.data(), static_cast<std::size_t>(result)) : "<nothing>";
}

TEST_F(KivoReceive, PickMsgReportsTheSizeItNeedsAndThenNothingMore) {
  // Draining off: the recorder only logs 102, leaving each frame for the test to pick.
  Log().Reset(false);
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  // 6 header bytes plus 100 payload bytes give the 106 expected below.
  std::string frame = MakeFrame(36, std::string(100, 'p'));
  peer->Write(frame);
  ASSERT_TRUE(Log().WaitForCodes(handle, {kConnected, kReceived}));

  std::vector<char> buffer(200);
  // A buffer too small gets 0, the frame stays queued, and length is set to the 106 needed. A null
  // buffer with length 0 is treated the same way.
  std::int32_t length = 10;
  EXPECT_EQ(PickMsg(handle, buffer.data(), &length), 0);
  EXPECT_EQ(length, 106);
  length = 0;
  EXPECT_EQ(PickMsg(handle, nullptr, &length), 0);
  EXPECT_EQ(length, 106);
  EXPECT_EQ(PickMsg(handle, buffer.data(), nullptr), KIVO_ERROR_ARGUMENT);
  length = 106;
  ASSERT_EQ(PickMsg(handle, buffer.data(), &length), 106);
  EXPECT_EQ(length, 106);
  EXPECT_EQ(std::string(buffer.data(), 106), frame);
  length = 200;
  // When nothing is queued, the result is 0 and length is also 0. A length of 0 is how an empty
  // queue differs from a buffer that is too small.
  EXPECT_EQ(PickMsg(handle, buffer.data(), &length), 0);
  EXPECT_EQ(length, 0);
}

TEST_F(KivoReceive, A102IsRaisedAgainOnlyAfterAPickFoundNothing) {
  Log().Reset(false);
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  std::string a = MakeFrame(1, "a"), b = MakeFrame(2, "bb"), c = MakeFrame(3, "ccc");
  std::string d = MakeFrame(4, "d");

  // One write: the three frames are waiting together when the 102 comes.
  peer->Write(a + b + c);
  ASSERT_TRUE(Log().WaitForCodes(handle, {kConnected, kReceived}));
  EXPECT_EQ(PickOne(handle), a);
  EXPECT_EQ(PickOne(handle), b);
  EXPECT_EQ(PickOne(handle), c);
  // The three picks that found frames raised no further 102.
  EXPECT_EQ(Log().Count(handle, kReceived), 1u);

  // This pick finds nothing, which arms the next 102.
  EXPECT_EQ(PickOne(handle), "<nothing>");
  peer->Write(d);
  ASSERT_TRUE(Log().WaitForCodes(handle, {kConnected, kReceived, kReceived}));
  EXPECT_EQ(PickOne(handle), d);
}

TEST_F(KivoReceive, ALaggingReceiverGetsEveryFrameInOrder) {
  // 40 MiB in 64 KiB frames, picked only once 8 MiB have been sent: the library stops
  // reading while it holds 16 MiB and must start again as frames are picked.
  constexpr int kFrames = 640;
  constexpr int kSentBeforePicking = 128;
  Log().Reset(false);
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  // Frame i has code i and i as its payload byte, so a frame picked out of order fails the
  // comparison.
  auto frameOf = [](int AIndex) {
    return MakeFrame(static_cast<std::uint16_t>(AIndex),
                     std::string(65536, static_cast<char>(AIndex)));
  };
  std::mutex mutex;
  std::condition_variable progress;
  int written = 0;
  std::thread writer([&] {
    // The loop also ends when Write fails, once the connection is gone.
    for (int i = 0; i < kFrames && peer->Write(frameOf(i)); ++i) {
      std::lock_guard lock(mutex);
      ++written;
      progress.notify_all();
    }
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(progress.wait_for(lock, kPatience, [&] { return written >= kSentBeforePicking; }));
  }
  // The buffer holds exactly one frame: 65536 payload bytes plus the 6-byte header.
  std::vector<char> buffer(65536 + 6);
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  int picked = 0;
  while (picked < kFrames && std::chrono::steady_clock::now() < deadline) {
    std::int32_t length = static_cast<std::int32_t>(buffer.size());
    std::int32_t result = PickMsg(handle, buffer.data(), &length);
    // Zero means nothing is queued yet while the library catches up, so the loop retries until the
    // deadline.
    if (result <= 0) {
      std::this_thread::yield();
      continue;
    }
    if (std::string(buffer.data(), static_cast<std::size_t>(result)) != frameOf(picked)) {
      ADD_FAILURE() << "frame " << picked << " differs";
      break;
    }
    ++picked;
  }
  // StopClient closes the connection, so a Write blocked on a link that no longer reads fails.
  // Without it, join could hang.
  if (picked < kFrames) StopClient(handle);  // frees the writer
  writer.join();
  EXPECT_EQ(picked, kFrames);
}

struct TStreamCase {
  const char* fName;
  std::vector<std::string> fFrames;
  std::size_t fChunk;  // bytes per write; 0 = everything in one write
};

std::string Joined(const std::vector<std::string>& AFrames) {
  std::string all;
  for (const std::string& frame : AFrames) all += frame;
  return all;
}

TEST_F(KivoReceive, FramesArriveWholeAndInOrderHoweverTheStreamIsCut) {
  // The payload is not uniform and includes zero bytes.
  std::string big(100000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // With 4-byte writes, the 13-byte first frame and the 9-byte second give pieces [0,4) through
  // [20,22). The second header, at 13..18, is split between writes [12,16) and [16,20).
  const std::vector<TStreamCase> cases = {
      {"three frames in one segment",
       {MakeFrame(1536, "first"), MakeFrame(1577, std::string(300, 's')), MakeFrame(36, "<x/>")},
       0},
      {"one frame split into single bytes", {MakeFrame(36, std::string(40, 'q'))}, 1},
      {"frames split across their headers", {MakeFrame(5, "abcdefg"), MakeFrame(6, "hij")}, 4},
      {"empty payloads", {MakeFrame(1, ""), MakeFrame(2, ""), MakeFrame(3, "")}, 0},
      {"a 100000-byte payload", {MakeFrame(36, big)}, 0},
      {"a 100000-byte payload in pieces", {MakeFrame(36, big)}, 1000},
  };
  // One listener serves every case, and each case connects a link of its own.
  TestServer server;
  for (const TStreamCase& c : cases) {
    SCOPED_TRACE(c.fName);
    Log().Reset(true);
    std::unique_ptr<TestPeer> peer;
    std::uintptr_t handle = Connect(server, peer);
    std::string stream = Joined(c.fFrames);
    // A chunk of 0 means the whole stream goes in one write.
    std::size_t chunk = c.fChunk ? c.fChunk : stream.size();
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      peer->Write(std::string_view(stream).substr(at, chunk));
    ASSERT_TRUE(Log().WaitForFrames(handle, c.fFrames.size()));
    EXPECT_EQ(Log().Frames(handle), c.fFrames);
    // Stopping keeps this link from reconnecting to the same server, where the next case's Accept
    // could take its connection.
    EXPECT_EQ(StopClient(handle), 1);
  }
}

// Draining is on, so the recorder first picks into 64000 bytes, which is too small for 100006. It
// then retries with the size PickMsg reported, and that is the only request logged.
TEST_F(KivoReceive, ALargeFrameIsPickedAgainIntoTheBufferItAskedFor) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  std::string frame = MakeFrame(36, std::string(100000, 'L'));
  peer->Write(frame);
  ASSERT_TRUE(Log().WaitForFrames(handle, 1));
  EXPECT_EQ(Log().Requests(), (std::vector<std::int32_t>{100006}));
  EXPECT_EQ(Log().Frames(handle).at(0), frame);
}

TEST_F(KivoReceive, AnOversizedHeaderDropsTheLinkWithoutAllocatingForIt) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  std::string good = MakeFrame(7, "before");
  // The code bytes come from a valid header. The length bytes, little-endian, announce 0x04000001
  // = 67108865 payload bytes, one more than 1 << 26.
  std::string bad = MakeFrame(7, "").substr(0, 2) + std::string("\x01\x00\x00\x04", 4);
  // Only allocations made after the write can count toward the check.
  ResetLargestAllocation();
  peer->Write(good + bad + "trailing");
  // The peer keeps its end open: the library itself ends the link.
  ASSERT_TRUE(Log().WaitForCodes(handle, {kConnected, kReceived, kDisconnected}));
  EXPECT_LT(LargestAllocation(), std::size_t{1} << 26);
  // The frame before the bad header is delivered. Nothing from the bad header or the "trailing"
  // bytes is.
  EXPECT_EQ(Log().Frames(handle), (std::vector<std::string>{good}));
  EXPECT_TRUE(peer->WaitClosed());

  // After the drop, the link reconnects to the same listener as it does after any loss.
  auto again = server.Accept();
  ASSERT_TRUE(again);
  EXPECT_TRUE(Log().WaitForCodes(handle, {kConnected, kReceived, kDisconnected, kConnected}));
}

TEST_F(KivoReceive, APeerClosingMidFrameIsALossAndNothingIsDelivered) {
  std::string frame = MakeFrame(36, "0123456789");
  std::vector<std::string> prefixes;
  // The prefixes run from 0 to 5 bytes, all inside the 6-byte header. The 0-byte prefix is a plain
  // close.
  for (std::size_t size = 0; size <= 5; ++size) prefixes.push_back(frame.substr(0, size));
  prefixes.push_back(frame.substr(0, 10));  // header and 4 of 10 payload bytes

  // Every case on a link of its own, so that their reconnections overlap.
  struct TLink {
    TestServer fServer;
    std::unique_ptr<TestPeer> fPeer;
    std::uintptr_t fHandle = 0;
  };
  // The vector is sized once and never grows, so no TLink has to be moved.
  std::vector<TLink> links(prefixes.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    links[i].fHandle = Connect(links[i].fServer, links[i].fPeer);
    links[i].fPeer->Write(prefixes[i]);
    links[i].fPeer->Close();
  }
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(prefixes[i].size());
    TLink& link = links[i];
    // The listener's backlog completes the reconnection before it is accepted.
    ASSERT_TRUE(Log().WaitForCodes(link.fHandle, {kConnected, kDisconnected, kConnected}));
    link.fPeer = link.fServer.Accept();
    ASSERT_TRUE(link.fPeer);
    // The new connection starts clean: a whole frame comes through intact.
    link.fPeer->Write(frame);
    ASSERT_TRUE(Log().WaitForFrames(link.fHandle, 1));
    // Exactly one frame arrives, so nothing left from the cut-off prefix was joined onto the new
    // stream.
    EXPECT_EQ(Log().Frames(link.fHandle), (std::vector<std::string>{frame}));
  }
}

}  // namespace
}  // namespace ostrel::kivo_test
