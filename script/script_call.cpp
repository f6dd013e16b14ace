// Module-call locks and letting go of them while a call waits for the kernel.
#include "script/script_call.h"

#include "foundation/command_line.h"
#include "script/py_dm.h"
#include "script/py_registry.h"

namespace ostrel {

bool SerialisedWaits() {
  static const bool on = FindSwitch("pyserialwait");
  return on;
}

TScriptCall::TScriptCall() : fCallLock(ScriptCallLock()) { PyThreadMap().Lock().BeginRead(); }

TScriptCall::~TScriptCall() { PyThreadMap().Lock().EndRead(); }

void TScriptCall::Unlocked(const std::function<void()>& AWait) {
  TPyDM* dm = TPyDM::Instance();
  if (SerialisedWaits() || !dm) return AWait();
  PyThreadMap().Lock().EndRead();
  fCallLock.unlock();
  // The interpreter lock comes back first (inside dm->Unlocked), then these two.
  const auto retake = [this] {
    fCallLock.lock();
    PyThreadMap().Lock().BeginRead();
  };
  try {
    dm->Unlocked(AWait);
  } catch (...) {
    retake();
    throw;
  }
  retake();
}

}  // namespace ostrel
