// What the service manager hears of a running service: STATUS= lines in the log's
// language, at most one a second, and, when it asks for a watchdog, WATCHDOG=1 at half
// its period while the main loop and the link's handler threads make progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ostrel {

struct TServerCounters;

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

// A ping is due when the main loop beat within AMainLimit and no handler thread has
// been inside one message for longer than AHandlerLimit. Scripts run on threads of
// their own and a kernel that answers nothing is waited for with a time-out, so
// neither holds either thread for longer.
bool WatchdogHealthy(std::chrono::milliseconds AMainAge, std::chrono::milliseconds AHandlerBusy,
                     std::chrono::milliseconds AMainLimit, std::chrono::milliseconds AHandlerLimit);

// What the monitor reads of the server on each pass.
struct TMonitorProbe {
  std::function<bool()> fStopping;
  // Kernel, connection, runs and reload refusal; asked only once ready (the
  // configuration exists from then on).
  std::function<void(TServiceState&)> fServer;
  // How long a link handler thread has been inside one message.
  std::function<std::chrono::milliseconds()> fHandlerBusy;
  // The configured kernel request time-out; asked only once ready.
  std::function<std::chrono::milliseconds()> fRequestTimeout;
};
// The probe of the running server: its configuration, kernel clients and ACounters.
TMonitorProbe ServerProbe(const TServerCounters& ACounters);

class TServiceMonitor {
 public:
  // A monotonic clock; a test drives its own.
  using TClock = std::function<std::chrono::milliseconds()>;
  // Sends one state to the service manager; 0 or errno.
  using TNotify = std::function<int(const std::string& AState)>;
  static std::chrono::milliseconds SteadyNow();

  TServiceMonitor(TNotify ANotify, std::optional<std::chrono::microseconds> AWatchdog,
                  TMonitorProbe AProbe, TClock AClock = SteadyNow);
  ~TServiceMonitor() { Stop(); }
  TServiceMonitor(const TServiceMonitor&) = delete;
  TServiceMonitor& operator=(const TServiceMonitor&) = delete;

  // Starts the thread (service mode); Stop ends and joins it, and must come before
  // what the probe reads goes away.
  void Start();
  void Stop();
  // The main loop shows its progress on every pass.
  void Beat();
  // Configuration and Python are loaded: the status tells what the server does.
  void SetReady();
  // One pass at the clock's time: sends the status and the ping that are due.
  void Pass();

 private:
  void Run();
  std::chrono::milliseconds Pause() const;

  const TNotify fNotify;
  const std::chrono::milliseconds fPeriod;  // of the watchdog; 0: none
  const TMonitorProbe fProbe;
  const TClock fClock;
  std::atomic<int64_t> fBeatMs{0};
  std::atomic<bool> fReady{false};
  // Pass only.
  std::string fLastStatus;
  std::optional<std::chrono::milliseconds> fLastStatusAt, fLastPingAt;
  // The thread.
  std::mutex fLock;
  std::condition_variable fWake;
  bool fStop = false;
  std::thread fThread;
};

}  // namespace ostrel
