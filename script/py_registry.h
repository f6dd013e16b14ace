// The process-wide objects that script runs share: the start queue with its gate, the
// run registry by thread id, the registry of state reads waiting for the kernel, the
// request, run and lost-report counters, and the lock that serialises script module calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/map.h"
#include "foundation/threads.h"
#include "foundation/waiters.h"

namespace ostrel {

class APyThread;

// Runs by operating-system thread id; the map never owns a run.
class TPyThreadMap : public TAsyncMap<uint32_t, APyThread*> {
 public:
  // The map's lock, for a module call that holds it shared across the call.
  TRWLock& Lock() { return Sync; }
};

// Waiting state reads by request number; a removed waiter is cancelled.
class TKernelRequestMap : public TAsyncMap<int32_t, TSimpleJdun<int32_t>*> {
 protected:
  void OnValueNotify(const TMap<int32_t, TSimpleJdun<int32_t>*>& Sender,
                     TSimpleJdun<int32_t>* const& Value, TCollectionNotification Action) override;
};

// Starts queued runs one at a time: the next only after the previous one has set
// the gate from inside its new sub-interpreter (or has failed to get one).
class TPyThreadQueue : public AQueueProcessor<APyThread*> {
 public:
  TPyThreadQueue();
  ~TPyThreadQueue() override;
  // The start gate; set by a run as its first step.
  TEvent& Gate() { return fEvent; }
  // Starts a run at once when nothing waits and the gate is open, else queues it;
  // false when the queue is stopped (the run stays with the caller).
  bool Add(APyThread* ARun);
  // Nothing waits to start: no run queued or being started, and the gate is open.
  bool Idle();

 protected:
  void HandleException(const std::exception& E, const std::string& Context) override;
  void Process(APyThread*& Item) override;

 private:
  void StartRun(APyThread* ARun);

  TEvent fEvent{true};
  std::atomic<int> fPending{0};  // queued or being started by the worker
  std::mutex fDirect;            // a start without the worker against a queued one
};

// --- process-wide instances (valid from PyThreadRegistriesCreate to process end) ---
TPyThreadMap& PyThreadMap();
TKernelRequestMap& KernelRequestMap();
TMutableInteger& RequestCounter();
TMutableInteger& RunCounter();
// Script-done reports that could not be sent to the kernel since start.
TMutableInteger& LostDoneCounter();
TPyThreadQueue& PyThreadQueue();
std::mutex& ScriptCallLock();
// True once the release at process end has begun: new state reads do not wait.
bool PyThreadRegistriesClosing();

// The deferred initialisation "App.Py.Thread" (priority 999): creates the objects.
void PyThreadRegistriesCreate();
void RegisterPyThreadInitialization();
// Module finalisation: asks every registered run to terminate and cancels every
// waiting read. The objects themselves stay valid, so runs still ending can reach them.
void PyThreadRegistriesRelease();

}  // namespace ostrel
