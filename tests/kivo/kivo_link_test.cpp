// Link life: version, arguments, connect (100), loss (101), reconnection, link
// information, stopping, and the single notification thread.
#include <set>

#include "kivo/kivo.h"
#include "tests/kivo/kivo_fixture.h"

namespace ostrel::kivo_test {
namespace {

constexpr std::int32_t kConnected = KIVO_EVENT_CONNECTED;
constexpr std::int32_t kDisconnected = KIVO_EVENT_DISCONNECTED;

// Registering the recorder and clearing the callback both return 1. Clearing it again matters
// because a plain TEST has no fixture TearDown to undo it.
TEST(KivoApi, ReportsVersionAndAcceptsTheCallback) {
  EXPECT_EQ(GetDLLVersion(), 0x03000100);
  EXPECT_EQ(SetNotificationFunction(&EventLog::Notify), 1);
  EXPECT_EQ(SetNotificationFunction(nullptr), 1);
}

TEST(KivoApi, StartClientRefusesMissingHostAndBadPort) {
  struct TCase {
    const char* fHost;
    std::int32_t fPort;
  };
  // The cases are a null host, an empty host, port 0, a negative port and 65536, one past the
  // 16-bit port range. Each must yield handle 0.
  for (TCase c : {TCase{nullptr, 1000}, TCase{"", 1000}, TCase{"127.0.0.1", 0},
                  TCase{"127.0.0.1", -5}, TCase{"127.0.0.1", 65536}}) {
    EXPECT_EQ(StartClient(c.fHost, c.fPort, 64000), 0u) << (c.fHost ? c.fHost : "null") << ":"
                                                        << c.fPort;
  }
  // No fixture shuts the library down in a plain TEST, so this one does it itself and expects 1.
  EXPECT_EQ(ExitDLL(), 1);
}

TEST(KivoApi, CallsOnAnUnknownHandleFail) {
  char buffer[16] = {};
  std::int32_t length = sizeof(buffer);
  // The first byte tells GetLinkInfo how large the buffer is.
  unsigned char info[KIVO_LINK_INFO_SIZE] = {KIVO_LINK_INFO_SIZE};
  std::string frame = MakeFrame(1, "");
  // The frame and buffers are well formed, so only the handle can cause each refusal.
  EXPECT_EQ(PickMsg(777, buffer, &length), KIVO_ERROR_HANDLE);
  EXPECT_EQ(SendMsg(777, frame.data(), static_cast<std::int32_t>(frame.size())),
            KIVO_ERROR_HANDLE);
  EXPECT_EQ(GetLinkInfo(777, info), KIVO_ERROR_HANDLE);
  EXPECT_EQ(StopClient(777), KIVO_ERROR_HANDLE);
}

using KivoLink = KivoTest;

TEST_F(KivoLink, ConnectRaises100AndLinkInfoNamesThePeer) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);

  unsigned char info[KIVO_LINK_INFO_SIZE] = {KIVO_LINK_INFO_SIZE};
  // Bytes past the size byte start as 0xEE, so any byte GetLinkInfo leaves unwritten fails a
  // check, including the zeros expected at 10..13.
  std::fill(info + 4, info + sizeof(info), 0xEE);
  ASSERT_EQ(GetLinkInfo(handle, info), 0);
  EXPECT_EQ(std::vector<int>(info + 4, info + 8), (std::vector<int>{127, 0, 0, 1}));
  // The port is little-endian: port 0x1234 is stored as 0x34 then 0x12.
  EXPECT_EQ(info[8] | info[9] << 8, server.Port());
  EXPECT_EQ(std::vector<int>(info + 10, info + 14), (std::vector<int>{0, 0, 0, 0}));

  // A size byte one short of KIVO_LINK_INFO_SIZE is refused, as is a null buffer.
  unsigned char small[KIVO_LINK_INFO_SIZE] = {KIVO_LINK_INFO_SIZE - 1};
  EXPECT_EQ(GetLinkInfo(handle, small), KIVO_ERROR_ARGUMENT);
  EXPECT_EQ(GetLinkInfo(handle, nullptr), KIVO_ERROR_ARGUMENT);
}

TEST_F(KivoLink, NoEventsAndNoSendingWhileNothingListens) {
  // StartClient hands out a handle even though nothing accepts. The link stays offline, sends
  // return zero or less, and failed attempts raise no event at all.
  std::uintptr_t handle = StartClient("127.0.0.1", UnusedPort(), 64000);
  ASSERT_NE(handle, 0u);
  unsigned char info[KIVO_LINK_INFO_SIZE] = {KIVO_LINK_INFO_SIZE};
  std::string frame = MakeFrame(5, "abc");
  EXPECT_EQ(GetLinkInfo(handle, info), KIVO_ERROR_OFFLINE);
  EXPECT_LE(SendMsg(handle, frame.data(), static_cast<std::int32_t>(frame.size())), 0);
  EXPECT_TRUE(Log().Codes(handle).empty());
}

