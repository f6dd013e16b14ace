// The shared objects of script runs: creation at start-up, release at process end.
#include "script/py_registry.h"

#include "foundation/root.h"
#include "logging/log.h"
#include "script/py_prepared.h"
#include "script/py_thread.h"

namespace ostrel {

namespace {

struct TRegistries {
  TPyThreadMap* fThreadMap = nullptr;
  TKernelRequestMap* fRequestMap = nullptr;
  TMutableInteger* fRequestCounter = nullptr;
  TMutableInteger* fRunCounter = nullptr;
  TMutableInteger* fLostDoneCounter = nullptr;
  TPyThreadQueue* fQueue = nullptr;
  std::mutex* fCallLock = nullptr;
  std::atomic<bool> fClosing{false};
};

// Created once and never freed: runs that end while the process stops may still
// reach them, and the process ends with _exit.
TRegistries& Registries() {
  static TRegistries registries;
  return registries;
}

std::once_flag gCreateOnce;

TRegistries& Created() {
  PyThreadRegistriesCreate();
  return Registries();
}

}  // namespace

void TKernelRequestMap::OnValueNotify(const TMap<int32_t, TSimpleJdun<int32_t>*>&,
                                      TSimpleJdun<int32_t>* const& Value,
                                      TCollectionNotification Action) {
  if (Action == cnRemoved && Value) Value->Cancel();
}

TPyThreadQueue::TPyThreadQueue() : AQueueProcessor<APyThread*>(1, 0, false) { Start(); }

TPyThreadQueue::~TPyThreadQueue() { TerminateAndWait(); }

void TPyThreadQueue::HandleException(const std::exception& E, const std::string& Context) {
  TLog::Err(E, "PyThreadQueue." + Context);
}

bool TPyThreadQueue::Add(APyThread* ARun) {
  bool direct = false;
  {
    std::lock_guard<std::mutex> lock(fDirect);
    // Nothing ahead of it and the gate open: started here, without a hand-off to the
    // worker; a run added meanwhile queues behind the closed gate.
    direct = fPending.load() == 0 && !Terminated() && fEvent.WaitFor(0);
    if (direct)
      fEvent.ResetEvent();
    else
      ++fPending;
  }
  if (direct) {
    StartRun(ARun);
    return true;
  }
  if (Put(ARun)) return true;
  --fPending;
  return false;
}

bool TPyThreadQueue::Idle() { return fPending.load() == 0 && fEvent.WaitFor(0); }

void TPyThreadQueue::Process(APyThread*& Item) {
  // Every run sets the gate, also when it gets no sub-interpreter, so this wait ends.
  fEvent.WaitFor(INFINITE);
  fEvent.ResetEvent();
  APyThread* run = Item;
  Item = nullptr;
  struct TStarted {
    std::atomic<int>& fPending;
    ~TStarted() { --fPending; }
  } started{fPending};
  StartRun(run);
}

// The gate is closed for ARun; the run opens it, or this does when it cannot start.
void TPyThreadQueue::StartRun(APyThread* ARun) {
  // A thread made ahead takes the run when one is there.
  if (PyPrepared().Take(ARun)) return;
  try {
    ARun->Start();
  } catch (const std::exception& E) {
    // The run never ran: its script-done must say so, and the line must name it.
    fEvent.SetEvent();
    ARun->StartFailed(E);
    delete ARun;
  } catch (...) {
    fEvent.SetEvent();
    ARun->StartFailed(Exception("Неизвестное исключение"));
    delete ARun;
  }
}

void PyThreadRegistriesCreate() {
  std::call_once(gCreateOnce, [] {
    TRegistries& r = Registries();
    r.fThreadMap = new TPyThreadMap();
    r.fRequestMap = new TKernelRequestMap();
    r.fRequestCounter = new TMutableInteger(0, true);
    r.fRunCounter = new TMutableInteger(0, true);
    r.fLostDoneCounter = new TMutableInteger(0, true);
    r.fQueue = new TPyThreadQueue();
    r.fCallLock = new std::mutex();
  });
}

void RegisterPyThreadInitialization() {
  DeferInitialization("App.Py.Thread", &PyThreadRegistriesCreate, 999);
}

void PyThreadRegistriesRelease() {
  TRegistries& r = Registries();
  if (!r.fQueue) return;
  r.fClosing = true;
  r.fThreadMap->ForEachValue([](APyThread* const& ARun) {
    ARun->Terminate();
    return true;
  });
  r.fRequestMap->Clear();  // cancels every waiter: the reads end at once
}

bool PyThreadRegistriesClosing() { return Registries().fClosing.load(); }

TPyThreadMap& PyThreadMap() { return *Created().fThreadMap; }
TKernelRequestMap& KernelRequestMap() { return *Created().fRequestMap; }
TMutableInteger& RequestCounter() { return *Created().fRequestCounter; }
TMutableInteger& RunCounter() { return *Created().fRunCounter; }
TMutableInteger& LostDoneCounter() { return *Created().fLostDoneCounter; }
TPyThreadQueue& PyThreadQueue() { return *Created().fQueue; }
std::mutex& ScriptCallLock() { return *Created().fCallLock; }

}  // namespace ostrel
