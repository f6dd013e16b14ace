// One module call of a running script and the locks it holds, in their order: the
// interpreter lock (held by Python when it calls the module), ScriptCallLock and the
// run registry's shared lock. A call that waits for the kernel lets go of all three for
// the wait, so that the other runs go on meanwhile, unless serialised waits are on.
#pragma once

#include <functional>
#include <mutex>

namespace ostrel {

class TScriptCall {
 public:
  // Takes ScriptCallLock, then the registry's lock shared; the calling thread holds
  // the interpreter lock.
  TScriptCall();
  ~TScriptCall();
  TScriptCall(const TScriptCall&) = delete;
  TScriptCall& operator=(const TScriptCall&) = delete;

  // Runs AWait without the three locks and takes them again, in their order, before
  // it returns (also when AWait fails). With serialised waits it just runs AWait.
  void Unlocked(const std::function<void()>& AWait);

 private:
  std::unique_lock<std::mutex> fCallLock;
};

// The "pyserialwait" switch: reads and sends wait for the kernel holding every lock of
// the call, so that one script at a time talks to the kernel.
bool SerialisedWaits();

}  // namespace ostrel
