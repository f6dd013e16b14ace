#include "app/service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/exceptions.h"
#include "logging/log.h"
#include "platform/systemd.h"

namespace ostrel {

namespace {

constexpr uint32_t kServiceWin32ShareProcess = 0x20;
constexpr uint32_t kStateStopped = 1;
constexpr uint32_t kStateStartPending = 2;
constexpr uint32_t kStateRunning = 4;
constexpr uint32_t kAcceptStopShutdown = 5;
constexpr uint32_t kStartWaitHintMs = 5000;
// The manager's own start time-out: a service main routine that has not reported
// by then never will.
constexpr auto kStartTimeout = std::chrono::seconds(30);

// In the order of the Windows service status structure.
struct TServiceStatus {
  uint32_t ServiceType = kServiceWin32ShareProcess;
  uint32_t CurrentState = kStateStopped;
  uint32_t ControlsAccepted = kAcceptStopShutdown;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
};

enum TStartState { stWaiting, stRunning, stFailed };

struct TServiceHost {
  std::mutex lock;  // guards every field below
  std::string name;
  TServiceProc main, stop;
  std::shared_ptr<const TManagerEnvironment> manager = std::make_shared<TManagerEnvironment>();
  TReloadProc reload;
  std::mutex reloading;  // one reload at a time, whoever asks
  std::string refusal;   // why the last reload kept the settings in force
  bool ready = false;  // READY=1 has been sent
  TServiceStatus status;
  // The start signal stays given once given, so a waiter that comes late sees it.
  TStartState start = stWaiting;
  std::string failure;
  std::condition_variable started;
};

TServiceHost& Host() {
  static TServiceHost* host = new TServiceHost;  // used by the dispatcher until _exit
  return *host;
}

uint64_t MonotonicUsec() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Tells the manager of the running service AState.
int Notify(const std::string& AState) {
  std::shared_ptr<const TManagerEnvironment> manager;
  {
    std::lock_guard<std::mutex> guard(Host().lock);
    manager = Host().manager;
  }
  return manager->Notify(AState);
}

std::string ErrorText(int ACode) {
  char buf[256];
  return strerror_r(ACode, buf, sizeof buf);
}

[[noreturn]] void RaiseOSError(uint32_t ACode) {
  throw EOSError("Системная ошибка. Код: " + std::to_string(ACode) + ". " +
                 ErrorText(static_cast<int>(ACode)));
}

// SetServiceStatus of the stand-in: running is READY=1 once the service is ready
// (before, a status line that the start goes on), stopped is STOPPING=1; start
// pending needs no message. 0 or the error of the notification.
int ReportStatus(const TServiceStatus& AStatus, bool AReady) {
  switch (AStatus.CurrentState) {
    case kStateRunning: return Notify(AReady ? "READY=1" : "STATUS=Запуск...");
    case kStateStopped: return Notify("STOPPING=1");
    default: return 0;
  }
}

// Sets the status under the lock and reports the result.
template <typename F>
int UpdateStatus(F AChange) {
  TServiceStatus status;
  bool ready;
  {
    std::lock_guard<std::mutex> guard(Host().lock);
    AChange(Host().status);
    status = Host().status;
    ready = Host().ready;
  }
  return ReportStatus(status, ready);
}

void SignalStart(TStartState AState, const std::string& AFailure = "") {
  TServiceHost& host = Host();
  {
    std::lock_guard<std::mutex> guard(host.lock);
    host.start = AState;
    host.failure = AFailure;
  }
  host.started.notify_all();
}

void ServiceMainRoutine() {
  int err = InstallServiceSignals();
  if (err) {
    SignalStart(stFailed, "Не удалось зарегистрировать обработчик управления службой: " + ErrorText(err));
    PostServiceControl(svcWake);  // the dispatcher has nothing left to serve
    return;
  }
  err = UpdateStatus([](TServiceStatus& s) {
    s = TServiceStatus();
    s.CurrentState = kStateStartPending;
    s.CheckPoint = 1;
    s.WaitHint = kStartWaitHintMs;
  });
  if (!err)
    err = UpdateStatus([](TServiceStatus& s) {
      s.CurrentState = kStateRunning;
      s.CheckPoint = 0;
      s.WaitHint = 0;
    });
  if (err) {
    SignalStart(stFailed, "Не удалось сообщить состояние службы диспетчеру служб: " + ErrorText(err));
    PostServiceControl(svcWake);
    return;
  }
  SignalStart(stRunning);
  TServiceProc main;
  {
    std::lock_guard<std::mutex> guard(Host().lock);
    main = Host().main;
  }
  if (main) main();
}

// The dispatcher ends once the service has stopped or could not start.
bool DispatcherDone() {
  std::lock_guard<std::mutex> guard(Host().lock);
  return Host().start == stFailed ||
         (Host().start == stRunning && Host().status.CurrentState == kStateStopped);
}

// Controls that a full channel dropped are told here: the signal handler only counts.
void TellDroppedControls() {
  const uint32_t dropped = TakeDroppedControls();
  if (dropped && TLog::Exists())
    TLog::Warn("Команды управления службой потеряны (канал переполнен): %u", {dropped});
}

void Dispatcher() {
  std::thread(ServiceMainRoutine).detach();
  while (!DispatcherDone()) {
    auto control = WaitServiceControl();
    TellDroppedControls();
    if (!control) return;
    Service::Control(*control);
  }
}

}  // namespace

void Service::Install(uint32_t& AErrCode, const std::string& AName,
                      const std::string& ADisplayName, const std::string& ADescription,
                      const std::string& ACommandLine, uint32_t AStartType,
                      const std::vector<std::string>& ADependencies, uint32_t,
                      const TServiceSandbox& ASandbox) {
  TSystemdUnit unit;
  unit.Folders = ASandbox.Packaged ? ufPackage : ufOwn;
  unit.WritablePaths = ASandbox.Writable;
  unit.User = ASandbox.User;
  unit.Comment = ADescription;
  unit.Description = ADisplayName;
  unit.CommandLine = ACommandLine;
  unit.Requires = ADependencies;
  unit.WantedByMultiUser = AStartType == kAutoStart;
  AErrCode = static_cast<uint32_t>(WriteSystemdUnit(AName, unit));
  if (AErrCode || !IsSystemUnitDir(SystemdUnitDir()) || SystemctlPath().empty()) return;
  // The unit is written; a manager that is not running changes nothing about that.
  RunSystemctl({"daemon-reload"});
  if (AStartType == kAutoStart) RunSystemctl({"enable", AName + ".service"});
}

void Service::Install(const std::string& AName, const std::string& ADisplayName,
                      const std::string& ADescription, const std::string& ACommandLine,
                      uint32_t AStartType, const std::vector<std::string>& ADependencies,
                      uint32_t AErrorControl, const TServiceSandbox& ASandbox) {
  uint32_t code = 0;
  Install(code, AName, ADisplayName, ADescription, ACommandLine, AStartType, ADependencies,
          AErrorControl, ASandbox);
  if (code) RaiseOSError(code);
}

void Service::Remove(uint32_t& AErrCode, const std::string& AServiceName) {
  if (access(SystemdUnitPath(AServiceName).c_str(), F_OK) != 0 &&
      (errno == ENOENT || errno == ENOTDIR)) {
    AErrCode = kErrorServiceDoesNotExist;
    return;
  }
  const bool manager = IsSystemUnitDir(SystemdUnitDir()) && !SystemctlPath().empty();
  if (manager) RunSystemctl({"disable", AServiceName + ".service"});
  const int err = DeleteSystemdUnit(AServiceName);
  AErrCode = err == ENOENT ? kErrorServiceDoesNotExist : static_cast<uint32_t>(err);
  if (!err && manager) RunSystemctl({"daemon-reload"});
}

bool Service::Remove(const std::string& AServiceName) {
  uint32_t code = 0;
  Remove(code, AServiceName);
  if (code == kErrorServiceDoesNotExist) return false;
  if (code) RaiseOSError(code);
  return true;
}

std::string Service::GetPath(const std::string& AServiceName) {
  if (AServiceName.empty()) return {};
  return ReadSystemdExecStart(AServiceName).value_or("");
}

bool Service::Run(const std::string& AServiceName, TServiceProc AServiceMain,
                  TServiceProc AServiceStop, const TManagerEnvironment& AManager) {
  TServiceHost& host = Host();
  {
    std::lock_guard<std::mutex> guard(host.lock);
    host.name = AServiceName;
    host.manager = std::make_shared<TManagerEnvironment>(AManager);
    host.main = std::move(AServiceMain);
    host.stop = std::move(AServiceStop);
    host.status = TServiceStatus();
    host.ready = false;
    host.start = stWaiting;
    host.failure.clear();
  }
  std::thread(Dispatcher).detach();
  std::unique_lock<std::mutex> guard(host.lock);
  if (!host.started.wait_for(guard, kStartTimeout, [&] { return host.start != stWaiting; }))
    throw EOSError("Служба " + AServiceName + " не сообщила о запуске за " +
                   std::to_string(kStartTimeout.count()) + " с");
  if (host.start == stFailed) throw EOSError(host.failure);
  // A stop that came while the start was reported leaves the service stopped.
  return host.status.CurrentState != kStateStopped;
}

void Service::ReportReady() {
  {
    std::lock_guard<std::mutex> guard(Host().lock);
    if (Host().status.CurrentState != kStateRunning) return;
    Host().ready = true;
  }
  Notify("READY=1");
}

void Service::SetReload(TReloadProc AReload) {
  std::lock_guard<std::mutex> guard(Host().lock);
  Host().reload = std::move(AReload);
}

std::string Service::Reload() {
  TServiceHost& host = Host();
  std::lock_guard<std::mutex> one(host.reloading);
  TReloadProc reload;
  {
    std::lock_guard<std::mutex> guard(host.lock);
    if (host.ready && host.status.CurrentState == kStateRunning) reload = host.reload;
  }
  // Not ready yet, or stopping: the start's own load stands.
  if (!reload) return "Служба не готова к перечитыванию настроек";
  Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicUsec()));
  const std::string refusal = reload();
  {
    std::lock_guard<std::mutex> guard(host.lock);
    host.refusal = refusal;
  }
  Notify("READY=1");
  return refusal;
}

std::string Service::ReloadRefusal() {
  std::lock_guard<std::mutex> guard(Host().lock);
  return Host().refusal;
}

void Service::Terminate(uint32_t ACode) {
  UpdateStatus([ACode](TServiceStatus& s) {
    s.CurrentState = kStateStopped;
    s.Win32ExitCode = ACode;
  });
  PostServiceControl(svcWake);  // lets the dispatcher see the stopped state
  TServiceProc stop;
  {
    std::lock_guard<std::mutex> guard(Host().lock);
    stop = Host().stop;
  }
  if (stop) stop();
}

void Service::Control(uint32_t AControl) {
  switch (AControl) {
    case kControlStop:
    case kControlShutdown:
      Terminate(0);
      break;
    case kControlParamChange:
      Reload();
      break;
    case kControlInterrogate:
      UpdateStatus([](TServiceStatus& s) {
        s.CurrentState = kStateRunning;
        s.Win32ExitCode = 0;
        s.CheckPoint = 0;
        s.WaitHint = 0;
      });
      break;
    default:
      break;
  }
}

}  // namespace ostrel
