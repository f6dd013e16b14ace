// The application's main procedure around VentarApp::Run: command-line keys, the
// instance guard, console and service mode, the one-time Startup, Reinit, and the
// main loop with memory telemetry, the alive file and the main-thread work queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/exit_codes.h"
#include "foundation/server_counters.h"
#include "link/kivo_sender.h"
#include "logging/logger.h"
#include "platform/manager_environment.h"
#include "platform/process.h"

namespace ostrel {

// Colours of the texts the application prints on the console.
enum TShellColor : uint8_t { scDefault, scRed, scGreen, scYellow, scMagenta, scCyan };

// What the application asks of the operator console. The console unit installs its
// own implementation with SetShellConsole; the plain one prints to standard output
// (ANSI colours only on a terminal) and has no commands and no reader.
class IShellConsole {
 public:
  virtual ~IShellConsole() = default;
  virtual void Write(const std::string& AText, TShellColor AColor) = 0;
  virtual void WriteLn(const std::string& AText, TShellColor AColor) = 0;
  virtual void SetTitle(const std::string& ATitle) = 0;
  // "preserve" and "module", registered by Startup in every mode.
  virtual void RegisterStartupCommands() = 0;
  // The other operator commands (console mode).
  virtual void RegisterAppCommands() = 0;
  // Appended to the command list that "?" prints.
  virtual void SetHelpFooter(const std::string& AFooter) = 0;
  // Starts the reader (when console input is on); AUnknownLine answers lines that
  // name no command.
  virtual void StartReader(std::function<std::string(const std::string& ALine)> AUnknownLine) = 0;
};

// AConsole must live until the process ends; nullptr restores the plain console.
void SetShellConsole(IShellConsole* AConsole);
IShellConsole& ShellConsole();

class TServiceMonitor;

// Module initialisation of the application (run state, exit hook; AManager is what
// the service manager said at start, AMonitor what tells it how the server does in
// service mode, ALinkCounters what every kernel client Reinit creates counts into,
// AKernelHandlers the handler factory of those clients, AKernelAtOnce the handler each
// of them offers messages first) and finalisation (instance guard released, run state
// cleared). AManager, AMonitor and ALinkCounters outlive the application.
void InitializeApplication(const TManagerEnvironment& AManager, TServiceMonitor& AMonitor,
                           TLinkCounters& ALinkCounters, TKivoMsgHandlerFactory AKernelHandlers,
                           TKivoMsgHandler AKernelAtOnce = {});
void FinalizeApplication();

// The exit code of a start whose configuration cannot be loaded or applied (EX_CONFIG
// of sysexits.h). On a running server, reinit keeps the settings in force instead.
constexpr int kExitConfig = kExitConfigLoad;

// The one-time working-phase start (first call) followed by Reinit.
void Startup();
// Creates the logger registry and the configuration object.
void InitLogAndConfig();

// The key of a first parameter (PCRE2 key pattern), empty when it does not match.
std::string ParseKey(const std::string& AParam);
// Seconds of the "telemetry" switch; 0 when missing, not an integer or not > 0. A
// value given but not usable fills AWarning.
int TelemetryPeriod(std::string* AWarning = nullptr);
// The command line registered for the service: quoted executable, " sc@RUN" and
// every parameter after the first.
std::string ServiceCommandLine();
// The folder of the executable in a registered service command line; empty when the
// line does not have the expected form.
std::string ServiceExeFolder(const std::string& ACommandLine);

// A log line that service mode also sends to the journal: its syslog priority, taken
// from the logger it went to (errors, the application log's warnings and stop lines),
// never from text a script wrote, and the script run it tells of (0: none). Empty for
// the lines that stay in the log only.
struct TJournalLine {
  int fPriority;
  int fRun;
};
std::optional<TJournalLine> JournalLineOf(const std::string& AText, TLoggerChannel AChannel);

// "ПАМЯТЬ | ..." of a memory status; empty when no item can be read.
std::string TelemetryLine(const TMemoryStatus& AStatus);
// "<Name>_<InitTime ddmmyyhhnnss>_<pid>.alive"
std::string AliveFileName();

}  // namespace ostrel
