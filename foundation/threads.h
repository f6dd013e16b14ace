// Bases of the long-lived worker threads: ASelftitledThread (a thread named after its
// class), ATaskProcessor (a periodic task) and AQueueProcessor<T> (a first-in-first-out
// work queue). No failure inside a worker's loop ends the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>

#include "foundation/exceptions.h"

namespace ostrel {

// Class name without namespace: "ostrel::TKivoClientLivener" -> "TKivoClientLivener".
std::string ShortTypeName(const std::type_info& AType);

// A time-out in milliseconds that never ends.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// A manual-reset event.
class TEvent {
 public:
  explicit TEvent(bool AInitialState = false) : fSignalled(AInitialState) {}
  void SetEvent();
  void ResetEvent();
  // True when the event is (or becomes) set within ATimeout milliseconds.
  bool WaitFor(uint32_t ATimeout = INFINITE);

 private:
  std::mutex fGuard;
  std::condition_variable fChanged;
  bool fSignalled;
};

// A thread that carries the name of its most derived class ("TKivoClientLivener"),
// visible in /proc/<pid>/task/<tid>/comm (cut to 15 characters).
//
// The thread does not run until Start() is called; a class that starts at
// construction calls Start() as the last step of its (final) constructor. Before
// its members go, the final class's destructor must call TerminateAndWait(): the
// thread may still be running the class's own virtual operations.
class ASelftitledThread {
 public:
  ASelftitledThread();
  virtual ~ASelftitledThread();
  ASelftitledThread(const ASelftitledThread&) = delete;
  ASelftitledThread& operator=(const ASelftitledThread&) = delete;

  void Start();
  // Runs the thread body on the calling thread instead of a new one (a thread made
  // ahead for it) and returns when it has ended. Only for objects that free
  // themselves: nobody may wait for them.
  void RunOnCallingThread();
  // Asks the thread to end: sets Terminated, calls TerminatedSet and wakes a
  // WaitFor of a counter that this thread sleeps in.
  void Terminate();
  bool Terminated() const { return fTerminated.load(); }
  // Waits until the thread body and its termination step have ended. Not from the
  // thread itself.
  void WaitFor();
  // Terminate, then WaitFor; a thread that never started runs only its termination
  // step, on the caller. Safe to call more than once and from the thread itself.
  void TerminateAndWait();
  bool Started() const { return fStarted.load(); }
  bool Finished() const { return fFinished.load(); }

  // The object deletes itself when its thread ends (set before Start).
  void SetFreeOnTerminate(bool AValue) { fFreeOnTerminate = AValue; }
  bool FreeOnTerminate() const { return fFreeOnTerminate; }

  // Name of the most derived class, without namespace.
  std::string ClassName() const;
  // Operating-system id of the thread (0 before it runs).
  uint32_t ThreadID() const { return fThreadId.load(); }

  // The object whose thread is the calling thread, or nullptr.
  static ASelftitledThread* Current();
  // Whether the calling thread is a worker thread that has been told to terminate.
  static bool CurrentTerminated();

  // While alive, calls AWake when the calling worker thread is told to terminate (so
  // that a sleep elsewhere can end); does nothing on other threads.
  class TTerminateHook {
   public:
    explicit TTerminateHook(std::function<void()> AWake);
    ~TTerminateHook();
    TTerminateHook(const TTerminateHook&) = delete;
    TTerminateHook& operator=(const TTerminateHook&) = delete;

   private:
    ASelftitledThread* fThread;
    std::list<std::function<void()>>::iterator fEntry;
  };

 protected:
  // The thread body.
  virtual void Execute() = 0;
  // The termination step: runs on the thread after Execute (or on the destroying
  // thread when the thread never started).
  virtual void DoTerminate() {}
  // Called by Terminate on the calling thread.
  virtual void TerminatedSet() {}

 private:
  void ThreadMain();

