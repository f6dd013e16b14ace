// The service host: installs, removes and runs the program as a system service
// (the systemd stand-in for the Windows service manager).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrel {

using TServiceProc = std::function<void()>;

class Service {
 public:
  Service() = delete;

  // AErrCode is 0 on success, else the system error code.
  static void Install(uint32_t& AErrCode, const std::string& AName,
                      const std::string& ADisplayName, const std::string& ADescription,
                      const std::string& ACommandLine, uint32_t AStartType,
                      const std::vector<std::string>& ADependencies, uint32_t AErrorControl);
  // Raises EOSError when the form above reports an error.
  static void Install(const std::string& AName, const std::string& ADisplayName,
                      const std::string& ADescription, const std::string& ACommandLine,
                      uint32_t AStartType, const std::vector<std::string>& ADependencies,
                      uint32_t AErrorControl);
  static void Remove(uint32_t& AErrCode, const std::string& AServiceName);
  // False when no such service exists; raises EOSError for any other error.
  static bool Remove(const std::string& AServiceName);
  // The command line registered for the service; empty when it cannot be read.
  static std::string GetPath(const std::string& AServiceName);
  // True once the service reports itself running.
  static bool Run(const std::string& AServiceName, TServiceProc AServiceMain,
                  TServiceProc AServiceStop);
  static void Terminate(uint32_t ACode);
};

}  // namespace ostrel