TEST_F(KivoLink, ConnectsWhenTheServerComesUpLaterWithout101ForFailedAttempts) {
  std::uint16_t port = UnusedPort();
  // The link is started before any listener exists and keeps retrying. The expected sequence holds
  // only one 100, so earlier failures must not have raised 101.
  std::uintptr_t handle = StartClient("127.0.0.1", port, 64000);
  TestServer server(port);
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(Log().WaitForCodes(handle, {kConnected}));
}

TEST_F(KivoLink, PeerCloseRaises101ThenTheLinkReconnects) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);
  peer->Close();
  ASSERT_TRUE(Log().WaitForCodes(handle, {kConnected, kDisconnected}));
  std::string frame = MakeFrame(5, "abc");
  EXPECT_LE(SendMsg(handle, frame.data(), static_cast<std::int32_t>(frame.size())), 0);

  // The library's retry lands on the same listener. Until it is accepted and 100 is seen, sending
  // fails.
  peer = server.Accept();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(Log().WaitForCodes(handle, {kConnected, kDisconnected, kConnected}));
  EXPECT_EQ(SendMsg(handle, frame.data(), static_cast<std::int32_t>(frame.size())),
            static_cast<std::int32_t>(frame.size()));
  EXPECT_EQ(peer->Read(frame.size()), frame);
}

TEST_F(KivoLink, ReconnectsAfterTheServerStopsAndStartsOnTheSamePort) {
  auto server = std::make_unique<TestServer>();
  std::uint16_t port = server->Port();
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(*server, peer);

  // The listener goes before the peer, so retries after the loss find nothing until a new server
  // binds the same port.
  server.reset();
  peer.reset();
  ASSERT_TRUE(Log().WaitForCodes(handle, {kConnected, kDisconnected}));

  server = std::make_unique<TestServer>(port);
  peer = server->Accept();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(Log().WaitForCodes(handle, {kConnected, kDisconnected, kConnected}));
}

TEST_F(KivoLink, StopClientClosesTheLinkAndSilencesIt) {
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  std::uintptr_t handle = Connect(server, peer);

  // StopClient closes the connection and forgets the handle. After that every call, a second
  // StopClient included, returns KIVO_ERROR_HANDLE, and no 101 is raised for a stop.
  EXPECT_EQ(StopClient(handle), 1);
  EXPECT_TRUE(peer->WaitClosed());
  std::string frame = MakeFrame(5, "abc");
  std::int32_t length = 100;
  char buffer[100];
  EXPECT_EQ(SendMsg(handle, frame.data(), static_cast<std::int32_t>(frame.size())),
            KIVO_ERROR_HANDLE);
  EXPECT_EQ(PickMsg(handle, buffer, &length), KIVO_ERROR_HANDLE);
  EXPECT_EQ(StopClient(handle), KIVO_ERROR_HANDLE);
  EXPECT_EQ(Log().Codes(handle), (std::vector<std::int32_t>{kConnected}));
}

TEST_F(KivoLink, EventsOfAllLinksComeFromOneLibraryThread) {
  TestServer first, second;
  std::unique_ptr<TestPeer> firstPeer, secondPeer;
  std::uintptr_t one = Connect(first, firstPeer);
  std::uintptr_t two = Connect(second, secondPeer);
  // The frames make both links raise 102 and be drained, so received events count in the thread
  // check as well as 100 and 101.
  firstPeer->Write(MakeFrame(7, "x"));
  secondPeer->Write(MakeFrame(7, "y"));
  ASSERT_TRUE(Log().WaitForFrames(one, 1));
  ASSERT_TRUE(Log().WaitForFrames(two, 1));
  firstPeer->Close();
  ASSERT_TRUE(Log().WaitForCodes(one, {kConnected, KIVO_EVENT_RECEIVED, kDisconnected}));

  std::set<std::thread::id> threads;
  for (const TEvent& event : Log().Events()) threads.insert(event.fThread);
  EXPECT_EQ(threads.size(), 1u);
  // Every event came on the same thread, and none came on the test's own thread, Connect's waits
  // included.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(KivoLink, TheNotificationFunctionMaySendButNotShutTheLibraryDown) {
  std::string hello = MakeFrame(5, "hello");
  // The result is atomic because the hook writes it on the library thread while the test reads it
  // here.
  std::atomic<std::int32_t> exitResult{0};
  Log().Reset(true, [&](std::int32_t event, std::uintptr_t handle) {
    // Only the connect event acts; other events pass through untouched.
    if (event != kConnected) return;
    exitResult = ExitDLL();
    SendMsg(handle, hello.data(), static_cast<std::int32_t>(hello.size()));
  });
  TestServer server;
  std::unique_ptr<TestPeer> peer;
  Connect(server, peer);
  EXPECT_EQ(peer->Read(hello.size()), hello);
  EXPECT_EQ(exitResult.load(), KIVO_ERROR_THREAD);
}

}  // namespace
}  // namespace ostrel::kivo_test
