/*
 * Provides the scaffolding for the kivo tests: a frame builder, a loopback TCP server whose
 * accepted sockets act as the remote peer, and a process-wide EventLog. Each test connects the
 * library to a TestServer, receives a TestPeer from Accept, and exchanges raw frames through it.
 * The library reports events to EventLog::Notify, which records them and, when draining is on,
 * pulls each received message out with PickMsg. KivoTest installs Notify in SetUp and calls
 * ExitDLL in TearDown, so every test starts with an empty log.
 */
#include "tests/kivo/kivo_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "kivo/kivo.h"
#include "tests/support/wait.h"

namespace ostrel::kivo_test {

namespace {

[[noreturn]] void Fail(const char* AWhat) {
  // errno is read here, so callers must invoke Fail straight after the failing system call.
  throw std::system_error(errno, std::generic_category(), AWhat);
}

int RemainingMs(std::chrono::steady_clock::time_point ADeadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      ADeadline - std::chrono::steady_clock::now());
  // Clamped at 0, because poll treats a negative timeout as an unlimited wait.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// A frame is a 2-byte little-endian code, then a 4-byte little-endian payload length, then the
// payload. For example, code 0x0102 with "ab" gives 02 01 02 00 00 00 'a' 'b'.
std::string MakeFrame(std::uint16_t ACode, std::string_view APayload) {
  std::string frame(6, '\0');
  auto length = static_cast<std::uint32_t>(APayload.size());
  frame[0] = static_cast<char>(ACode & 0xFF);
  frame[1] = static_cast<char>(ACode >> 8);
  for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  frame.append(APayload);
  return frame;
}

TestPeer::TestPeer(int AFd) : fFd(AFd) {
  int one = 1;
  ::setsockopt(fFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

TestPeer::~TestPeer() { Close(); }

bool TestPeer::Write(std::string_view ABytes) {
  while (!ABytes.empty()) {
    // MSG_NOSIGNAL makes a closed connection return an error instead of raising SIGPIPE. The loop
    // resends until every byte is out.
    ssize_t sent = ::send(fFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    ABytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool TestPeer::WaitReadable(std::chrono::steady_clock::time_point ADeadline) {
  pollfd entry{fFd, POLLIN, 0};
  for (;;) {
    // Every retry measures against the same deadline, so interruptions do not extend the total
    // wait.
    int ready = ::poll(&entry, 1, RemainingMs(ADeadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) Fail("poll");
  }
}

// Collects exactly ACount bytes before the deadline. On timeout, peer close or error, it returns
// nullopt and discards any partial data.
std::optional<std::string> TestPeer::Read(std::size_t ACount, std::chrono::milliseconds ATimeout) {
  auto deadline = std::chrono::steady_clock::now() + ATimeout;
  std::string data(ACount, '\0');
  std::size_t filled = 0;
  while (filled < ACount) {
    if (!WaitReadable(deadline)) return std::nullopt;
    ssize_t got = ::recv(fFd, data.data() + filled, ACount - filled, 0);
    if (got == 0) return std::nullopt;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return data;
}

bool TestPeer::WaitClosed(std::chrono::milliseconds ATimeout) {
  auto deadline = std::chrono::steady_clock::now() + ATimeout;
  char sink[4096];
  for (;;) {
    if (!WaitReadable(deadline)) return false;
    ssize_t got = ::recv(fFd, sink, sizeof(sink), 0);
    // Data still arriving is discarded. Only end-of-stream or a real error counts as closed.
    if (got == 0 || (got < 0 && errno != EINTR)) return true;
  }
}

void TestPeer::Close() {
  if (fFd >= 0) ::close(fFd);
  // Setting fFd to -1 makes a second Close, such as the destructor's after an explicit Close, do
  // nothing.
  fFd = -1;
}

TestServer::TestServer(std::uint16_t APort) {
  fFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fFd < 0) Fail("socket");
  int one = 1;
  ::setsockopt(fFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // With port 0, the kernel picks a free port, which getsockname reads back below.
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) Fail("bind");
  if (::listen(fFd, 16) < 0) Fail("listen");
  socklen_t size = sizeof(address);
  ::getsockname(fFd, reinterpret_cast<sockaddr*>(&address), &size);
  fPort = ntohs(address.sin_port);
}

TestServer::~TestServer() { Close(); }

std::unique_ptr<TestPeer> TestServer::Accept(std::chrono::milliseconds ATimeout) {
  pollfd entry{fFd, POLLIN, 0};
  // Returns null on timeout or poll error, so callers can treat a missing connection as a test
  // failure.
  if (::poll(&entry, 1, static_cast<int>(ATimeout.count())) <= 0) return nullptr;
  int peer = ::accept(fFd, nullptr, nullptr);
  if (peer < 0) return nullptr;
  return std::make_unique<TestPeer>(peer);
}

void TestServer::Close() {
  if (fFd >= 0) ::close(fFd);
  fFd = -1;
}

// Binds port 0 to learn a free port number, then closes the socket when probe goes out of scope.
std::uint16_t UnusedPort() {
  TestServer probe;
  return probe.Port();
}

EventLog& EventLog::Instance() {
  // A function-local static gives one log for the whole process. Notify is static because the
  // library takes a plain function pointer.
  static EventLog log;
  return log;
}

std::int32_t EventLog::Notify(std::int32_t AEvent, std::uintptr_t AHandle) {
  EventLog& log = Instance();
  THook hook;
  bool drain = false;
  {
    std::lock_guard lock(log.fMutex);
    log.fEvents.push_back({AEvent, AHandle, std::this_thread::get_id()});
    // The hook and the drain flag are copied under the lock and used after it is released. The
    // hook can then read the log without locking fMutex a second time.
    hook = log.fHook;
    drain = log.fDrain;
  }
  if (hook) hook(AEvent, AHandle);
  if (drain && AEvent == KIVO_EVENT_RECEIVED) log.Drain(AHandle);
  return 0;
}

void EventLog::Drain(std::uintptr_t AHandle) {
  constexpr std::int32_t kLocal = 64000;
  std::vector<char> buffer(kLocal);
  for (;;) {
    std::int32_t length = static_cast<std::int32_t>(buffer.size());
    // How PickMsg is used here: a positive result is the message length. A result of 0 with length
    // above the buffer size asks for a bigger buffer. Anything else ends the drain. For a
    // 100000-byte message, the first call reports 100000, which is logged in fRequests, and the
    // retry with a 100000-byte buffer returns the message.
    std::int32_t result = PickMsg(AHandle, buffer.data(), &length);
    if (result > 0) {
      {
        std::lock_guard lock(fMutex);
        fFrames.emplace_back(AHandle, std::string(buffer.data(), static_cast<std::size_t>(result)));
      }
      // The buffer shrinks back, so each following message is first requested with kLocal bytes.
      buffer.resize(kLocal);
    } else if (result == 0 && length > static_cast<std::int32_t>(buffer.size())) {
      {
        std::lock_guard lock(fMutex);
        fRequests.push_back(length);
      }
      buffer.resize(static_cast<std::size_t>(length));
    } else {
      return;
    }
  }
}

// Clears all three records and sets the drain flag and hook together under one lock, so Notify
// never sees a mix of old and new settings.
void EventLog::Reset(bool ADrain, THook AHook) {
  std::lock_guard lock(fMutex);
  fDrain = ADrain;
  fHook = std::move(AHook);
  fEvents.clear();
  fFrames.clear();
  fRequests.clear();
}

std::vector<std::int32_t> EventLog::Codes(std::uintptr_t AHandle) {
  std::lock_guard lock(fMutex);
  std::vector<std::int32_t> codes;
  for (const TEvent& event : fEvents)
    if (event.fHandle == AHandle) codes.push_back(event.fCode);
  return codes;
}

std::vector<std::string> EventLog::Frames(std::uintptr_t AHandle) {
  std::lock_guard lock(fMutex);
  std::vector<std::string> frames;
  for (const auto& [handle, frame] : fFrames)
    if (handle == AHandle) frames.push_back(frame);
  return frames;
}

std::vector<TEvent> EventLog::Events() {
  std::lock_guard lock(fMutex);
  return fEvents;
}

std::vector<std::int32_t> EventLog::Requests() {
  std::lock_guard lock(fMutex);
  return fRequests;
}

std::size_t EventLog::Count(std::uintptr_t AHandle, std::int32_t ACode) {
  std::size_t count = 0;
  // Each matching comparison adds 1 to the count.
  for (std::int32_t code : Codes(AHandle)) count += code == ACode;
  return count;
}

bool EventLog::WaitForCodes(std::uintptr_t AHandle, const std::vector<std::int32_t>& ACodes) {
  // The codes are gathered inline because calling Codes here would lock fMutex again inside this
  // lock. The sequence must match exactly, so extra events make the wait run until it times out.
  return test::WaitFor([&] {
    std::lock_guard lock(fMutex);
    std::vector<std::int32_t> codes;
    for (const TEvent& event : fEvents)
      if (event.fHandle == AHandle) codes.push_back(event.fCode);
    return codes == ACodes;
  });
}

bool EventLog::WaitForFrames(std::uintptr_t AHandle, std::size_t ACount) {
  return test::WaitFor([&] {
    std::lock_guard lock(fMutex);
    std::size_t count = 0;
    for (const auto& [handle, frame] : fFrames) count += handle == AHandle;
    return count >= ACount;
  });
}

void KivoTest::SetUp() {
  Log().Reset(true);
  // The tests expect SetNotificationFunction to return 1 when the function is accepted.
  ASSERT_EQ(SetNotificationFunction(&EventLog::Notify), 1);
}

void KivoTest::TearDown() {
  // ExitDLL runs while Notify is still installed, so events raised during shutdown are still
  // logged.
  EXPECT_EQ(ExitDLL(), 1);
  SetNotificationFunction(nullptr);
}

std::uintptr_t KivoTest::Connect(TestServer& AServer, std::unique_ptr<TestPeer>& APeer) {
  std::uintptr_t handle = StartClient("127.0.0.1", AServer.Port(), 64000);
  EXPECT_NE(handle, 0u);
  APeer = AServer.Accept();
  EXPECT_TRUE(APeer);
  // The connected event must be the only event logged so far for this handle.
  EXPECT_TRUE(Log().WaitForCodes(handle, {KIVO_EVENT_CONNECTED}));
  return handle;
}

}  // namespace ostrel::kivo_test
