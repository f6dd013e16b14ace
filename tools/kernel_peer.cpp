// Kernel stand-in over plain blocking sockets and poll.
#include "tools/kernel_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "link/kernel_protocol.h"

namespace ostrel {

namespace {
// Largest payload length a frame header may announce, 64 MiB (64 << 20 bytes); a header announcing
// more makes ReadSome report the connection as broken, so Serve closes it.
constexpr uint32_t kMaxPayload = 64u << 20;
}  // namespace

// The two bytes of AValue in the order PutFixed16 writes them, ready to be concatenated into a
// payload.
std::string WordBytes(uint16_t AValue) {
  std::string s;
  PutFixed16(s, AValue);
  return s;
}

// The signed value is written as its 32-bit pattern, so -1 becomes four 0xFF bytes.
std::string IntegerBytes(int32_t AValue) {
  std::string s;
  PutFixed32(s, static_cast<uint32_t>(AValue));
  return s;
}

// A 2-byte code, then the 4-byte payload size, then the payload; code 5 with payload "ab" gives 2
// + 4 + 2 = 8 bytes. The size passes through int32_t, so only payloads below 2^31 bytes keep their
// length.
std::string EncodeFrame(uint16_t ACode, const std::string& APayload) {
  return WordBytes(ACode) + IntegerBytes(static_cast<int32_t>(APayload.size())) + APayload;
}

TKernelPeer::TKernelPeer() : TKernelPeer(TOptions{}) {}

TKernelPeer::TKernelPeer(TOptions AOptions) : fOptions(std::move(AOptions)) {}

TKernelPeer::~TKernelPeer() { Stop(); }

// The wake pipe comes first so that Wake and Stop always have a descriptor. It is non-blocking, so
// that Wake never blocks and DrainWake's loop ends once the pipe is empty. If a later step throws,
// the pipe stays open until Stop, which the destructor calls, closes it.
void TKernelPeer::Start() {
  if (pipe2(fWakeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  fListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fListenFd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  // SO_REUSEADDR lets a restarted peer bind the same port while connections of its previous run
  // still linger in TIME_WAIT.
  setsockopt(fListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Inherited by the connections: a kernel with ordinary buffers, so that a pause in
  // its reading soon holds up the server's sending.
  if (fOptions.fReceiveBuffer > 0)
    setsockopt(fListenFd, SOL_SOCKET, SO_RCVBUF, &fOptions.fReceiveBuffer,
               sizeof(fOptions.fReceiveBuffer));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // inet_pton returns 1 only for valid dotted IPv4 text, so a host name is refused here.
  if (inet_pton(AF_INET, fOptions.fAddress.c_str(), &addr.sin_addr) != 1) {
    CloseFd(fListenFd);
    throw std::runtime_error("not an IPv4 address: " + fOptions.fAddress);
  }
  // Started again after a stop, the peer comes back on the port it had.
  const uint16_t port = fPort ? fPort : fOptions.fPort;
  addr.sin_port = htons(port);
  if (bind(fListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fListenFd, 4) != 0) {
    // errno is copied before CloseFd, because close may change it.
    const std::string error = std::strerror(errno);
    CloseFd(fListenFd);
    throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + error);
  }
  socklen_t len = sizeof(addr);
  // With port 0 the system chose a free port; getsockname reads it back, so Port() reports it and
  // a later Start binds it again.
  getsockname(fListenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  fPort = ntohs(addr.sin_port);
  // Reset before the thread starts, so that Serve's loop runs again after an earlier Stop.
  fStopping = false;
  fThread = std::thread([this] { Serve(); });
}

// The flag is set, the poll woken and the thread joined before any descriptor closes, so Serve
// never polls a closed one. A second call finds nothing joinable and every descriptor already at
// -1.
void TKernelPeer::Stop() {
  if (fThread.joinable()) {
    fStopping = true;
    Wake();
    fThread.join();
  }
  CloseFd(fListenFd);
  CloseFd(fWakeFds[0]);
  CloseFd(fWakeFds[1]);
}

// One byte makes the pipe readable and ends Serve's poll. If the pipe is full the write fails,
// which does not matter, because the bytes already there wake it.
void TKernelPeer::Wake() {
  const char b = 1;
  (void)!write(fWakeFds[1], &b, 1);
}

// Empties the wake pipe; true when the peer is stopping.
bool TKernelPeer::DrainWake() {
  char bytes[64];
  // Reads until read returns 0 or -1; on the non-blocking end, -1 with EAGAIN means the pipe is
  // empty.
  while (read(fWakeFds[0], bytes, sizeof bytes) > 0) {
  }
  return fStopping;
}

// The wake makes Serve rebuild its poll set with or without the connections.
void TKernelPeer::SetReading(bool AReading) {
  fReading = AReading;
  Wake();
}

void TKernelPeer::CloseFd(int& AFd) {
  if (AFd >= 0) close(AFd);
  AFd = -1;
}

// Under fSync because ReadSome copies the callback under the same lock on the serving thread.
void TKernelPeer::SetOnFrame(std::function<void(const TPeerFrame&)> AOnFrame) {
  std::lock_guard lock(fSync);
  fOnFrame = std::move(AOnFrame);
}

void TKernelPeer::SetOnAccept(std::function<void(int32_t, const std::string&)> AOnAccept) {
  std::lock_guard lock(fSync);
  fOnAccept = std::move(AOnAccept);
}

// fds[0] is the wake pipe and fds[1] is the listener, or -1 (poll skips negative descriptors). The
// connections follow in order, so fds[i] belongs to connections[i - 2]. Only this thread touches
// connections.
void TKernelPeer::Serve() {
  std::vector<TConnection> connections;
  while (!fStopping) {
    // While not reading, connections are not watched; one at a time, neither is the
    // listener while a connection is open.
    std::vector<pollfd> fds = {{fWakeFds[0], POLLIN, 0}};
    const bool accepting = fOptions.fConcurrent || connections.empty();
    fds.push_back({accepting ? fListenFd : -1, POLLIN, 0});
    if (fReading)
      for (const TConnection& c : connections) fds.push_back({c.fFd, POLLIN, 0});
    // EINTR falls through with no revents set and the loop polls again; any other poll error ends
    // serving.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) && DrainWake()) break;
    if (fStopping) break;
    // Backwards, so that closing one leaves the indexes of those before it.
    for (size_t i = fds.size(); i-- > 2;)
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadSome(connections[i - 2]))
        Close(connections, i - 2);
    // Accepting after the reads means a newly appended connection cannot shift the indexes used
    // just above.
    if (fds[1].revents & POLLIN) Accept(connections);
  }
  while (!connections.empty()) Close(connections, connections.size() - 1);
}

void TKernelPeer::Accept(std::vector<TConnection>& AConnections) {
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  const int fd = accept4(fListenFd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  // "?" stays if inet_ntop fails.
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  std::function<void(int32_t, const std::string&)> onAccept;
  int32_t number = 0;
  {
    // The older connection stays open: a send on it may go on.
    std::lock_guard lock(fSync);
    // The newest connection becomes the one SendRaw uses, and numbers count up from 1.
    fConnFd = fd;
    fConnNumber = number = ++fConnections;
    onAccept = fOnAccept;
  }
  AConnections.push_back({fd, number, {}});
  // Wakes WaitConnected and WaitConnections.
  fChanged.notify_all();
  // Called outside fSync, so the callback may call back into the peer.
  if (onAccept) onAccept(number, std::string(text) + ":" + std::to_string(ntohs(from.sin_port)));
}

// fSendSync is taken before fSync, in the same order as in HangUp and SendRaw. A send in progress
// on this descriptor therefore finishes before it closes, and the descriptor number cannot be
// reused mid-send.
void TKernelPeer::Close(std::vector<TConnection>& AConnections, size_t AIndex) {
  {
    std::lock_guard sending(fSendSync);
    std::lock_guard lock(fSync);
    // The send target is cleared only when it is this descriptor; older connections in concurrent
    // mode close without touching it.
    if (fConnFd == AConnections[AIndex].fFd) {
      fConnFd = -1;
      fConnNumber = 0;
    }
    close(AConnections[AIndex].fFd);
  }
  AConnections.erase(AConnections.begin() + static_cast<std::ptrdiff_t>(AIndex));
  fChanged.notify_all();
}

bool TKernelPeer::ReadSome(TConnection& AConnection) {
  char chunk[65536];
  const ssize_t n = recv(AConnection.fFd, chunk, sizeof(chunk), 0);
  // An interrupted recv loses nothing; the connection stays and is polled again.
  if (n < 0 && errno == EINTR) return true;
  // 0 means the other side closed, negative any other error; either way Serve closes the
  // connection.
  if (n <= 0) return false;
  std::string& buffer = AConnection.fBuffer;
  buffer.append(chunk, static_cast<size_t>(n));
  size_t pos = 0;
  // Cuts every whole frame from the buffer. If the header announces 8 payload bytes but fewer have
  // arrived, the loop stops and the partial frame waits for the next recv.
  while (buffer.size() - pos >= kKivoHeaderSize) {
    const char* p = buffer.data() + pos;
    const uint32_t length = DecodeFixed32(p + 2);
    // Checked before waiting for the payload, so a bogus length cannot make the buffer grow toward
    // it.
    if (length > kMaxPayload) return false;
    if (buffer.size() - pos < kKivoHeaderSize + static_cast<size_t>(length)) break;
    TPeerFrame frame;
    frame.fCode = DecodeFixed16(p);
    frame.fPayload = buffer.substr(pos + kKivoHeaderSize, length);
    frame.fTime = std::chrono::steady_clock::now();
    frame.fConnection = AConnection.fNumber;
    pos += kKivoHeaderSize + length;
    std::function<void(const TPeerFrame&)> onFrame;
    {
      std::lock_guard lock(fSync);
      // With fKeepFrames off nothing is stored, so WaitFrame, Frames and HasFrame never see the
      // frame.
      if (fOptions.fKeepFrames) fFrames.push_back(frame);
      onFrame = fOnFrame;
    }
    fChanged.notify_all();
    // The callback runs outside the lock and before Answer.
    if (onFrame) onFrame(frame);
    // Answer sends on the current connection, which in concurrent mode need not be the one the
    // query arrived on.
    Answer(frame);
  }
  // Consumed bytes are removed once, after the loop; an unfinished frame stays at the front.
  buffer.erase(0, pos);
  return true;
}

void TKernelPeer::Answer(const TPeerFrame& AFrame) {
  // A registration query gets the configured kind as a 16-bit word; a negative kind disables the
  // reply.
  if (AFrame.fCode == kKivoRegisterQuery && fOptions.fRegisterKind >= 0)
    SendFrame(kKivoRegisterReply, WordBytes(static_cast<uint16_t>(fOptions.fRegisterKind)));
  else if (AFrame.fCode == kKivoWhoisQuery && fOptions.fAnswerWhois)
    SendFrame(kKivoWhoisReply, WordBytes(11) + fOptions.fWhoisText);
}

// fSendSync is held for the whole loop, so frames sent from different threads never interleave.
// The descriptor is copied and fSync released, so a send blocked by a stalled reader does not hold
// fSync.
bool TKernelPeer::SendRaw(const std::string& ABytes) {
  std::lock_guard sending(fSendSync);
  int fd;
  {
    std::lock_guard lock(fSync);
    fd = fConnFd;
  }
  if (fd < 0) return false;
  size_t done = 0;
  while (done < ABytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of SIGPIPE.
    const ssize_t n = send(fd, ABytes.data() + done, ABytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// shutdown, not close: the descriptor stays valid for Serve, whose recv then sees the end and
// calls Close, which releases it.
void TKernelPeer::DropConnection() {
  std::lock_guard lock(fSync);
  if (fConnFd >= 0) shutdown(fConnFd, SHUT_RDWR);
}

// Send target and Connected() are cleared at once, but the descriptor stays in Serve's list and is
// read until the other side closes it.
void TKernelPeer::HangUp() {
  {
    std::lock_guard sending(fSendSync);
    std::lock_guard lock(fSync);
    if (fConnFd < 0) return;
    shutdown(fConnFd, SHUT_WR);
    fConnFd = -1;
    fConnNumber = 0;
  }
  fChanged.notify_all();
}

int32_t TKernelPeer::CurrentConnection() const {
  std::lock_guard lock(fSync);
  return fConnNumber;
}

bool TKernelPeer::Connected() const {
  std::lock_guard lock(fSync);
  return fConnFd >= 0;
}

// Returns false when ATimeout passes with no send target.
bool TKernelPeer::WaitConnected(std::chrono::milliseconds ATimeout) const {
  std::unique_lock lock(fSync);
  return fChanged.wait_for(lock, ATimeout, [&] { return fConnFd >= 0; });
}

int32_t TKernelPeer::Connections() const {
  std::lock_guard lock(fSync);
  return fConnections;
}

// fConnections only grows, so once ACount is reached the wait stays satisfied.
bool TKernelPeer::WaitConnections(int32_t ACount, std::chrono::milliseconds ATimeout) const {
  std::unique_lock lock(fSync);
  return fChanged.wait_for(lock, ATimeout, [&] { return fConnections >= ACount; });
}

// Each recheck scans fFrames from the start, counting only frames with ACode; AIndex 0 is the
// first. ClearFrames restarts the count, and with fKeepFrames off the wait always times out.
std::optional<TPeerFrame> TKernelPeer::WaitFrame(uint16_t ACode, size_t AIndex,
                                                 std::chrono::milliseconds ATimeout) const {
  std::unique_lock lock(fSync);
  std::optional<TPeerFrame> found;
  fChanged.wait_for(lock, ATimeout, [&] {
    size_t seen = 0;
    for (const TPeerFrame& f : fFrames) {
      if (f.fCode != ACode) continue;
      if (seen++ == AIndex) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

// A copy taken under the lock, so callers can read it while frames keep arriving.
std::vector<TPeerFrame> TKernelPeer::Frames() const {
  std::lock_guard lock(fSync);
  return fFrames;
}

bool TKernelPeer::HasFrame(const std::function<bool(const TPeerFrame&)>& APredicate) const {
  std::lock_guard lock(fSync);
  return std::any_of(fFrames.begin(), fFrames.end(), APredicate);
}

void TKernelPeer::ClearFrames() {
  std::lock_guard lock(fSync);
  fFrames.clear();
}

}  // namespace ostrel
