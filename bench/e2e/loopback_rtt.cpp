// loopback_rtt: the floor of a state read, as a reference. A 60-byte request and a
// 60-byte reply over TCP on 127.0.0.1 between two processes, with Nagle off on both
// ends, as the server and the kernel talk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/e2e/stats.h"

using namespace ostrel;

namespace {

constexpr size_t kSize = 60;

// Loops because recv on a stream socket may hand back fewer bytes than asked for. It returns false
// on close (0) or error (negative), which ends the echo loop or the measurement.
bool ReadExactly(int AFd, char* ABuffer, size_t ASize) {
  size_t done = 0;
  while (done < ASize) {
    const ssize_t n = recv(AFd, ABuffer + done, ASize - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Turns off Nagle's algorithm so each small send leaves at once instead of being held back waiting
// for more data.
void NoDelay(int AFd) {
  int one = 1;
  setsockopt(AFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The answering side: a reply for every request until the peer closes.
void Echo(int AListenFd) {
  // Runs in the forked child and accepts the single connection the parent makes.
  const int fd = accept(AListenFd, nullptr, nullptr);
  if (fd < 0) _exit(1);
  NoDelay(fd);
  char buffer[kSize];
  while (ReadExactly(fd, buffer, kSize))
    if (send(fd, buffer, kSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kSize)) break;
  // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
  // parent.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 20000;
  // Arguments are read in pairs and only --count is recognised; a lone trailing argument is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--count") count = std::stoi(argv[i + 1]);
  const int listenFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one; getsockname then writes the chosen port back into
  // addr for connect below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd, 1) != 0 || getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::cerr << "loopback_rtt: cannot listen\n";
    return 1;
  }
  // The child inherits the listening socket and serves from it; the parent closes its copy because
  // it only connects.
  const pid_t child = fork();
  if (child == 0) Echo(listenFd);
  close(listenFd);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::cerr << "loopback_rtt: cannot connect\n";
    return 1;
  }
  NoDelay(fd);
  char request[kSize] = {}, reply[kSize];
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  // The first 1000 exchanges (i from -1000 to -1) warm up and are not recorded: with count 20000
  // there are 21000 round trips and 20000 samples.
  for (int i = -1000; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (send(fd, request, kSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kSize) ||
        !ReadExactly(fd, reply, kSize)) {
      std::cerr << "loopback_rtt: connection lost\n";
      return 1;
    }
    if (i >= 0)
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  close(fd);
  // Closing fd makes the child's ReadExactly fail so it exits; waitpid then reaps it.
  waitpid(child, nullptr, 0);
  PrintFigure("loopback.count", count);
  PrintSummary("loopback.rtt_us", us);
  return 0;
}
