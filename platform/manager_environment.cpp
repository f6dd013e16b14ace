/*
 * Reads what the service manager passes through the environment once, in FromProcess, and keeps it
 * in a TManagerEnvironment. Later calls use those stored values only: Folders needs a state
 * folder, and Notify sends to the socket address captured at start.
 */
#include "platform/manager_environment.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ostrel {

namespace {

std::string FirstFolder(const char* AVariable) {
  const char* value = std::getenv(AVariable);
  if (!value) return {};
  const std::string list = value;
  // Only the first entry of a colon-separated list is kept, so "/a:/b" gives "/a"; a value without
  // a colon comes back whole.
  return list.substr(0, list.find(':'));
}

std::optional<std::chrono::microseconds> WatchdogOfThisProcess() {
  uint64_t usec = 0;
  // A disabled watchdog, an error from sd_watchdog_enabled or a zero interval all count as no
  // watchdog.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace

TManagerEnvironment TManagerEnvironment::FromProcess() {
  TManagerValues values;
  values.State = FirstFolder("STATE_DIRECTORY");
  values.Logs = FirstFolder("LOGS_DIRECTORY");
  values.Runtime = FirstFolder("RUNTIME_DIRECTORY");
  const char* notify = std::getenv("NOTIFY_SOCKET");
  values.NotifySocket = notify ? notify : "";
  values.Watchdog = WatchdogOfThisProcess();
  return TManagerEnvironment(std::move(values));
}

std::optional<TManagerFolders> TManagerEnvironment::Folders() const {
  if (fValues.State.empty()) return std::nullopt;
  return TManagerFolders{fValues.State, fValues.Logs};
}

// sd_notify(3) would read $NOTIFY_SOCKET again on every call, racing with scripts
// that change the environment: the message goes to the address read at start.
int TManagerEnvironment::Notify(const std::string& AState) const {
  const std::string& name = fValues.NotifySocket;
  if (name.empty()) return 0;
  // Only a filesystem path or an abstract name marked by '@' is accepted.
  if (name[0] != '/' && name[0] != '@') return EAFNOSUPPORT;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // The length is the family field plus the name. A path adds one for its NUL, which addr{}
  // already zeroed; an abstract name counts no terminator, so "@x" gives the offset plus 2.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@')
    addr.sun_path[0] = '\0';  // abstract namespace: the name is not NUL-terminated
  else
    ++length;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = 0;
  ssize_t sent;
  do {
    sent = sendto(fd, AState.data(), AState.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr), length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0)
    err = errno;
  else if (static_cast<size_t>(sent) != AState.size())
    err = EMSGSIZE;
  close(fd);
  return err;
}

}  // namespace ostrel