  std::thread fThread;
  std::atomic<bool> fStarted{false};
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  std::atomic<uint32_t> fThreadId{0};
  bool fFreeOnTerminate = false;
  bool fTerminationRun = false;  // the termination step ran without a thread
  std::string fName;             // fixed at Start
  std::mutex fStartGuard;
  std::mutex fJoinGuard;
  std::mutex fHooksGuard;
  std::list<std::function<void()>> fHooks;
};

// Runs AStep and hands any failure to AReport with AContext; whether AStep succeeded.
bool GuardStep(const std::function<void()>& AStep,
               const std::function<void(const std::exception&, const std::string&)>& AReport,
               const std::string& AContext);

// A periodic task: sleeps GetPeriod() milliseconds, then runs Process; Force makes
// the step run at once, Pause/Play skip and resume steps.
class ATaskProcessor : public ASelftitledThread {
 public:
  ATaskProcessor() = default;
  ~ATaskProcessor() override;

  // False while a step runs; otherwise wakes the thread for a forced step.
  bool Force();
  void Pause();
  void Play();
  bool Paused() const { return fPaused.load(); }

 protected:
  virtual bool StartAtOnce() { return false; }
  virtual void AfterExecute() {}
  virtual void BeforeForce() {}
  // Context is the class name directly followed by the step ("TLivenerProcess").
  // Called from the task's thread and from callers of Force, Pause, Play, Terminate.
  virtual void HandleException(const std::exception& E, const std::string& Context) = 0;
  // One step; False ends the loop.
  virtual bool Process(bool Forced) = 0;
  // Milliseconds to sleep before the next step; 0 counts as 1, INFINITE waits for Force.
  virtual uint32_t GetPeriod() = 0;

  void Execute() override;
  void DoTerminate() override;
  void TerminatedSet() override;

 private:
  void Report(const std::exception& E, const std::string& AStep);
  bool Guard(const std::function<void()>& AStep, const std::string& AStepName);

  std::atomic<bool> fForced{false};
  TEvent brake;
  std::atomic<bool> fExecution{false};
  std::atomic<bool> fPaused{false};
};

// A worker that owns a first-in-first-out queue and processes its items one at a
// time, in the order of Put. Items refused by Put stay with the caller; every item
// the queue accepted gets OnItemFinalize exactly once.
template <class T>
class AQueueProcessor : public ASelftitledThread {
 public:
  // Capacity only pre-sizes the queue (negative: EArgumentOutOfRange); Sleeptime
  // above 0 bounds the idle wait; FinallyFree makes the object delete itself when
  // its thread ends.
  AQueueProcessor(int32_t Capacity, int32_t Sleeptime, bool FinallyFree);
  ~AQueueProcessor() override;

  bool Put(const T& Item) { return Append([&] { storage.push_back(Item); }); }
  // Moves from Item only when it is accepted.
  bool Put(T&& Item) { return Append([&] { storage.push_back(std::move(Item)); }); }
  // Finalises every waiting item, in queue order.
  void Clear();
  // Refuses items from now on and drops the waiting ones.
  void Stop();
  void Proceed() { pause.store(false); }
  int32_t GetCount();
  int32_t Count() { return GetCount(); }

 protected:
  // Context: "Put", "Clear", "Execute", "OnItemFinalize", "TerminatedSet",
  // "OnThreadTerminate". Called from the worker and from callers of Put and Clear.
  virtual void HandleException(const std::exception& E, const std::string& Context) = 0;
  // The new number of waiting items, after every Put, take and Clear; under cs.
  virtual void CountChanged(int32_t Count) { (void)Count; }
  virtual void BeforeTake() {}
  virtual void Process(T& Item) = 0;
  virtual void OnItemFinalize(T& Item) { (void)Item; }

  void Execute() override;
  void DoTerminate() override;
  void TerminatedSet() override;

