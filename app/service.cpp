#include "app/service.h"

#include "foundation/exceptions.h"

// Placeholder bodies until the service host lands: installing and removing report
// that no service host is available, and service mode does not start.
namespace ostrel {

namespace {
constexpr uint32_t kCallNotImplemented = 120;
}

void Service::Install(uint32_t& AErrCode, const std::string&, const std::string&,
                      const std::string&, const std::string&, uint32_t,
                      const std::vector<std::string>&, uint32_t) {
  AErrCode = kCallNotImplemented;
}

void Service::Install(const std::string& AName, const std::string& ADisplayName,
                      const std::string& ADescription, const std::string& ACommandLine,
                      uint32_t AStartType, const std::vector<std::string>& ADependencies,
                      uint32_t AErrorControl) {
  uint32_t code = 0;
  Install(code, AName, ADisplayName, ADescription, ACommandLine, AStartType, ADependencies,
          AErrorControl);
  if (code) throw EOSError("System Error.  Code: " + std::to_string(code) + ".  The service host is not available");
}

void Service::Remove(uint32_t& AErrCode, const std::string&) { AErrCode = kCallNotImplemented; }

bool Service::Remove(const std::string& AServiceName) {
  uint32_t code = 0;
  Remove(code, AServiceName);
  if (code) throw EOSError("System Error.  Code: " + std::to_string(code) + ".  The service host is not available");
  return true;
}

std::string Service::GetPath(const std::string&) { return {}; }

bool Service::Run(const std::string&, TServiceProc, TServiceProc) { return false; }

void Service::Terminate(uint32_t) {}

}  // namespace ostrel
