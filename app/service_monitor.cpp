/*
 * Turns a snapshot of the server into the service manager's STATUS= line and decides when a
 * WATCHDOG=1 ping is due. A background thread calls Pass repeatedly, sleeping for Pause between
 * calls. Pass reads the readiness flag set by SetReady and the main-loop time stored by Beat; both
 * are atomics because they are written from other threads. Pass reads fProbe on every call. It
 * sends a status only when the text changes, and pings only when both the main loop and the
 * handler threads look alive. Stop ends the thread; the destructor calls it too.
 */
#include "app/service_monitor.h"

#include <algorithm>

#include "app/service.h"
#include "app/ventar_app.h"
#include "config/config.h"
#include "foundation/format.h"
#include "foundation/server_counters.h"
#include "link/kivo_async_handler.h"
#include "link/kivo_client.h"

namespace ostrel {

namespace {

using std::chrono::milliseconds;

// The longest sleep between passes, whatever the watchdog period.
constexpr milliseconds kTick{250};
constexpr milliseconds kStatusGap{1000};

std::string WorkText(const TServiceState& AState) {
  // An empty host or a non-positive port means no kernel is configured. This is also what a null
  // configuration in ServerProbe leaves behind.
  if (AState.fHost.empty() || AState.fPort <= 0) return "Ядро не задано в конфигурации";
  const std::string kernel = Format("%s:%d", {AState.fHost, AState.fPort});
  if (!AState.fConnected) return Format("Ожидание подключения к Ядру %s", {kernel});
  return Format("Подключен к Ядру %s; сценариев выполняется: %d, в очереди: %d",
                {kernel, AState.fActive, AState.fQueued});
}

}  // namespace

std::string ServiceStatusText(const TServiceState& AState) {
  if (AState.fStopping) return "Останов...";
  if (!AState.fReady) return "Запуск...";
  // A refusal from the last reload is appended to the normal text, so the status keeps showing it
  // until a reload succeeds.
  if (AState.fReloadRefusal.empty()) return WorkText(AState);
  return WorkText(AState) + "; настройки не изменены: " + AState.fReloadRefusal;
}

bool WatchdogHealthy(milliseconds AMainAge, milliseconds AHandlerBusy, milliseconds AMainLimit,
                     milliseconds AHandlerLimit) {
  // Both bounds are inclusive, so an age exactly at the limit still counts as healthy.
  return AMainAge <= AMainLimit && AHandlerBusy <= AHandlerLimit;
}

TMonitorProbe ServerProbe(const TServerCounters& ACounters) {
  TMonitorProbe probe;
  probe.fStopping = [] { return !VentarApp::Running; };
  // Captures ACounters by reference, so the counters must outlive every pass that calls this.
  probe.fServer = [&ACounters](TServiceState& AState) {
    if (const TConfig* config = TConfig::Instance()) {
      AState.fHost = config->KernelHost();
      AState.fPort = config->KernelPort();
    }
    // The link counts as connected when at least one kernel client exists.
    AState.fConnected = ConnectedClients() > 0;
    // The same counters as the metrics and the "runs" totals.
    AState.fActive = static_cast<int>(ACounters.fRuns.fActive.Get());
    AState.fQueued = static_cast<int>(ACounters.fRuns.fQueued.Get());
    AState.fReloadRefusal = Service::ReloadRefusal();
  };
  probe.fHandlerBusy = [] { return MsgHandlerBusyFor(); };
  probe.fRequestTimeout = [] { return milliseconds(KernelRequestTimeoutMs()); };
  return probe;
}

milliseconds TServiceMonitor::SteadyNow() {
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

TServiceMonitor::TServiceMonitor(TNotify ANotify, std::optional<std::chrono::microseconds> AWatchdog,
                                 TMonitorProbe AProbe, TClock AClock)
    : fNotify(std::move(ANotify)),
      fPeriod(AWatchdog ? std::chrono::duration_cast<milliseconds>(*AWatchdog) : milliseconds(0)),
      fProbe(std::move(AProbe)),
      fClock(std::move(AClock)) {}

void TServiceMonitor::Start() {
  // Beats before the thread starts. Otherwise fBeatMs is still 0 and the first pass would see the
  // whole clock value as the main loop's age. A second Start, or a Start after Stop, creates no
  // new thread.
  Beat();
  std::lock_guard<std::mutex> guard(fLock);
  if (!fThread.joinable() && !fStop) fThread = std::thread(&TServiceMonitor::Run, this);
}

void TServiceMonitor::Stop() {
  {
    std::lock_guard<std::mutex> guard(fLock);
    // fStop is set under the lock so the wait predicate in Run cannot miss it between its check
    // and its sleep.
    fStop = true;
  }
  fWake.notify_all();
  // A later call, such as the destructor's, finds the thread already joined and does nothing.
  if (fThread.joinable()) fThread.join();
}

void TServiceMonitor::Beat() { fBeatMs = fClock().count(); }

void TServiceMonitor::SetReady() { fReady = true; }

void TServiceMonitor::Pass() {
  const milliseconds now = fClock();
  TServiceState state;
  state.fReady = fReady;
  state.fStopping = fProbe.fStopping();
  if (state.fReady) fProbe.fServer(state);
  const std::string status = ServiceStatusText(state);
  // A changed text within a second of the last one is held back and sent on a later pass if it is
  // still different. For example, "Запуск..." is sent at 0 ms, and a ready text seen at 400 ms
  // waits for the first pass at 1000 ms or later.
  if (status != fLastStatus && (!fLastStatusAt || now - *fLastStatusAt >= kStatusGap)) {
    fNotify("STATUS=" + status);
    fLastStatus = status;
    fLastStatusAt = now;
  }
  // Pings come at most every half period. For example, a 30 s watchdog gives one ping per 15 s,
  // and a period of 0 disables pings.
  if (fPeriod.count() <= 0 || (fLastPingAt && now - *fLastPingAt < fPeriod / 2)) return;
  // A reply the kernel never sends is given up after the request time-out.
  const milliseconds timeout = state.fReady ? fProbe.fRequestTimeout()
                                            : milliseconds(TCfg::kDefaultKernelRequestTimeout * 1000);
  // For a 30 s period and a 10 s request timeout: the main loop must have beaten within 15 s, and
  // a handler may be inside one message for up to 40 s. If the check fails, fLastPingAt stays put,
  // so the next pass checks again.
  if (WatchdogHealthy(now - milliseconds(fBeatMs.load()), fProbe.fHandlerBusy(), fPeriod / 2,
                      timeout + fPeriod)) {
    fNotify("WATCHDOG=1");
    fLastPingAt = now;
  }
}

milliseconds TServiceMonitor::Pause() const {
  // A quarter of the period, capped at 250 ms. For example, a 600 ms period gives 150 ms, so
  // several passes fall inside each half period.
  return fPeriod.count() > 0 ? std::min(kTick, fPeriod / 4) : kTick;
}

void TServiceMonitor::Run() {
  std::unique_lock<std::mutex> guard(fLock);
  while (!fStop) {
    // The lock is released during Pass so that Stop can take it. wait_for returns early as soon as
    // fStop is set.
    guard.unlock();
    Pass();
    guard.lock();
    fWake.wait_for(guard, Pause(), [this] { return fStop; });
  }
}

}  // namespace ostrel
