/*
 * Runs each ASelftitledThread's ThreadMain on its own std::thread or on the caller. ThreadMain
 * records the object in tCurrent, names the OS thread, runs Execute and then DoTerminate, and
 * swallows whatever they throw. Terminate raises the flag and calls TerminatedSet and every
 * registered TTerminateHook, so waits elsewhere can end. ATaskProcessor loops on a TEvent that
 * each pass resets and then waits on for GetPeriod milliseconds, while Force and Terminate set it.
 * GuardStep routes each step's exception to a report callback.
 */
#include "foundation/threads.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace ostrel {

namespace {

// Set only while ThreadMain runs, so Current, CurrentTerminated and TTerminateHook see nothing on
// other threads.
thread_local ASelftitledThread* tCurrent = nullptr;

}  // namespace

std::string ShortTypeName(const std::type_info& AType) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(AType.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : AType.name();
  size_t end = name.find('<');
  // Only a "::" before the first '<' counts: "ostrel::AQueueProcessor<ostrel::TItem>" gives
  // "AQueueProcessor<ostrel::TItem>".
  size_t cut = name.rfind("::", end == std::string::npos ? std::string::npos : end);
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

// --- TEvent ---

void TEvent::SetEvent() {
  std::lock_guard lock(fGuard);
  fSignalled = true;
  fChanged.notify_all();
}

void TEvent::ResetEvent() {
  std::lock_guard lock(fGuard);
  fSignalled = false;
}

bool TEvent::WaitFor(uint32_t ATimeout) {
  std::unique_lock lock(fGuard);
  if (ATimeout == INFINITE) {
    fChanged.wait(lock, [&] { return fSignalled; });
    return true;
  }
  // The predicate is checked again after each wake and at the deadline, so a spurious wake never
  // ends the wait early.
  return fChanged.wait_for(lock, std::chrono::milliseconds(ATimeout), [&] { return fSignalled; });
}

// --- GuardStep ---

bool GuardStep(const std::function<void()>& AStep,
               const std::function<void(const std::exception&, const std::string&)>& AReport,
               const std::string& AContext) {
  auto report = [&](const std::exception& e) {
    try {
      AReport(e, AContext);
    } catch (...) {  // a failing report must not end the thread
    }
  };
  try {
    AStep();
    return true;
  } catch (const std::exception& e) {
    report(e);
  } catch (...) {
    // Exceptions not derived from std::exception become a generic Exception, so AReport always
    // receives a std::exception.
    report(Exception("Неизвестное исключение"));
  }
  return false;
}

// --- ASelftitledThread ---

ASelftitledThread::ASelftitledThread() = default;

ASelftitledThread::~ASelftitledThread() {
  std::lock_guard lock(fJoinGuard);
  if (fThread.joinable()) {
    if (!fFinished.load()) {
      // Too late for a clean stop: the final class must call TerminateAndWait.
      std::fprintf(stderr, "%s уничтожен при работающем потоке\n", fName.c_str());
      std::abort();
    }
    // Reached when ThreadMain deletes its own object. A thread cannot join itself, so it detaches
    // instead.
    if (fThread.get_id() == std::this_thread::get_id()) {
      fThread.detach();
    } else {
      fThread.join();
    }
  }
}

void ASelftitledThread::Start() {
  // The flag is shared with RunOnCallingThread, so the body runs at most once however the two are
  // called.
  if (fStarted.exchange(true)) return;
  fName = ShortTypeName(typeid(*this));
  // Held until fThread is stored: a short body that frees its object must not run
  // its destructor before that.
  std::lock_guard lock(fStartGuard);
  fThread = std::thread([this] { ThreadMain(); });
}

void ASelftitledThread::RunOnCallingThread() {
  if (fStarted.exchange(true)) return;
  fName = ShortTypeName(typeid(*this));
  ThreadMain();
}

void ASelftitledThread::ThreadMain() {
  { std::lock_guard lock(fStartGuard); }
  tCurrent = this;
  fThreadId.store(static_cast<uint32_t>(gettid()));
  // Cut to 15 characters because the kernel limit of 16 bytes includes the terminating zero.
  pthread_setname_np(pthread_self(), fName.substr(0, 15).c_str());
  try {
    Execute();
  } catch (...) {  // the bases report their own failures; nothing may end the process
  }
  try {
    DoTerminate();
  } catch (...) {
  }
  tCurrent = nullptr;
  // Read before fFinished is set, since after that a destructor on another thread may free the
  // object.
  bool freeSelf = fFreeOnTerminate;
  fFinished.store(true);
  if (freeSelf) delete this;
}

void ASelftitledThread::Terminate() {
  fTerminated.store(true);
  TerminatedSet();
  std::lock_guard lock(fHooksGuard);
  for (auto& wake : fHooks) wake();
}

void ASelftitledThread::WaitFor() {
  std::lock_guard lock(fJoinGuard);
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void ASelftitledThread::TerminateAndWait() {
  Terminate();
  if (!fStarted.load()) {
    if (!fTerminationRun) {
      fTerminationRun = true;
      DoTerminate();
    }
    return;
  }
  if (fThread.get_id() == std::this_thread::get_id()) return;
  WaitFor();
}

std::string ASelftitledThread::ClassName() const {
  return fStarted.load() ? fName : ShortTypeName(typeid(*this));
}

ASelftitledThread* ASelftitledThread::Current() {
  return tCurrent;
}

bool ASelftitledThread::CurrentTerminated() {
  return tCurrent != nullptr && tCurrent->Terminated();
}

ASelftitledThread::TTerminateHook::TTerminateHook(std::function<void()> AWake)
    : fThread(tCurrent) {
  if (fThread == nullptr) return;
  std::lock_guard lock(fThread->fHooksGuard);
  fEntry = fThread->fHooks.insert(fThread->fHooks.end(), std::move(AWake));
}

ASelftitledThread::TTerminateHook::~TTerminateHook() {
  if (fThread == nullptr) return;
  std::lock_guard lock(fThread->fHooksGuard);
  fThread->fHooks.erase(fEntry);
}

// --- ATaskProcessor ---

ATaskProcessor::~ATaskProcessor() {
  TerminateAndWait();
}

void ATaskProcessor::Report(const std::exception& E, const std::string& AStep) {
  HandleException(E, ClassName() + AStep);
}

bool ATaskProcessor::Guard(const std::function<void()>& AStep, const std::string& AStepName) {
  return GuardStep(AStep, [this](const std::exception& E, const std::string& C) { Report(E, C); },
                   AStepName);
}

bool ATaskProcessor::Force() {
  // fExecution is true from the end of a wait until the next pass starts, and a Force in that span
  // is refused.
  if (fExecution.load()) return false;
  fForced.store(true);
  Guard([&] {
    BeforeForce();
    brake.SetEvent();
  }, "Force");
  return true;
}

void ATaskProcessor::Pause() {
  Guard([&] { fPaused.store(true); }, "Pause");
}

void ATaskProcessor::Play() {
  Guard([&] { fPaused.store(false); }, "Play");
}

void ATaskProcessor::Execute() {
  bool immediate = false;
  Guard([&] { immediate = StartAtOnce(); }, "Execute");
  // The first wait then returns at once, and immediate also skips the first reset that would clear
  // the event.
  if (immediate) brake.SetEvent();
  while (true) {
    // Cleared before fExecution, so that a Force accepted from now on is kept.
    if (!immediate) brake.ResetEvent();
    fForced.store(false);
    fExecution.store(false);
    if (Terminated()) break;  // a Terminate before the reset would be lost otherwise
    Guard([&] {
      uint32_t period = GetPeriod();
      // A period of 0 becomes 1 ms. INFINITE sleeps until Force or Terminate sets the event.
      brake.WaitFor(period == 0 ? 1 : period);
    }, "Execute");
    immediate = false;
    fExecution.store(true);
    if (Terminated()) break;
    if (fPaused.load()) continue;
    bool goOn = true;
    // A Process that throws is reported and leaves goOn true, so only a returned false ends the
    // loop.
    Guard([&] { goOn = Process(fForced.load()); }, "Process");
    if (!goOn) break;
  }
  fExecution.store(false);
  Guard([&] { AfterExecute(); }, "AfterExecute");
}

void ATaskProcessor::DoTerminate() {
  // The event lives as long as the object; nothing to release here.
}

void ATaskProcessor::TerminatedSet() {
  Guard([&] { brake.SetEvent(); }, "TerminatedSet");
}

}  // namespace ostrel
