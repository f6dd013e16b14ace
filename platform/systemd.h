// The systemd layer of the service host: unit files in the unit folder, systemctl
// and the signals that stand in for service controls.
// Errors are errno values; 0 is success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// The unit folder: $SS_SYSTEMD_UNIT_DIR when set and not empty, else the system one.
std::string SystemdUnitDir();
constexpr const char* kSystemUnitDir = "/etc/systemd/system";
// True when ADir names the system unit folder (the one systemd loads at boot).
bool IsSystemUnitDir(const std::string& ADir);
// "<unit folder>/<AName>.service"
std::string SystemdUnitPath(const std::string& AName);

// The Debian package's name (SS_PACKAGE_NAME of the build): its folders and its user.
const char* PackageName();

// Where the unit lets the server write.
enum TUnitFolders : uint8_t {
  ufOwn,      // beside the program and in WritablePaths (a program outside /usr)
  ufPackage,  // the package's state, logs, runtime and cache folders, as its user
};

struct TSystemdUnit {
  std::string Comment;      // the first line, "# " + Comment
  std::string Description;  // Description=
  std::string CommandLine;  // ExecStart=, a quoted command line
  std::vector<std::string> Requires;  // unit names, ".service" added when missing
  bool WantedByMultiUser = false;      // [Install] WantedBy=multi-user.target
  TUnitFolders Folders = ufOwn;
  std::vector<std::string> WritablePaths;  // ufOwn: ReadWritePaths=, each optional
  std::string User;  // ufPackage: User= and Group=, none when empty
};

// ExecStart value that systemd splits into the same words as ACommandLine: quotes
// keep grouping; backslash, "'", "%", "$", a lone ";" and control characters are
// escaped, so no line break or specifier can reach the unit file raw.
std::string EscapeExecStart(const std::string& ACommandLine);
// The inverse of EscapeExecStart.
std::string UnescapeExecStart(const std::string& AValue);
// The unit file's text.
std::string SystemdUnitText(const TSystemdUnit& AUnit);

// Writes (or replaces, atomically) the unit file of AName; creates a missing folder.
int WriteSystemdUnit(const std::string& AName, const TSystemdUnit& AUnit);
// Deletes the unit file of AName; ENOENT when there is none.
int DeleteSystemdUnit(const std::string& AName);
// The unescaped ExecStart of AName's unit file; empty when it cannot be read.
std::optional<std::string> ReadSystemdExecStart(const std::string& AName);

// Path of systemctl when it is installed, "" otherwise.
std::string SystemctlPath();
// Runs systemctl with AArgs (fork/exec, no shell, output discarded). The exit
// status, or -1 when it could not run or did not end within ATimeoutMs.
int RunSystemctl(const std::vector<std::string>& AArgs, int ATimeoutMs = 60000);

// Service controls delivered by signals: SIGTERM is stop, SIGUSR1 interrogate,
// SIGHUP the new-parameters control (reload).
enum TServiceControl : uint32_t {
  svcWake = 0,  // posted by the process itself to wake the waiter
  svcStop = 1,
  svcInterrogate = 4,
  svcShutdown = 5,
  svcParamChange = 6,
};
// Installs the signal handlers once per process; 0 or errno.
int InstallServiceSignals();
// Blocks until a control arrives; empty when the process has no control channel.
std::optional<TServiceControl> WaitServiceControl();
// Queues AControl for WaitServiceControl, as if a signal had brought it.
void PostServiceControl(TServiceControl AControl);
// The controls a full channel dropped since the last call. The signal handler only
// counts them (it may not log); the waiting side tells of them.
uint32_t TakeDroppedControls();

}  // namespace ostrel
