// The service host: installs, removes and runs the program as a system service
// (the systemd stand-in for the Windows service manager). Error codes are errno
// values, except 1060 for a service that does not exist.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/manager_environment.h"

namespace ostrel {

using TServiceProc = std::function<void()>;
// A reload: empty when the new settings are in force, else why the old ones stay.
using TReloadProc = std::function<std::string()>;

// Where the installed service may write: beside its program and in AWritable, or
// (Packaged) only in the package's own folders, as AUser when that is not empty.
struct TServiceSandbox {
  bool Packaged = false;
  std::vector<std::string> Writable;
  std::string User;
};

class Service {
 public:
  Service() = delete;

  // The system error code of a service that does not exist.
  static constexpr uint32_t kErrorServiceDoesNotExist = 1060;
  // Start type that starts the service with the system.
  static constexpr uint32_t kAutoStart = 2;
  // Service control codes handled by the control handler.
  static constexpr uint32_t kControlStop = 1;
  static constexpr uint32_t kControlInterrogate = 4;
  static constexpr uint32_t kControlShutdown = 5;
  static constexpr uint32_t kControlParamChange = 6;

  // AErrCode is 0 on success, else the system error code.
  static void Install(uint32_t& AErrCode, const std::string& AName,
                      const std::string& ADisplayName, const std::string& ADescription,
                      const std::string& ACommandLine, uint32_t AStartType,
                      const std::vector<std::string>& ADependencies, uint32_t AErrorControl,
                      const TServiceSandbox& ASandbox = {});
  // Raises EOSError when the form above reports an error.
  static void Install(const std::string& AName, const std::string& ADisplayName,
                      const std::string& ADescription, const std::string& ACommandLine,
                      uint32_t AStartType, const std::vector<std::string>& ADependencies,
                      uint32_t AErrorControl, const TServiceSandbox& ASandbox = {});
  static void Remove(uint32_t& AErrCode, const std::string& AServiceName);
  // False when no such service exists; raises EOSError for any other error.
  static bool Remove(const std::string& AServiceName);
  // The command line registered for the service; empty when it cannot be read.
  static std::string GetPath(const std::string& AServiceName);
  // Starts the dispatcher; true once the service reports itself running (false
  // when it was stopped again before this returned). Raises
  // EOSError when the service cannot report running (the wait never hangs). The
  // service's states go to the notification address of AManager.
  static bool Run(const std::string& AServiceName, TServiceProc AServiceMain,
                  TServiceProc AServiceStop,
                  const TManagerEnvironment& AManager = TManagerEnvironment::FromProcess());
  // The service has loaded what it needs to serve: only now does the manager hear
  // READY=1 (the running report before it only says that the start goes on).
  static void ReportReady();
  // Called on the new-parameters control (SIGHUP) and by Reload, between RELOADING=1
  // and READY=1.
  static void SetReload(TReloadProc AReload);
  // Reloads once the service is ready, one reload at a time; empty when the new
  // settings are in force, else why not. A refusal stays in ReloadRefusal (and in
  // the manager's STATUS=) until a reload succeeds.
  static std::string Reload();
  static std::string ReloadRefusal();
  // Reports the service stopped with ACode, then calls the stop callback.
  static void Terminate(uint32_t ACode);
  // The control handler: stop and shutdown terminate, interrogate reports running,
  // new parameters reload.
  static void Control(uint32_t AControl);
};

}  // namespace ostrel
