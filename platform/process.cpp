/*
 * Provides the Linux process services declared in the header: the single-instance lock, memory
 * figures, the system description, console signals and standard input. The instance lock works in
 * two steps: DefaultPath picks a folder through InstanceLockDir, then Acquire creates the lock
 * file there and holds a non-blocking flock on it until Release or destruction. Signals follow a
 * fixed path: InstallConsoleSignals creates a pipe, starts a detached watcher thread and installs
 * OnSignal. OnSignal writes each signal number into the pipe as one byte, and the watcher reads
 * the bytes and calls whichever handler is current.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/process_info.h"
#include "platform/safe_files.h"
#include "platform/systemd.h"

namespace ostrel {

// --- instance guard ---

namespace {

// An unset variable and one set to an empty value both give "", so callers treat both as absent.
std::string EnvValue(const char* AName) {
  const char* value = std::getenv(AName);
  return value ? value : "";
}

// The package's system user, which shares the lock folder with root.
bool IsServiceUser(uid_t AUid) {
  // Only the uid is compared, and at once, because the next passwd lookup may overwrite getpwnam's
  // result.
  const passwd* user = getpwnam(PackageName());
  return user && user->pw_uid == AUid;
}

// A real folder (not a link) of the effective user's own that nobody else can write.
bool IsOwnFolder(const std::string& APath) {
  struct stat st {};
  // lstat leaves a link as a link, so FolderProblem refuses it instead of judging its target.
  return lstat(APath.c_str(), &st) == 0 && FolderProblem(st, TFolderOwner::kSelf).empty();
}

// A folder of the effective user's own, made 0700 when missing; empty when the one
// there is not.
std::string OwnFolder(const std::string& APath) {
  std::string problem;
  // The problem text is dropped because callers only need to know whether the path can be used. A
  // folder that already exists but belongs to another user, or that group or others can write,
  // gives an empty result.
  const int fd = MakeCheckedFolderAt(AT_FDCWD, APath, 0700, TFolderOwner::kSelf, &problem);
  if (fd < 0) return {};
  close(fd);
  return APath;
}

}  // namespace

bool IsPrivateFolder(const std::string& APath, unsigned AOwner) {
  struct stat st {};
  // Because lstat is used, a link at the path is not S_ISDIR and is refused.
  if (lstat(APath.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         (st.st_uid == 0 || st.st_uid == AOwner || IsServiceUser(st.st_uid));
}

std::string InstanceLockDir(const std::string& AManagerRuntime) {
  // The test override comes before every other source and is used without the privacy check.
  if (std::string dir = EnvValue("SS_LOCK_DIR"); !dir.empty()) {
    mkdir(dir.c_str(), 0700);  // the tests' own folder; a failure shows at the open
    return dir;
  }
  if (!AManagerRuntime.empty()) return AManagerRuntime;
  const uid_t uid = geteuid();
  if (uid == 0) {
    const std::string dir = std::string("/run/") + PackageName();
    // EEXIST is accepted, and the folder already there must then pass IsPrivateFolder. For
    // example, a 0755 folder owned by root passes, and a 0775 one fails on group write.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return {};
    return IsPrivateFolder(dir, uid) ? dir : std::string();
  }
  if (const std::string xdg = EnvValue("XDG_RUNTIME_DIR"); !xdg.empty() && IsOwnFolder(xdg))
    return xdg;
  // For uid 1000 the folder is named "<package>-1000".
  const std::string name = std::string(PackageName()) + "-" + std::to_string(uid);
  if (std::string dir = OwnFolder(SystemTempDir() + "/" + name); !dir.empty()) return dir;
  // Someone else took the name in the shared temporary folder first.
  const std::string home = EnvValue("HOME");
  // The fallback is reached only when the temporary-folder entry cannot be used. It is then a
  // hidden folder in $HOME, or empty when HOME is unset.
  return home.empty() ? std::string() : OwnFolder(home + "/." + name);
}

std::string TInstanceGuard::DefaultPath(const std::string& AManagerRuntime) {
  const std::string dir = InstanceLockDir(AManagerRuntime);
  // An empty folder gives an empty path, which Acquire refuses.
  return dir.empty() ? dir : dir + "/Global_{63FD9EDA-AC08-484A-8781-B000C0AAE585}.lock";
}

TInstanceGuard::~TInstanceGuard() { Release(); }

bool TInstanceGuard::Acquire(const std::string& APath) {
  // A repeated call keeps the descriptor already held and ignores APath.
  if (fFd >= 0) return true;
  if (APath.empty()) return false;
  // Only its owner (and root) can open it, so nobody else can hold its lock.
  int fd = open(APath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // With LOCK_NB, a lock held by another process fails at once instead of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  fFd = fd;
  return true;
}

void TInstanceGuard::Release() {
  if (fFd < 0) return;
  close(fFd);  // drops the lock; the file stays so that others can lock it
  fFd = -1;
}

// --- memory ---

namespace {

// Value in bytes of a "Key:   123 kB" line of a /proc file.
std::optional<uint64_t> ProcKb(const std::string& AFile, const std::string& AKey) {
  std::ifstream in(AFile);
  std::string line;
  while (std::getline(in, line)) {
    // The colon check stops prefix matches; for example, key "Mem" does not match a "MemTotal:"
    // line.
    if (line.compare(0, AKey.size(), AKey) != 0 || line.size() <= AKey.size() ||
        line[AKey.size()] != ':')
      continue;
    std::istringstream fields(line.substr(AKey.size() + 1));
    uint64_t kb = 0;
    // The first matching line decides: "123 kB" gives 125952 bytes, and text that is not a number
    // gives empty.
    if (fields >> kb) return kb * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> ProcessResidentBytes(int APid) {
  const std::string proc = APid == 0 ? "self" : std::to_string(APid);
  return ProcKb("/proc/" + proc + "/status", "VmRSS");
}

TMemoryStatus ReadMemoryStatus() {
  TMemoryStatus s;
  s.WorkingSet = ProcessResidentBytes();
  struct sysinfo si {};
  if (sysinfo(&si) == 0) {
    // sysinfo counts in units of mem_unit bytes, and a zero unit is taken as 1.
    uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    s.PhysTotal = si.totalram * unit;
    s.PhysAvail = ProcKb("/proc/meminfo", "MemAvailable").value_or(si.freeram * unit);
    s.PageTotal = si.totalswap * unit;
    s.PageAvail = si.freeswap * unit;
  }
  auto limit = ProcKb("/proc/meminfo", "CommitLimit");
  auto committed = ProcKb("/proc/meminfo", "Committed_AS");
  if (limit && committed) {
    s.VirtTotal = *limit;
    // The figure is clamped at 0 when more is committed than the limit allows; for example, limit
    // 8 GiB and committed 10 GiB give 0.
    s.VirtAvail = *committed < *limit ? *limit - *committed : 0;
  }
  return s;
}

// --- user and system ---

bool IsUserAdmin() { return geteuid() == 0; }

namespace {

std::string OsPrettyName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  const std::string key = "PRETTY_NAME=";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    // One pair of matching quotes is stripped: PRETTY_NAME="Some OS 1" gives Some OS 1.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

std::string OsDescription() {
  std::string result = OsPrettyName();
  struct utsname u {};
  if (uname(&u) == 0) {
    std::string kernel = std::string(u.sysname) + " " + u.release + " " + u.version + " " +
                         u.machine;
    result = result.empty() ? kernel : result + " (" + kernel + ")";
  }
  return result;
}

// --- console signals ---

namespace {

struct TSignalState {
  std::mutex lock;
  std::function<void(int)> handler;
  int pipe[2] = {-1, -1};
  bool started = false;
};

TSignalState& Signals() {
  // The state is never deleted, so the detached watcher and the signal handler can still reach it
  // while static objects are destroyed at exit.
  static TSignalState* state = new TSignalState;  // lives until _exit
  return *state;
}

// The handler only calls write, which may run inside a signal handler, and restores errno so the
// interrupted code does not see it change.
void OnSignal(int ASignal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(ASignal);
  [[maybe_unused]] ssize_t n = write(Signals().pipe[1], &byte, 1);
  errno = saved;
}

void SignalWatcher() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = read(Signals().pipe[0], &byte, 1);
    // A read interrupted by a signal is retried; end of file or any other error ends the thread.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::function<void(int)> handler;
    {
      std::lock_guard<std::mutex> guard(Signals().lock);
      // The handler is copied under the lock and called outside it, so a concurrent
      // InstallConsoleSignals can replace it without waiting.
      handler = Signals().handler;
    }
    if (handler) handler(byte);
  }
}

}  // namespace

void IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void InstallConsoleSignals(std::function<void(int)> AHandler) {
  TSignalState& s = Signals();
  std::lock_guard<std::mutex> guard(s.lock);
  s.handler = std::move(AHandler);
  if (s.started) return;
  // On failure `started` stays false, so a later call tries again.
  if (pipe2(s.pipe, O_CLOEXEC) != 0) return;
  // The watcher starts before the signal actions are installed, so a byte written by the first
  // signal has a reader.
  std::thread(SignalWatcher).detach();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  s.started = true;
}

// --- standard streams ---

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::string ReadStdinLine() {
  std::string line;
  // End of input or an error clears the stream state, so later calls can read again and this one
  // returns "".
  if (!std::getline(std::cin, line)) std::cin.clear();
  return line;
}

}  // namespace ostrel
