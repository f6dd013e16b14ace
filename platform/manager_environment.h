// What the service manager tells the process in its environment, read once at start
// (before Python runs: scripts may change the environment at any time): the service's
// folders, the address for state notifications and the watchdog period.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace ostrel {

// The folders the manager made for the service (the first of each list).
struct TManagerFolders {
  std::string State, Logs;
};

// The values as read; empty ones are absent.
struct TManagerValues {
  std::string State, Logs, Runtime;  // $STATE_DIRECTORY, $LOGS_DIRECTORY, $RUNTIME_DIRECTORY
  std::string NotifySocket;          // $NOTIFY_SOCKET: a path, or "@name" (abstract)
  std::optional<std::chrono::microseconds> Watchdog;
};

class TManagerEnvironment {
 public:
  // No manager: no folders, no notifications, no watchdog.
  TManagerEnvironment() = default;
  explicit TManagerEnvironment(TManagerValues AValues) : fValues(std::move(AValues)) {}
  // Reads the variables now; the only reader of them in the program.
  static TManagerEnvironment FromProcess();

  // Empty when $STATE_DIRECTORY was not set: no unit that names the folders started us.
  std::optional<TManagerFolders> Folders() const;
  // The manager's runtime folder; empty when it gave none.
  const std::string& RuntimeDir() const { return fValues.Runtime; }
  // The period the manager wants WATCHDOG=1 within; empty when it wants none.
  std::optional<std::chrono::microseconds> Watchdog() const { return fValues.Watchdog; }
  // Sends AState ("READY=1", ...) to the notification address read at start. 0 when
  // sent or when there is none, else errno.
  int Notify(const std::string& AState) const;

 private:
  TManagerValues fValues;
};

}  // namespace ostrel
