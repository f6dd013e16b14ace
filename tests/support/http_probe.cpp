#include "tests/support/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "tests/support/process_test_util.h"

namespace ostrel::test {

namespace {

sockaddr_in Loopback(uint16_t APort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// Returns 0 when binding or reading back the bound address fails.
uint16_t FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

int ConnectLocal(uint16_t APort, bool AWait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (AWait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in address = Loopback(APort);
  // With AWait false the socket is non-blocking, so connect normally fails with EINPROGRESS and
  // the descriptor is returned while still connecting; a blocking connect must succeed outright.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      (AWait || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string HttpExchange(uint16_t APort, const std::string& ARequest,
                         std::chrono::milliseconds ATimeout) {
  const int fd = ConnectLocal(APort);
  if (fd < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  size_t sent = 0;
  while (sent < ARequest.size()) {
    const ssize_t n = ::send(fd, ARequest.data() + sent, ARequest.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the peer may answer and close before taking all of it
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[16384];
  // Each pass recomputes the time left, so all the polls together wait no longer than ATimeout;
  // recv returning 0 means the peer closed.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

int HttpStatus(const std::string& AAnswer) {
  // For "HTTP/1.1 200 OK" the code starts at offset 9, after "HTTP/1.1 ", and twelve characters
  // cover its three digits; atoi then gives 200, and any other text gives 0.
  if (AAnswer.rfind("HTTP/1.", 0) != 0 || AAnswer.size() < 12) return 0;
  return std::atoi(AAnswer.c_str() + 9);
}

std::string HttpBody(const std::string& AAnswer) {
  const auto end = AAnswer.find("\r\n\r\n");
  // Skips the four characters of the blank line that ends the headers; without one the body is
  // empty.
  return end == std::string::npos ? std::string() : AAnswer.substr(end + 4);
}

std::string HttpGet(uint16_t APort, const std::string& APath) {
  // Connection: close makes the server close after answering, so HttpExchange ends then instead of
  // at its deadline.
  return HttpExchange(APort, "GET " + APath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::string PromtoolPath() {
  for (const char* path : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
    if (std::filesystem::exists(path)) return path;
  return {};
}

namespace {

// Runs promtool with AArgs, AInput (a file, or none) as its standard input.
int RunPromtool(const std::vector<std::string>& AArgs, const std::filesystem::path& AInput,
                std::string& AOutput) {
  const std::filesystem::path dir = MakeTempDir("promtool");
  TChildSpec spec;
  spec.Exe = PromtoolPath();
  spec.Args = AArgs;
  if (!AInput.empty()) spec.Input = AInput.string();
  spec.Output = dir / "out.txt";
  pid_t pid = StartChild(spec);
  const int code = WaitChild(pid);
  AOutput = ReadAll(dir / "out.txt");
  std::filesystem::remove_all(dir);
  return code;
}

}  // namespace

int PromtoolCheck(const std::string& AText, std::string& AOutput) {
  const std::filesystem::path dir = MakeTempDir("metrics");
  {
    std::FILE* file = std::fopen((dir / "metrics.txt").c_str(), "wb");
    if (!file) return -1;
    std::fwrite(AText.data(), 1, AText.size(), file);
    std::fclose(file);
  }
  // The metrics file reaches promtool on standard input; -1 is returned only when that file cannot
  // be created.
  const int code = RunPromtool({"check", "metrics"}, dir / "metrics.txt", AOutput);
  std::filesystem::remove_all(dir);
  return code;
}

int PromtoolCheckRules(const std::string& APath, std::string& AOutput) {
  return RunPromtool({"check", "rules", APath}, {}, AOutput);
}

std::optional<double> SampleValue(const std::string& AText, const std::string& ASample) {
  std::istringstream in(AText);
  // A line matches only when it starts with ASample followed by a space, so "up" does not match
  // "up_total 1"; for "requests_total 42" and ASample "requests_total" the result is 42.
  for (std::string line; std::getline(in, line);)
    if (line.size() > ASample.size() && line.compare(0, ASample.size(), ASample) == 0 &&
        line[ASample.size()] == ' ')
      return std::strtod(line.c_str() + ASample.size() + 1, nullptr);
  return std::nullopt;
}

}  // namespace ostrel::test
