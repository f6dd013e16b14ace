/*
 * Builds, writes, reads and deletes systemd service unit files for the server, runs systemctl as a
 * child process, and turns SIGTERM, SIGUSR1 and SIGHUP into service controls. SystemdUnitText
 * picks one of two unit layouts by TSystemdUnit::Folders and assembles them from escaping helpers
 * (SingleLine, EscapeSpecifiers, EscapeExecStart), so no field can break a line or slip a
 * specifier into the file. WriteSystemdUnit stores that text through a temporary file and a
 * rename, and ReadSystemdExecStart parses ExecStart= back through UnescapeExecStart. The control
 * side shares one process-wide self-pipe: the signal handler and PostServiceControl write one byte
 * per control, WaitServiceControl reads them in order, and TakeDroppedControls reports the bytes a
 * full pipe refused.
 */
#include "platform/systemd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace ostrel {

namespace {

namespace fs = std::filesystem;

// A unit name that is one plain file name and cannot be taken for an option.
bool ValidUnitName(const std::string& AName) {
  // Empty names are rejected here, so AName[0] below is always in range.
  if (AName.empty() || AName == "." || AName == "..") return false;
  const unsigned char first = static_cast<unsigned char>(AName[0]);
  // The first character must be a letter, digit or underscore, so a name such as "-x" (which
  // systemctl would read as an option) or ".hidden" fails here.
  if (!std::isalnum(first) && first != '_') return false;
  // The remaining characters may also be ":", "_", ".", "@" or "-"; a "/" or a blank anywhere
  // fails the name, so it cannot reach outside the unit folder.
  for (unsigned char c : AName)
    if (!std::isalnum(c) && !std::strchr(":_.@-", c)) return false;
  return true;
}

// Control characters become blanks and a final backslash (a line continuation
// for systemd) is dropped, so the value stays on its own line.
std::string SingleLine(const std::string& AText) {
  std::string result;
  // Each byte below 0x20 and DEL (0x7f) becomes one blank, and then all trailing backslashes are
  // stripped; e.g. "a", tab, "b", backslash becomes "a b".
  for (unsigned char c : AText) result += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  while (!result.empty() && result.back() == '\\') result.pop_back();
  return result;
}

// Doubles each "%" so systemd reads a literal percent sign instead of a specifier; e.g. "50%d"
// becomes "50%%d".
std::string EscapeSpecifiers(const std::string& AText) {
  std::string result;
  for (char c : AText) result += c == '%' ? std::string("%%") : std::string(1, c);
  return result;
}

// Only space and tab count as blanks, both for the lone ";" test in EscapeExecStart and for
// trimming keys in ReadSystemdExecStart.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Gives 0 to 15 for a hex digit in either case and -1 for any other character, which lets the "\x"
// decoder reject a malformed escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// SS_PACKAGE_NAME is fixed at build time; the package unit derives Documentation=, its State,
// Logs, Cache and Runtime folders and TMPDIR from it.
const char* PackageName() { return SS_PACKAGE_NAME; }

std::string SystemdUnitDir() {
  const char* dir = std::getenv("SS_SYSTEMD_UNIT_DIR");
  // Trailing slashes are trimmed so SystemdUnitPath never produces "//"; e.g. "/tmp/units//"
  // becomes "/tmp/units", while a lone "/" is kept because the loop stops at one character.
  std::string result = dir && *dir ? dir : kSystemUnitDir;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

bool IsSystemUnitDir(const std::string& ADir) {
  std::error_code ec;
  // The lexical test matches spellings such as "/etc/./systemd/system"; fs::equivalent also
  // matches a path that reaches the same directory through a symlink. The error_code overload
  // turns a missing path into false instead of an exception.
  return fs::path(ADir).lexically_normal() == fs::path(kSystemUnitDir) ||
         fs::equivalent(ADir, kSystemUnitDir, ec);
}

// AName is not checked here; WriteSystemdUnit, DeleteSystemdUnit and ReadSystemdExecStart run
// ValidUnitName before calling it.
std::string SystemdUnitPath(const std::string& AName) {
  return SystemdUnitDir() + "/" + AName + ".service";
}

// --- ExecStart ---

std::string EscapeExecStart(const std::string& ACommandLine) {
  std::string out;
  const size_t n = ACommandLine.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(ACommandLine[i]);
    switch (c) {
      // The backslash is doubled so every backslash left in the output begins an escape that
      // UnescapeExecStart decodes.
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\'"; continue;  // a literal character, not a quote
      case '%': out += "%%"; continue;
      // A doubled "$" keeps systemd from expanding the text as an environment variable.
      case '$': out += "$$"; continue;
      // Line breaks become two-character escapes, so the whole command stays on the single
      // ExecStart= line.
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      // A tab is copied as is, so the control-character branch below never turns it into "\x09".
      case '\t': out += '\t'; continue;
      default: break;
    }
    // Remaining control bytes, DEL included, become four characters; e.g. byte 0x01 is written
    // "\x01". The hex buffer holds those four characters plus the terminating NUL.
    if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == ';' && (i == 0 || IsBlank(ACommandLine[i - 1])) &&
               (i + 1 == n || IsBlank(ACommandLine[i + 1]))) {
      // A ";" counts as lone when the start or a blank precedes it and the end or a blank follows
      // it; e.g. it is escaped in "a ; b" but kept in "a;b" or "x ;y".
      out += "\\x3b";  // a lone ";" would separate a second command
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decodes in one left-to-right pass that consumes each escape whole; e.g. two backslashes followed
// by "x41" give one backslash and then "x41", not "A".
std::string UnescapeExecStart(const std::string& AValue) {
  std::string out;
  const size_t n = AValue.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = AValue[i];
    // Only a doubled "%%" or "$$" collapses to one character; a single "%" or "$" passes through
    // unchanged.
    if ((c == '%' || c == '$') && i + 1 < n && AValue[i + 1] == c) {
      out += c;
      ++i;
    } else if (c == '\\' && i + 1 < n) {
      const char e = AValue[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x':
          // "\x" needs two hex digits after it; e.g. "\x3b" gives ";", while "\xZ1" or a "\x" at
          // the very end keeps the characters "\x" and leaves the rest to the loop.
          if (i + 2 < n && HexDigit(AValue[i + 1]) >= 0 && HexDigit(AValue[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(AValue[i + 1]) * 16 + HexDigit(AValue[i + 2]));
            i += 2;
          } else {
            out += "\\x";
          }
          break;
        // For these characters the backslash is dropped; this also accepts escaped double quotes
        // and "\;", which EscapeExecStart itself never writes.
        case '\\': case '\'': case '"': case ';': out += e; break;
        // Any other escape is kept whole, so an unknown pair such as "\a" comes out exactly as it
        // went in.
        default: out += '\\'; out += e; break;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// --- unit files ---

namespace {

// Sandboxing that leaves the server its folders, its network and /proc/meminfo.
constexpr const char* kCommonHardening =
    "NoNewPrivileges=yes\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "RemoveIPC=yes\n"
    "KeyringMode=private\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "UMask=0027\n";

// A path for ReadWritePaths=: quoted, "-" so that a missing one is no error.
std::string OptionalPath(const std::string& APath) {
  // SingleLine runs first so no line break can end the directive; quotes and backslashes are
  // escaped, and "%" is doubled last. E.g. a path a"b becomes "-a\"b" with the surrounding quotes.
  std::string quoted = "\"-";
  for (char c : SingleLine(APath)) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return EscapeSpecifiers(quoted + "\"");
}

// ExecReload=: the program of ExecStart asked with "-reload", which waits for the
// running server's outcome, so that a refused reload fails "systemctl reload".
std::string ReloadLine(const TSystemdUnit& AUnit) {
  const std::string& line = AUnit.CommandLine;
  // Only a command line that begins with a quoted program gets the "-reload" call: the program is
  // the text up to and including the closing quote, e.g. "/opt/s/server" -config x gives
  // ExecReload="/opt/s/server" -reload.
  const size_t end = line.starts_with('"') ? line.find('"', 1) : std::string::npos;
  // An unquoted command line, or one with no closing quote, falls back to SIGHUP for the main
  // process, which OnControlSignal turns into svcParamChange.
  if (end == std::string::npos) return "ExecReload=/bin/kill -HUP $MAINPID\n";
  return "ExecReload=" + EscapeExecStart(line.substr(0, end + 1) + " -reload") + "\n";
}

std::string RequiresLines(const TSystemdUnit& AUnit) {
  std::string text;
  for (const std::string& dep : AUnit.Requires) {
    // Names that fail ValidUnitName are skipped without any error.
    if (!ValidUnitName(dep)) continue;
    // Any dot marks a name as already carrying its type, so "db" becomes "db.service" while
    // "net.target" or "my.app" is kept. Each name gets both Requires= and After=, so the
    // dependency is pulled in and ordered before this unit.
    const bool typed = dep.find('.') != std::string::npos;
    const std::string unit = typed ? dep : dep + ".service";
    text += "Requires=" + EscapeSpecifiers(unit) + "\nAfter=" + EscapeSpecifiers(unit) + "\n";
  }
  return text;
}

// The package's sandbox, tighter than a program elsewhere can have: the package ships
// this very text as its unit, so that "-install" of the packaged program writes the same.
constexpr const char* kPackageSandbox =
    "# Sandbox. Scripts arrive over the network: they may write only the service's own\n"
    "# folders, see no home folders, gain no privilege and reach the network only over\n"
    "# IPv4/IPv6 and local sockets.\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateUsers=yes\n"
    "PrivateIPC=yes\n"
    "PrivateMounts=yes\n"
    "ProtectHostname=yes\n"
    "ProtectClock=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "# Other processes hidden; /proc/meminfo (telemetry) stays readable, so no ProcSubset=pid.\n"
    "ProtectProc=invisible\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "KeyringMode=private\n"
    "DevicePolicy=closed\n"
    "SystemCallArchitectures=native\n"
    "# A call outside the list fails with EPERM instead of killing the whole server. Of\n"
    "# @resources the server needs only the processor pin.\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallFilter=sched_setaffinity\n"
    "SystemCallErrorNumber=EPERM\n";

// The packaged program's unit: the package's folders and user, and the sandbox above.
std::string PackageUnitText(const TSystemdUnit& AUnit) {
  // Every package-specific folder and path below follows this one name, so it changes together
  // with SS_PACKAGE_NAME.
  const std::string name = PackageName();
  std::string text = "# " + SingleLine(AUnit.Comment) + "\n";
  text += "# A unit of the same name under /etc/systemd/system (as \"-install\" writes it)\n"
          "# overrides the package's; local changes belong in a drop-in:\n"
          "#   systemctl edit vtr_ScriptingServer.service\n";
  text += "[Unit]\n";
  text += "Description=" + EscapeSpecifiers(SingleLine(AUnit.Description)) + "\n";
  text += "Documentation=man:" + name + "(1) file:/usr/share/doc/" + name + "/README.md.gz\n";
  text += "Wants=network-online.target\nAfter=network-online.target\n";
  text += RequiresLines(AUnit);
  text += "\n[Service]\n";
  text += "Type=notify\nNotifyAccess=main\n";
  text += "ExecStart=" + EscapeExecStart(AUnit.CommandLine) + "\n";
  text += ReloadLine(AUnit);
  text += "# Back after any end the manager did not ask for; not for ever after a start that\n"
          "# cannot succeed: unknown key, no Python, another instance, configuration.\n";
  text += "Restart=always\nRestartSec=5\nRestartPreventExitStatus=11 69 73 78\n";
  // With Type=notify, WatchdogSec=30 makes the manager restart the server when it sends no
  // watchdog notification for 30 seconds; TimeoutStopSec=30 limits how long a stop may take.
  text += "WatchdogSec=30\nTimeoutStopSec=30\n\n";
  // User= is written only for a name that passes ValidUnitName, and Group= reuses the same name;
  // otherwise neither line appears.
  if (!AUnit.User.empty() && ValidUnitName(AUnit.User))
    text += "User=" + AUnit.User + "\nGroup=" + AUnit.User + "\n";
  text += "UMask=0027\n";
  text += "# Folders of the service; the server takes them from the manager's variables.\n";
  for (const char* kind : {"State", "Logs", "Cache"})
    text += std::string(kind) + "Directory=" + name + "\n" + kind + "DirectoryMode=0750\n";
  text += "RuntimeDirectory=" + name + "\nRuntimeDirectoryMode=0755\n";
  text += "# The instance lock lives there; a start by hand as root shares it.\n"
          "RuntimeDirectoryPreserve=yes\n";
  text += "# The temporary root survives a restart, so the next start sees a run that ended\n"
          "# without stop.\n";
  // /var/cache/<name> is the folder that CacheDirectory=<name> above makes the manager create, so
  // TMPDIR points into a folder it sets up for the service.
  text += "Environment=TMPDIR=/var/cache/" + name + "\n";
  text += "# UTF-8 for the scripts unless the machine's locale says otherwise.\n"
          "Environment=LANG=C.UTF-8\nEnvironmentFile=-/etc/default/locale\n";
  text += "# What scripts print goes to the journal as plain text: no \"<N>\" priority prefixes.\n"
          "StandardOutput=journal\nStandardError=journal\nSyslogLevelPrefix=no\n\n";
  text += kPackageSandbox;
  // [Install] is written only when WantedByMultiUser is set; without it "systemctl enable" has no
  // target to attach the unit to.
  if (AUnit.WantedByMultiUser) text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

// ufOwn: the folders of a program outside /usr.
std::string OwnFolderLines(const TSystemdUnit& AUnit) {
  // The server writes beside its program, in its configuration's folder and below
  // the system temporary folder (whose leftovers must outlive a restart).
  std::string text = "ProtectSystem=full\nProtectHome=read-only\n";
  // Empty entries are skipped; every other path gets its own ReadWritePaths= line, which
  // OptionalPath marks so that a missing path is not an error.
  for (const std::string& path : AUnit.WritablePaths)
    if (!path.empty()) text += "ReadWritePaths=" + OptionalPath(path) + "\n";
  // The package unit empties the bounding set, while this layout keeps these four file-ownership
  // and file-access capabilities.
  text += "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER\n";
  return text;
}

}  // namespace

std::string SystemdUnitText(const TSystemdUnit& AUnit) {
  // ufPackage goes to PackageUnitText; every other Folders value gets the layout below, which has
  // no User= line and no folders managed by systemd.
  if (AUnit.Folders == ufPackage) return PackageUnitText(AUnit);
  std::string text = "# " + SingleLine(AUnit.Comment) + "\n";
  text += "[Unit]\n";
  text += "Description=" + EscapeSpecifiers(SingleLine(AUnit.Description)) + "\n";
  text += RequiresLines(AUnit);
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + EscapeExecStart(AUnit.CommandLine) + "\n";
  text += ReloadLine(AUnit);
  // Back after any end the manager did not ask for: a crash, a fatal stop, or a
  // script that ended the process with code 0. A stop by the manager stays a stop,
  // and a start that cannot succeed (strict key, no Python, another instance, the
  // configuration) is not tried for ever.
  text += "Restart=always\nRestartSec=5\nRestartPreventExitStatus=11 69 73 78\n";
  // No TimeoutStopSec= is written here, unlike in the package unit, so the manager's default stop
  // timeout applies.
  text += "WatchdogSec=30\n";
  // Scripts get UTF-8 text unless the machine sets its own locale.
  text += "Environment=LANG=C.UTF-8\nEnvironmentFile=-/etc/default/locale\n";
  // What scripts print cannot pose as a priority of the server's own lines.
  text += "SyslogLevelPrefix=no\n";
  text += OwnFolderLines(AUnit);
  // kCommonHardening closes [Service] and carries its own UMask=0027.
  text += kCommonHardening;
  if (AUnit.WantedByMultiUser) text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

int WriteSystemdUnit(const std::string& AName, const TSystemdUnit& AUnit) {
  // An invalid name returns EINVAL before anything touches the disk.
  if (!ValidUnitName(AName)) return EINVAL;
  const std::string dir = SystemdUnitDir();
  std::error_code ec;
  // create_directories succeeds when the folder already exists; any other failure is returned as
  // the value held in ec.
  fs::create_directories(dir, ec);
  if (ec) return ec.value();
  const std::string path = SystemdUnitPath(AName);
  // The process id in the name keeps two processes writing the same unit from sharing a temporary
  // file. The file sits in the same folder, so the rename below stays on one file system.
  const std::string temp = path + ".tmp" + std::to_string(getpid());
  // O_NOFOLLOW refuses to open through a symlink at the temporary name, O_TRUNC empties a leftover
  // file of the same name, and the mode 0644 is still reduced by the process umask.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  const std::string text = SystemdUnitText(AUnit);
  int err = 0;
  // write may take fewer bytes than asked, so the loop resumes at done; EINTR is retried and any
  // other error stops the loop.
  for (size_t done = 0; done < text.size() && !err;) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // fsync comes before the rename so the file's contents are on disk before the new name points at
  // them.
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  // The unit is replaced in one step: systemd never reads half a file.
  if (!err && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  // After any failure the temporary file is removed; a unit file that already existed stays as it
  // was, because the rename never happened.
  if (err) unlink(temp.c_str());
  return err;
}

int DeleteSystemdUnit(const std::string& AName) {
  // An invalid name reports ENOENT, the same result a caller gets for a missing unit.
  if (!ValidUnitName(AName)) return ENOENT;
  return unlink(SystemdUnitPath(AName).c_str()) == 0 ? 0 : errno;
}

std::optional<std::string> ReadSystemdExecStart(const std::string& AName) {
  if (!ValidUnitName(AName)) return std::nullopt;
  // Binary mode keeps carriage returns in the text so the loop can strip them itself.
  std::ifstream in(SystemdUnitPath(AName), std::ios::binary);
  if (!in) return std::nullopt;
  // Each ExecStart= in [Service] overwrites found, so the last one wins; found stays empty when
  // the file has none.
  std::optional<std::string> found;
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    // A line starting with "[" after any blanks sets the section to the rest of the line;
    // "[Service]" enters the service section and any other header leaves it.
    if (line[start] == '[') {
      section = line.substr(start);
      continue;
    }
    if (section != "[Service]") continue;
    const size_t eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    // The key is taken from the first non-blank character up to "=" and trimmed of trailing
    // blanks; e.g. "  ExecStart = /a b" gives the key ExecStart and the value "/a b".
    std::string key = line.substr(start, eq - start);
    while (!key.empty() && IsBlank(key.back())) key.pop_back();
    if (key != "ExecStart") continue;
    const size_t value = line.find_first_not_of(" \t", eq + 1);
    // A key with nothing after "=" yields an empty string, not nullopt.
    found = UnescapeExecStart(value == std::string::npos ? "" : line.substr(value));
  }
  return found;
}

// --- systemctl ---

std::string SystemctlPath() {
  // Only these two fixed locations are checked, never PATH; the first one that is executable wins.
  for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

int RunSystemctl(const std::vector<std::string>& AArgs, int ATimeoutMs) {
  const std::string exe = SystemctlPath();
  if (exe.empty()) return -1;
  // argv points into the strings of AArgs, which stay alive until execv; argv[0] is the bare name
  // and the list ends with the nullptr that execv needs.
  std::vector<char*> argv{const_cast<char*>("systemctl")};
  for (const std::string& arg : AArgs) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int null = open("/dev/null", O_RDWR);
    // stdin, stdout and stderr all go to /dev/null, so systemctl neither waits for input nor
    // writes into the server's output; if /dev/null cannot be opened, the child keeps the
    // inherited descriptors.
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execv(exe.c_str(), argv.data());
    // execv returns only on failure; _exit then ends the child without running atexit handlers or
    // flushing copied stdio buffers, and the parent sees exit status 127.
    _exit(127);
  }
  // The deadline uses steady_clock, so a change of the wall clock neither shortens nor stretches
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  int status = 0;
  for (;;) {
    // WNOHANG polling with 10 ms sleeps lets the loop check the deadline; the default 60000 ms
    // allows roughly 6000 polls.
    pid_t done = waitpid(pid, &status, WNOHANG);
    // A normal exit returns systemctl's own status; an end by a signal returns -1.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      // On timeout the child is killed and then reaped with a blocking waitpid, so no zombie
      // process is left behind.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// --- service controls by signal ---

namespace {

// The self-pipe that carries controls from the signal handler to the waiter.
struct TControlPipe {
  // fds[0] is read by WaitServiceControl and fds[1] is written by the handler and by
  // PostServiceControl; both stay -1 when pipe2 fails.
  int fds[2] = {-1, -1};
  // error keeps the errno of pipe2; while it is non-zero, installing handlers, waiting and posting
  // all do nothing.
  int error = 0;
  std::atomic<uint32_t> dropped{0};  // counted by the signal handler
  static_assert(std::atomic<uint32_t>::is_always_lock_free, "a signal handler may count");
  TControlPipe() {
    // O_CLOEXEC keeps children started with execv, such as systemctl, from inheriting the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error = errno;
      return;
    }
    // Only the write end is non-blocking: a writer never blocks on a full pipe, while
    // WaitServiceControl still blocks on an empty one.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);  // a full pipe drops
  }
};

TControlPipe& ControlPipe() {
  // The object is never deleted, so no destructor can close the descriptors while a handler may
  // still write. InstallServiceSignals calls this before installing any handler, so the handler
  // never triggers the first construction.
  static TControlPipe* pipe = new TControlPipe;  // used by the signal handler until _exit
  return *pipe;
}

void WriteControl(unsigned char AControl) {
  // errno is saved and restored because the handler can interrupt code that is about to read
  // errno; a failed one-byte write only increments the lock-free counter.
  const int saved = errno;
  if (write(ControlPipe().fds[1], &AControl, 1) != 1) ControlPipe().dropped.fetch_add(1);
  errno = saved;
}

void OnControlSignal(int ASignal) {
  // SIGUSR1 maps to svcInterrogate, SIGHUP to svcParamChange, and the only other installed signal,
  // SIGTERM, to svcStop.
  WriteControl(ASignal == SIGUSR1 ? svcInterrogate : ASignal == SIGHUP ? svcParamChange : svcStop);
}

}  // namespace

int InstallServiceSignals() {
  static std::mutex lock;
  static bool installed = false;
  std::lock_guard<std::mutex> guard(lock);
  // The mutex and flag make repeated or concurrent calls install the handlers once; later calls
  // return 0.
  if (installed) return 0;
  TControlPipe& pipe = ControlPipe();
  // When the pipe failed, its errno is returned and no handler is installed, so the signals keep
  // their default action.
  if (pipe.error) return pipe.error;
  struct sigaction sa {};
  sa.sa_handler = OnControlSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets interrupted system calls elsewhere resume instead of failing with EINTR; each
  // signal stays blocked while its own handler runs.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGUSR1, SIGHUP})
    if (sigaction(sig, &sa, nullptr) != 0) return errno;
  installed = true;
  return 0;
}

std::optional<TServiceControl> WaitServiceControl() {
  TControlPipe& pipe = ControlPipe();
  if (pipe.error) return std::nullopt;
  for (;;) {
    unsigned char byte = 0;
    // Blocks until a byte arrives; each byte is one control, taken in the order written.
    ssize_t n = read(pipe.fds[0], &byte, 1);
    // Every byte comes from WriteControl with a TServiceControl value small enough for one byte,
    // so the cast gives that value back.
    if (n == 1) return static_cast<TServiceControl>(byte);
    // EINTR is retried; any other failure or end of file returns nullopt.
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

void PostServiceControl(TServiceControl AControl) {
  // This uses the same one-byte write as the signal handler, so a posted svcWake or svcShutdown
  // queues behind controls already waiting, and a full pipe drops and counts it the same way.
  if (!ControlPipe().error) WriteControl(static_cast<unsigned char>(AControl));
}

// exchange(0) reads and resets the count in one atomic step, so a drop counted by a handler at the
// same moment is kept for the next call.
uint32_t TakeDroppedControls() { return ControlPipe().dropped.exchange(0); }

}  // namespace ostrel
