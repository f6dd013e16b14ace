#include "platform/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"

namespace ostrel {

namespace {

using TClock = std::chrono::steady_clock;

bool MakeAddress(const std::string& APath, sockaddr_un& AAddress) {
  AAddress = sockaddr_un{};
  AAddress.sun_family = AF_UNIX;
  if (APath.empty() || APath.size() >= sizeof AAddress.sun_path) return false;
  std::memcpy(AAddress.sun_path, APath.data(), APath.size());
  return true;
}

int RemainingMs(TClock::time_point ADeadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads up to the first line end before ADeadline; empty when none came in time or
// the line is longer than AMax.
std::optional<std::string> ReadLine(int AFd, size_t AMax, TClock::time_point ADeadline) {
  std::string line;
  for (;;) {
    pollfd p{AFd, POLLIN, 0};
    const int ready = poll(&p, 1, RemainingMs(ADeadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[256];
    const ssize_t n = recv(AFd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    const size_t end = line.find('\n');
    if (end != std::string::npos && end <= AMax) return line.substr(0, end);
    if (line.size() > AMax) return std::nullopt;
  }
}

void SendLine(int AFd, const std::string& AText) {
  const std::string line = AText + "\n";
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = send(AFd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Only the server's own user and root may steer it.
bool PeerAllowed(int AFd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(AFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

}  // namespace

std::string ControlSocketPath(const std::string& AManagerRuntime) {
  const std::string dir = InstanceLockDir(AManagerRuntime);
  return dir.empty() ? dir : dir + "/control";
}

int TControlSocket::Open(const std::string& APath, TControlHandler AHandler) {
  std::lock_guard<std::mutex> guard(fLock);
  CloseLocked();
  sockaddr_un address;
  if (!MakeAddress(APath, address)) return ENAMETOOLONG;
  if (pipe2(fWake, O_CLOEXEC) != 0) return errno;
  fListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = fListener < 0 ? errno : 0;
  struct stat st {};
  // Only a socket is replaced: anything else at the path is not ours to remove.
  if (!err && lstat(APath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(APath.c_str());
  if (!err && bind(fListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    err = errno;
  // The peer check below is the guard; the mode keeps others from even connecting.
  if (!err && chmod(APath.c_str(), 0600) != 0) err = errno;
  if (!err && listen(fListener, 4) != 0) err = errno;
  if (err) {
    CloseLocked();
    return err;
  }
  fPath = APath;
  fHandler = std::move(AHandler);
  fThread = std::thread(&TControlSocket::Serve, this);
  return 0;
}

void TControlSocket::Close() {
  std::lock_guard<std::mutex> guard(fLock);
  CloseLocked();
}

void TControlSocket::CloseLocked() {
  if (fThread.joinable()) {
    [[maybe_unused]] ssize_t n = write(fWake[1], "x", 1);
    // A reload that ends the program closes from the serving thread itself: the socket
    // file goes now, the thread ends after its answer and a later Close joins it.
    if (fThread.get_id() == std::this_thread::get_id()) {
      if (!fPath.empty()) unlink(fPath.c_str());
      fPath.clear();
      return;
    }
    fThread.join();
  }
  if (!fPath.empty()) unlink(fPath.c_str());
  fPath.clear();
  for (int* fd : {&fListener, &fWake[0], &fWake[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void TControlSocket::Serve() {
  for (;;) {
    pollfd p[2] = {{fListener, POLLIN, 0}, {fWake[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int client = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Answer(client);
    close(client);
  }
}

void TControlSocket::Answer(int AClient) {
  if (!PeerAllowed(AClient)) {
    SendLine(AClient, "refused: not allowed");
    return;
  }
  const auto request = ReadLine(AClient, kMaxRequest, TClock::now() + kRequestTime);
  if (!request) {
    SendLine(AClient, "refused: no request line");
    return;
  }
  SendLine(AClient, fHandler(*request));
}

std::optional<std::string> AskControlSocket(const std::string& APath, const std::string& ARequest,
                                            std::chrono::milliseconds ATimeout, int& AError) {
  AError = 0;
  sockaddr_un address;
  if (!MakeAddress(APath, address)) {
    AError = ENAMETOOLONG;
    return std::nullopt;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    AError = errno;
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  SendLine(fd, ARequest);
  // The answer may be longer than a request; a server never sends a runaway line.
  auto answer = ReadLine(fd, 64 * 1024, TClock::now() + ATimeout);
  if (!answer) AError = ETIMEDOUT;
  close(fd);
  return answer;
}

}  // namespace ostrel
