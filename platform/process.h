// Process services of the operating system: the machine-wide instance guard, memory
// status, user and system description, console signals and the standard streams.
// The only place above foundation where these Linux calls are made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ostrel {

// The folder of the instance lock: $SS_LOCK_DIR when set (made when missing); the
// service manager's runtime folder AManagerRuntime when not empty; /run/<package> for
// root (made 0755 when missing); $XDG_RUNTIME_DIR when it is a folder of the user's
// own; else a private folder of the user's own below the system temporary folder, or
// below $HOME when that one is not. Never a folder that others can write. Empty when
// no folder qualifies.
std::string InstanceLockDir(const std::string& AManagerRuntime);
// A real folder (not a link) owned by root, AOwner or the package's user that
// neither group nor others can write.
bool IsPrivateFolder(const std::string& APath, unsigned AOwner);

// Holds an exclusive, non-blocking flock on a lock file for the life of the object
// (or until Release). A second holder anywhere on the machine is refused.
class TInstanceGuard {
 public:
  // "<InstanceLockDir(AManagerRuntime)>/Global_{63FD9EDA-AC08-484A-8781-B000C0AAE585}.lock";
  // empty when there is no lock folder to use.
  static std::string DefaultPath(const std::string& AManagerRuntime);

  TInstanceGuard() = default;
  ~TInstanceGuard();
  TInstanceGuard(const TInstanceGuard&) = delete;
  TInstanceGuard& operator=(const TInstanceGuard&) = delete;

  // True when the lock was taken (or is already held by this object).
  bool Acquire(const std::string& APath);
  void Release();
  bool Held() const { return fFd >= 0; }

 private:
  int fFd = -1;
};

// Memory figures in bytes; an item is empty when its source cannot be read.
struct TMemoryStatus {
  std::optional<uint64_t> WorkingSet;  // VmRSS of this process
  std::optional<uint64_t> PhysAvail, PhysTotal;
  std::optional<uint64_t> PageAvail, PageTotal;  // swap
  std::optional<uint64_t> VirtAvail, VirtTotal;  // CommitLimit - Committed_AS, CommitLimit
};
TMemoryStatus ReadMemoryStatus();
// Resident memory (VmRSS) in bytes of process APid, or of this process for 0.
std::optional<uint64_t> ProcessResidentBytes(int APid = 0);

// The process has administrator rights (effective user id 0).
bool IsUserAdmin();
// uname and the PRETTY_NAME of /etc/os-release in one line.
std::string OsDescription();

// Writes to a closed pipe or socket fail with EPIPE instead of ending the process
// with SIGPIPE.
void IgnoreBrokenPipe();

// SIGINT, SIGTERM and SIGHUP call AHandler(signal) on a thread of their own (never
// inside the signal handler). Installing again replaces the handler.
void InstallConsoleSignals(std::function<void(int)> AHandler);

bool StdinIsTerminal();
bool StdoutIsTerminal();
// Reads one line from standard input; end of input counts as an empty line.
std::string ReadStdinLine();

}  // namespace ostrel
