// What the service manager hears of a running service: STATUS= lines in the log's
// language, at most one a second, and, when it asks for a watchdog, WATCHDOG=1 at half
// its period while the main loop and the link's handler threads make progress.
#pragma once

#include <chrono>
#include <string>

namespace ostrel {

// What the status line is made of.
struct TServiceState {
  bool fReady = false;     // configuration and Python are loaded
  bool fStopping = false;
  std::string fHost;       // the configured kernel
  int fPort = 0;
  bool fConnected = false;
  int fActive = 0, fQueued = 0;  // script runs
  std::string fReloadRefusal;    // why the last reload kept the settings in force
};
std::string ServiceStatusText(const TServiceState& AState);

// The main loop shows its progress on every pass.
void MainLoopBeat();
// A ping is due when the main loop beat within AMainLimit and no handler thread has
// been inside one message for longer than AHandlerLimit. Scripts run on threads of
// their own and a kernel that answers nothing is waited for with a time-out, so
// neither holds either thread for longer.
bool WatchdogHealthy(std::chrono::milliseconds AMainAge, std::chrono::milliseconds AHandlerBusy,
                     std::chrono::milliseconds AMainLimit, std::chrono::milliseconds AHandlerLimit);

// Starts the monitor thread (service mode); it lives until the process ends.
void StartServiceMonitor();
// Configuration and Python are loaded: the status tells what the server does.
void ServiceMonitorReady();

}  // namespace ostrel
