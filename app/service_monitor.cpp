#include "app/service_monitor.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "app/service.h"
#include "app/ventar_app.h"
#include "config/config.h"
#include "foundation/server_counters.h"
#include "foundation/format.h"
#include "link/kivo_async_handler.h"
#include "link/kivo_client.h"
#include "platform/systemd.h"
#include "script/run_watch.h"

namespace ostrel {

namespace {

using std::chrono::milliseconds;
using TClock = std::chrono::steady_clock;

constexpr milliseconds kTick{250};
constexpr milliseconds kStatusGap{1000};

int64_t NowMs() {
  return std::chrono::duration_cast<milliseconds>(TClock::now().time_since_epoch()).count();
}

std::atomic<int64_t> gMainBeatMs{0};
std::atomic<bool> gReady{false};

TServiceState CurrentState() {
  TServiceState state;
  state.fReady = gReady;
  state.fStopping = !VentarApp::Running;
  if (!state.fReady) return state;
  // The configuration exists from before ready on (gReady orders the two).
  if (const TConfig* config = TConfig::Instance()) {
    state.fHost = config->KernelHost();
    state.fPort = config->KernelPort();
  }
  ForEachClient([&](IKivoMsgSender&) {
    state.fConnected = true;
    return false;
  });
  // The same counters as the metrics and the "runs" totals.
  const TRunCounters& runs = RunCounters().fRuns;
  state.fActive = static_cast<int>(runs.fActive.Get());
  state.fQueued = static_cast<int>(runs.fQueued.Get());
  state.fReloadRefusal = Service::ReloadRefusal();
  return state;
}

void Monitor(std::optional<std::chrono::microseconds> AWatchdog) {
  std::string lastStatus;
  int64_t lastStatusMs = 0, lastPingMs = 0;
  const milliseconds period =
      AWatchdog ? std::chrono::duration_cast<milliseconds>(*AWatchdog) : milliseconds(0);
  for (;;) {
    const int64_t now = NowMs();
    const std::string status = ServiceStatusText(CurrentState());
    if (status != lastStatus && now - lastStatusMs >= kStatusGap.count()) {
      SdNotify("STATUS=" + status);
      lastStatus = status;
      lastStatusMs = now;
    }
    if (period.count() > 0 && now - lastPingMs >= period.count() / 2) {
      // A reply the kernel never sends is given up after the request time-out.
      const milliseconds timeout(gReady ? KernelRequestTimeoutMs()
                                        : TCfg::kDefaultKernelRequestTimeout * 1000);
      const milliseconds handlerLimit = timeout + period;
      if (WatchdogHealthy(milliseconds(now - gMainBeatMs.load()), MsgHandlerBusyFor(),
                          period / 2, handlerLimit)) {
        SdNotify("WATCHDOG=1");
        lastPingMs = now;
      }
    }
    std::this_thread::sleep_for(period.count() > 0 ? std::min(kTick, period / 4) : kTick);
  }
}

}  // namespace

namespace {

std::string WorkText(const TServiceState& AState) {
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
  if (AState.fReloadRefusal.empty()) return WorkText(AState);
  return WorkText(AState) + "; настройки не изменены: " + AState.fReloadRefusal;
}

void MainLoopBeat() { gMainBeatMs = NowMs(); }

bool WatchdogHealthy(milliseconds AMainAge, milliseconds AHandlerBusy, milliseconds AMainLimit,
                     milliseconds AHandlerLimit) {
  return AMainAge <= AMainLimit && AHandlerBusy <= AHandlerLimit;
}

void StartServiceMonitor() {
  MainLoopBeat();
  std::thread(Monitor, WatchdogPeriod()).detach();
}

void ServiceMonitorReady() { gReady = true; }

}  // namespace ostrel
