// The kernel stand-in serving several connections at once, as the soak and a standby
// server need: older connections are read on, sends go to the newest, and a hang-up
// loses nothing the other side sent.
#include "tools/kernel_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/support/wait.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A plain client socket on 127.0.0.1.
class TClient {
 public:
  explicit TClient(uint16_t APort) : fFd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(APort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fConnected = connect(fFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TClient() { close(fFd); }
  bool Connected() const { return fConnected; }
  bool Send(const std::string& ABytes) {
    return send(fFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ABytes.size());
  }
  // Everything until the peer closes (or 10 s pass).
  std::string ReadToEnd() {
    timeval timeout{10, 0};
    setsockopt(fFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fFd, chunk, sizeof chunk, 0)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
  }

 private:
  int fFd;
  bool fConnected = false;
};

size_t FramesFrom(const TKernelPeer& APeer, int32_t AConnection, uint16_t ACode) {
  size_t n = 0;
  for (const TPeerFrame& f : APeer.Frames()) n += f.fConnection == AConnection && f.fCode == ACode;
  return n;
}

TEST(KernelPeerTest, ConcurrentPeerReadsOlderConnectionsAndSendsToTheNewest) {
  TKernelPeer::TOptions options;
  options.fRegisterKind = -1;
  options.fConcurrent = true;
  TKernelPeer peer(options);
  peer.Start();
  TClient first(peer.Port());
  ASSERT_TRUE(first.Connected());
  ASSERT_TRUE(peer.WaitConnections(1, 10s));
  TClient second(peer.Port());
  ASSERT_TRUE(second.Connected());
  ASSERT_TRUE(peer.WaitConnections(2, 10s));
  EXPECT_EQ(peer.CurrentConnection(), 2);
  // Both are read.
  ASSERT_TRUE(first.Send(EncodeFrame(1610, IntegerBytes(1) + IntegerBytes(1))));
  ASSERT_TRUE(second.Send(EncodeFrame(1610, IntegerBytes(2) + IntegerBytes(1))));
  ASSERT_TRUE(test::WaitFor([&] {
    return FramesFrom(peer, 1, 1610) == 1 && FramesFrom(peer, 2, 1610) == 1;
  }));
  // The newest gets what is sent; a hang-up ends its sending side only: what the
  // other side sends after it still arrives, and it sees the end after the frame.
  ASSERT_TRUE(peer.SendFrame(36, "to the newest"));
  peer.HangUp();
  EXPECT_EQ(peer.CurrentConnection(), 0);
  EXPECT_FALSE(peer.SendFrame(36, "nowhere"));
  ASSERT_TRUE(second.Send(EncodeFrame(1604, "after the hang-up")));
  EXPECT_EQ(second.ReadToEnd(), EncodeFrame(36, "to the newest"));
  ASSERT_TRUE(test::WaitFor([&] { return FramesFrom(peer, 2, 1604) == 1; }));
  // The older connection is still read.
  ASSERT_TRUE(first.Send(EncodeFrame(1604, "still read")));
  EXPECT_TRUE(test::WaitFor([&] { return FramesFrom(peer, 1, 1604) == 1; }));
}

TEST(KernelPeerTest, AnAddressThatIsNoIpv4AddressIsRefused) {
  TKernelPeer::TOptions options;
  options.fAddress = "localhost";
  TKernelPeer peer(options);
  EXPECT_THROW(peer.Start(), std::runtime_error);
}

}  // namespace
}  // namespace ostrel