 private:
  bool Guard(const std::function<void()>& AStep, const std::string& AContext) {
    return GuardStep(AStep, [this](const std::exception& E, const std::string& C) {
      HandleException(E, C);
    }, AContext);
  }
  bool Append(const std::function<void()>& APush);
  std::optional<T> Take();
  void Finalize(T& Item) {
    Guard([&] { OnItemFinalize(Item); }, "OnItemFinalize");
  }

  std::deque<T> storage;
  TEvent brake;
  std::recursive_mutex cs;  // callbacks under cs may use the queue again
  uint32_t timeout;
  std::atomic<bool> pause{false};
};

// --- AQueueProcessor<T> ---

template <class T>
AQueueProcessor<T>::AQueueProcessor(int32_t Capacity, int32_t Sleeptime, bool FinallyFree)
    : timeout(Sleeptime > 0 ? static_cast<uint32_t>(Sleeptime) : INFINITE) {
  if (Capacity < 0) throw EArgumentOutOfRange("Ёмкость очереди вне допустимого диапазона");
  SetFreeOnTerminate(FinallyFree);
}

template <class T>
AQueueProcessor<T>::~AQueueProcessor() {
  TerminateAndWait();
}

template <class T>
bool AQueueProcessor<T>::Append(const std::function<void()>& APush) {
  if (pause.load()) return false;
  bool appended = false;
  Guard([&] {
    std::lock_guard lock(cs);
    // Once told to terminate, the final Clear may already have run.
    if (Terminated()) return;
    APush();
    appended = true;
    // Once queued the item belongs to the queue, whatever CountChanged does.
    Guard([&] { CountChanged(static_cast<int32_t>(storage.size())); }, "Put");
  }, "Put");
  if (appended) Guard([&] { brake.SetEvent(); }, "Put");
  return appended;
}

template <class T>
void AQueueProcessor<T>::Clear() {
  std::lock_guard lock(cs);
  std::deque<T> items;
  items.swap(storage);
  for (T& item : items) Guard([&] { OnItemFinalize(item); }, "Clear");
  Guard([&] { CountChanged(0); }, "Clear");
}

template <class T>
void AQueueProcessor<T>::Stop() {
  pause.store(true);
  Clear();
}

template <class T>
int32_t AQueueProcessor<T>::GetCount() {
  std::lock_guard lock(cs);
  return static_cast<int32_t>(storage.size());
}

template <class T>
std::optional<T> AQueueProcessor<T>::Take() {
  std::lock_guard lock(cs);
  if (storage.empty()) return std::nullopt;
  std::optional<T> item(std::move(storage.front()));
  storage.pop_front();
  Guard([&] { CountChanged(static_cast<int32_t>(storage.size())); }, "Execute");
  return item;
}

template <class T>
void AQueueProcessor<T>::Execute() {
  auto report = [this](const std::exception& E, const std::string& C) {
    if (!Terminated()) HandleException(E, C);
  };
  while (true) {
    // Reset before looking: a Put or Terminate from now on sets it again.
    brake.ResetEvent();
    if (Terminated()) break;
    GuardStep([&] { BeforeTake(); }, report, "Execute");
    std::optional<T> item;
    if (!GuardStep([&] { item = Take(); }, report, "Execute")) continue;
    if (!item) {
      brake.WaitFor(timeout);
      continue;
    }
    if (Terminated()) {
      Finalize(*item);
      break;
    }
    std::exception_ptr failure;
    try {
      Process(*item);
    } catch (...) {
      failure = std::current_exception();
    }
    Finalize(*item);
    if (failure) GuardStep([&] { std::rethrow_exception(failure); }, report, "Execute");
  }
}

template <class T>
void AQueueProcessor<T>::DoTerminate() {
  Guard([&] { Clear(); }, "OnThreadTerminate");
}

template <class T>
void AQueueProcessor<T>::TerminatedSet() {
  Guard([&] { brake.SetEvent(); }, "TerminatedSet");
}

}  // namespace ostrel
