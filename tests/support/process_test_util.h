// Helpers of the tests that run the built programs or stand in for the service
// manager: private folders, child processes with their output in a file, and reading
// what the processes leave behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/wait.h"

namespace ostrel::test {

// The whole content of a file; "" when it cannot be read.
std::string ReadAll(const std::filesystem::path& APath);
// The lines of AText without their "\n".
std::vector<std::string> Lines(const std::string& AText);

// A new empty folder below the system temporary folder, named APrefix and six random
// characters; empty when it cannot be made.
std::filesystem::path MakeTempDir(const std::string& APrefix);
// The files and folders below ADir (at any depth) whose names match ARegex.
std::vector<std::filesystem::path> FindFiles(const std::filesystem::path& ADir,
                                             const std::string& ARegex);
// A program of this build: $SS_BINARY_DIR/ARelative; empty when the variable is unset.
std::filesystem::path BuiltProgram(const std::string& ARelative);
// The interpreter the script tests are to use ("scripts/test --pythons" runs them once
// per version): the switches -pyhome and -pyver from $SS_TEST_PYHOME and
// $SS_TEST_PYVER; none when unset, so ss searches as it does in the field.
std::vector<std::string> TestPythonSwitches();
// The version the tests asked for ("3.8"), or "" when they leave the choice to ss.
std::string TestPythonVersion();

struct TChildSpec {
  std::filesystem::path Exe;
  std::vector<std::string> Args;
  std::filesystem::path WorkDir;  // empty: the test's own
  std::string Input = "/dev/null";  // opened as standard input
  std::filesystem::path Output;  // standard output and error, truncated first
  // Variables to set, or to remove when the value is empty. SS_LOCK_DIR, unless
  // named, takes the value of TMPDIR when that is set.
  std::vector<std::pair<std::string, std::optional<std::string>>> Env;
  bool NewSession = false;  // a session of its own, so that a terminal Input controls it
  int User = -1;  // >= 0: run under this user and group id (the test runs as root)
};
// Starts the child; -1 when fork fails. The child ends with 120 when it cannot enter
// WorkDir, 121 when the program cannot be run and 122 when it cannot change the user.
pid_t StartChild(const TChildSpec& ASpec);
// Exit code of APid, or -1 on a time-out or a death by a signal; APid becomes -1 once
// the child is reaped.
int WaitChild(pid_t& APid, std::chrono::milliseconds ATimeout = kWaitTimeout);
// Kills and reaps APid when it is still running (for tear-downs).
void KillChild(pid_t& APid);

// A datagram socket in the role of the service manager's notification socket.
class TNotifySocket {
 public:
  TNotifySocket() = default;
  ~TNotifySocket() { Close(); }
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;

  // Binds to the path AName, or to an abstract name when it starts with "@" (the form
  // $NOTIFY_SOCKET takes); false when that fails.
  bool Bind(const std::string& AName);
  // The next state message, "" when none came within kWaitTimeout (or at once with
  // MSG_DONTWAIT in AFlags).
  std::string Receive(int AFlags = 0);
  // The next state message if one comes within ATimeout, else "".
  std::string ReceiveWithin(std::chrono::milliseconds ATimeout);
  void Close();

 private:
  int fFd = -1;
};

}  // namespace ostrel::test
