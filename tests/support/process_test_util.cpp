/*
 * Runs and inspects the programs under test: private temporary folders, file lookup by pattern,
 * and paths from variables the test runner sets. StartChild forks a child that changes user,
 * applies the environment, working folder and session, redirects standard input and output, then
 * execs. WaitChild and KillChild reap the child and set the pid to -1, so a later KillChild in a
 * tear-down does nothing. TNotifySocket owns one datagram descriptor, closed on rebinding and in
 * the destructor.
 */
#include "tests/support/process_test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace ostrel::test {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  std::stringstream s(AText);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

fs::path MakeTempDir(const std::string& APrefix) {
  std::string tmpl = (fs::temp_directory_path() / (APrefix + "XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, so tmpl holds the new folder's name afterwards.
  return ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
}

std::vector<fs::path> FindFiles(const fs::path& ADir, const std::string& ARegex) {
  const std::regex pattern(ARegex);
  std::vector<fs::path> found;
  std::error_code ec;
  // The error_code overloads end the walk quietly on a missing or unreadable folder, returning
  // what was found so far; regex_match needs the whole file name to match.
  for (fs::recursive_directory_iterator it(ADir, ec), end; !ec && it != end; it.increment(ec))
    if (std::regex_match(it->path().filename().string(), pattern)) found.push_back(it->path());
  return found;
}

fs::path BuiltProgram(const std::string& ARelative) {
  const char* bin = std::getenv("SS_BINARY_DIR");
  return bin ? fs::path(bin) / ARelative : fs::path();
}

std::vector<std::string> TestPythonSwitches() {
  std::vector<std::string> switches;
  const char* home = std::getenv("SS_TEST_PYHOME");
  if (home && *home) switches.push_back(std::string("-pyhome:") + home);
  if (!TestPythonVersion().empty()) switches.push_back("-pyver:" + TestPythonVersion());
  return switches;
}

std::string TestPythonVersion() {
  const char* version = std::getenv("SS_TEST_PYVER");
  return version ? version : "";
}

pid_t StartChild(const TChildSpec& ASpec) {
  // Everything the child needs is made before the fork.
  const std::string exe = ASpec.Exe.string();
  const std::string output = ASpec.Output.string();
  std::vector<std::string> args{exe};
  args.insert(args.end(), ASpec.Args.begin(), ASpec.Args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive and unchanged until execv in the child.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The instance lock goes beside the child's own TMPDIR unless the test places it:
  // each test's ss is then an instance of its own, as TMPDIR alone made it before.
  auto env = ASpec.Env;
  const auto named = [&](const char* AName) {
    return std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == AName; });
  };
  // SS_LOCK_DIR is added only when TMPDIR has a value (not a removal) and the test named no
  // SS_LOCK_DIR, not even to remove it; Env {TMPDIR=/t/a} thus gains SS_LOCK_DIR=/t/a.
  if (const auto tmp = named("TMPDIR"); tmp != env.end() && tmp->second && named("SS_LOCK_DIR") == env.end())
    env.emplace_back("SS_LOCK_DIR", tmp->second);

  const pid_t pid = fork();
  // The parent returns here with the child's pid, or -1 when fork failed.
  if (pid != 0) return pid;
  // Groups are dropped and the group id set before setuid, because after giving up root the
  // process can no longer change them.
  if (ASpec.User >= 0 &&
      (setgroups(0, nullptr) != 0 || setgid(ASpec.User) != 0 || setuid(ASpec.User) != 0))
    _exit(122);
  // Entries apply in list order, so a later entry of the same name wins.
  for (const auto& [name, value] : env)
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  if (!ASpec.WorkDir.empty() && chdir(ASpec.WorkDir.c_str()) != 0) _exit(120);
  if (ASpec.NewSession) setsid();
  const int in = open(ASpec.Input.c_str(), O_RDONLY);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The output file backs both descriptors 1 and 2, so standard output and error interleave in one
  // file.
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // execv returns only on failure, which leads to exit code 121.
  execv(exe.c_str(), argv.data());
  _exit(121);
}

int WaitChild(pid_t& APid, std::chrono::milliseconds ATimeout) {
  int status = 0;
  // On a time-out APid stays set, so KillChild can still kill and reap the child.
  if (!WaitFor([&] { return waitpid(APid, &status, WNOHANG) == APid; }, ATimeout)) return -1;
  APid = -1;
  // A death by a signal gives -1, the same as a time-out.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void KillChild(pid_t& APid) {
  if (APid <= 0) return;
  kill(APid, SIGKILL);
  waitpid(APid, nullptr, 0);
  APid = -1;
}

bool TNotifySocket::Bind(const std::string& AName) {
  Close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A name that fills sun_path exactly is refused, keeping room for the terminating zero of a
  // path.
  if (AName.empty() || AName.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, AName.data(), AName.size());
  socklen_t length = sizeof addr;
  // For an abstract name the "@" becomes a zero byte and the length covers just the name bytes:
  // "@ss" gives offsetof(sun_path) + 3.
  if (AName[0] == '@') {
    addr.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + AName.size());
  }
  fFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fFd < 0) return false;
  // With a receive time-out of kWaitTimeout, a blocking Receive gives up after 30 s instead of
  // hanging.
  const timeval wait{static_cast<time_t>(kWaitTimeout.count()), 0};
  setsockopt(fFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return bind(fFd, reinterpret_cast<sockaddr*>(&addr), length) == 0;
}

std::string TNotifySocket::Receive(int AFlags) {
  char buf[4096];
  const ssize_t n = recv(fFd, buf, sizeof buf, AFlags);
  // A time-out, an error or an empty datagram all give ""; a datagram longer than 4096 bytes is
  // cut to that size.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string TNotifySocket::ReceiveWithin(std::chrono::milliseconds ATimeout) {
  pollfd fd{fFd, POLLIN, 0};
  // poll returns 0 on time-out and -1 on error, both treated as no message; MSG_DONTWAIT then
  // keeps the read itself from waiting.
  if (poll(&fd, 1, static_cast<int>(ATimeout.count())) != 1) return {};
  return Receive(MSG_DONTWAIT);
}

void TNotifySocket::Close() {
  if (fFd >= 0) close(fFd);
  fFd = -1;
}

}  // namespace ostrel::test
