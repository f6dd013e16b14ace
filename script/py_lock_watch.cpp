// The interpreter lock hand-over between sub-interpreters.
//
// From 3.9 to 3.12 the lock is shared by all interpreters, but the request to drop it
// is kept per interpreter: a waiting thread, after one switch interval, sets the
// request of its own interpreter, and only threads of that interpreter look at it.
// A thread of another interpreter that computes without calling out therefore keeps
// the lock until it blocks or ends. (3.8 and older keep one request for the process;
// from 3.13 the waiting thread sets the request of the holder's thread itself.)
//
// The watch makes the request where it is seen. Up to 3.11 a watcher thread samples the holder
// of the lock (the current thread state of the process, which these versions keep
// in one place) every 2 ms while a run wants the lock and another thread may want it
// too (another run, or a thread a script left behind). A holder seen
// twice in a row belongs to an interpreter whose threads keep the lock;
// a short-lived hand-over thread then creates a thread state in that interpreter and
// waits for the lock with it. After one switch interval its wait sets the request of
// the holder's own interpreter, the holder lets go at its next check, the hand-over
// thread takes the lock, deletes its thread state and releases the lock at once, and
// the runs that were waiting compete for it as Python threads normally do (the busy
// thread may win again; the next sample then repeats the hand-over). The cost is a
// few switch intervals of delay each time a waiting run needs the lock, and one short
// lock round per hand-over for the busy one; nothing is sampled while at most one
// run is active and no interpreter is left to a script's threads, nor while no run is
// active at all: threads left behind by scripts compete only among themselves then,
// which is their scripts' business, and the idle server sleeps.
//
// 3.12 keeps the current thread state per thread, so the holder cannot be read from
// outside. There a probe thread of the main interpreter takes the lock and gives it
// back once per sample; when the probe has waited for it longer than two switch
// intervals, some thread keeps it, and every registered interpreter gets a hand-over
// thread (the holder's among them lets it go; the others wait their turn and give the
// lock back at once). Another round follows each further two intervals of waiting.
//
// An interpreter is used by a hand-over only while it is registered here; a run
// removes its interpreter before ending it and waits, without the lock, until a
// hand-over that uses it is over, so no foreign thread state is left in it.
#include "script/py_lock_watch.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace ostrel {

namespace {

// Well below CPython's default switch interval (5 ms), so that a hand-over starts
// soon, without making the watcher a load of its own.
constexpr std::chrono::milliseconds kSample{2};
// Two default switch intervals: a thread that waits longer is kept from the lock.
constexpr int64_t kProbeStallUs = 10000;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TPyLockWatch* TPyLockWatch::CreateFor(const TPyApi& AApi, TPyLockRequest ARequest) {
  if (!AApi.PyThreadState_GetInterpreter) return nullptr;
  if (ARequest == TPyLockRequest::kSampleHolder && AApi.PyThreadState_UncheckedGet) {
    auto* watch = new TPyLockWatch(AApi);
    watch->fSamplers = 1;
    std::thread([watch] { watch->WatchHolder(); }).detach();
    return watch;
  }
  if (ARequest == TPyLockRequest::kProbe && AApi.PyInterpreterState_Main) {
    auto* watch = new TPyLockWatch(AApi);
    watch->fSamplers = 2;
    std::thread([watch] { watch->Probe(); }).detach();
    std::thread([watch] { watch->WatchProbe(); }).detach();
    return watch;
  }
  return nullptr;
}

TPyLockWatch::TPyLockWatch(const TPyApi& AApi) : fApi(AApi) {}

void TPyLockWatch::RunBegins() {
  std::lock_guard<std::mutex> lock(fSync);
  ++fRuns;
  fChanged.notify_all();
}

void TPyLockWatch::RunEnds() {
  std::lock_guard<std::mutex> lock(fSync);
  --fRuns;
}

void TPyLockWatch::Add(PyInterpreterState* AInterp) {
  std::lock_guard<std::mutex> lock(fSync);
  fInterps.emplace(AInterp, TEntry{});
}

void TPyLockWatch::Keep(PyInterpreterState* AInterp) {
  std::lock_guard<std::mutex> lock(fSync);
  fInterps.emplace(AInterp, TEntry{});
  // Its threads may want the lock after the run has gone.
  ++fKept;
  fChanged.notify_all();
}

void TPyLockWatch::Unkeep() {
  std::lock_guard<std::mutex> lock(fSync);
  --fKept;
}

bool TPyLockWatch::Asleep() {
  std::lock_guard<std::mutex> lock(fSync);
  return fSleepers == fSamplers;
}

void TPyLockWatch::Remove(PyInterpreterState* AInterp) {
  std::unique_lock<std::mutex> lock(fSync);
  auto it = fInterps.find(AInterp);
  if (it == fInterps.end()) return;
  if (!it->second.fNudging) {
    fInterps.erase(it);
    return;
  }
  // The hand-over needs the lock to finish: give it up while waiting.
  lock.unlock();
  PyThreadState* self = fApi.PyEval_SaveThread();
  lock.lock();
  fChanged.wait(lock, [&] { return !fInterps[AInterp].fNudging; });
  fInterps.erase(AInterp);
  lock.unlock();
  fApi.PyEval_RestoreThread(self);
}

void TPyLockWatch::NextSample(std::unique_lock<std::mutex>& ALock) {
  // Threads left behind by scripts wake the watch only when a run (or the server's
  // own work) wants the lock besides them: among themselves they are the scripts'
  // business, and an idle server sleeps.
  const auto wanted = [&] { return fRuns > 0 && fRuns + fKept > 1; };
  if (!wanted()) {
    ++fSleepers;
    fChanged.wait(ALock, wanted);
    --fSleepers;
  }
  ++fSamples;
  ALock.unlock();
  std::this_thread::sleep_for(kSample);
  ALock.lock();
}

void TPyLockWatch::WatchHolder() {
  pthread_setname_np(pthread_self(), "PyLockWatch");
  PyThreadState* last = nullptr;
  std::unique_lock<std::mutex> lock(fSync);
  for (;;) {
    NextSample(lock);
    lock.unlock();
    PyThreadState* holder = fApi.PyThreadState_UncheckedGet();
    if (holder && holder == last) {
      // The holder may let go and end between the sample and this read; its memory
      // is only read, and the interpreter found is used only when registered here.
      Nudge(fApi.PyThreadState_GetInterpreter(holder));
      last = nullptr;
    } else {
      last = holder;
    }
    lock.lock();
  }
}

void TPyLockWatch::Probe() {
  pthread_setname_np(pthread_self(), "PyLockProbe");
  // Made on this thread: a thread state belongs to the thread that made it.
  PyThreadState* state = fApi.PyThreadState_New(fApi.PyInterpreterState_Main());
  if (!state) {
    std::lock_guard<std::mutex> lock(fSync);
    --fSamplers;
    return;
  }
  std::unique_lock<std::mutex> lock(fSync);
  for (;;) {
    NextSample(lock);
    lock.unlock();
    fProbeSince = NowUs();
    fApi.PyEval_RestoreThread(state);
    fApi.PyEval_SaveThread();
    fProbeSince = 0;
    lock.lock();
  }
}

void TPyLockWatch::WatchProbe() {
  pthread_setname_np(pthread_self(), "PyLockWatch");
  int64_t lastRound = 0;
  std::unique_lock<std::mutex> lock(fSync);
  for (;;) {
    NextSample(lock);
    // Again after each further stall time while the probe stays kept from the lock:
    // the holder may have taken it back before the probe's turn.
    const int64_t since = fProbeSince.load(), now = NowUs();
    if (since == 0 || now - std::max(since, lastRound) < kProbeStallUs) continue;
    lastRound = now;
    lock.unlock();
    NudgeAll();
    lock.lock();
  }
}

void TPyLockWatch::NudgeAll() {
  std::vector<PyInterpreterState*> interps;
  {
    std::lock_guard<std::mutex> lock(fSync);
    for (const auto& [interp, entry] : fInterps)
      if (!entry.fNudging) interps.push_back(interp);
  }
  for (auto* interp : interps) Nudge(interp);
}

void TPyLockWatch::Nudge(PyInterpreterState* AInterp) {
  PyInterpreterState* interp = AInterp;
  {
    std::lock_guard<std::mutex> lock(fSync);
    auto it = fInterps.find(interp);
    if (it == fInterps.end() || it->second.fNudging) return;
    it->second.fNudging = true;
  }
  try {
    std::thread([this, interp] {
      PyThreadState* state = fApi.PyThreadState_New(interp);
      if (state) {
        fApi.PyEval_RestoreThread(state);  // the wait that makes the holder let go
        fApi.PyThreadState_Clear(state);
        fApi.PyEval_SaveThread();
        fApi.PyThreadState_Delete(state);
      }
      Release(interp);
    }).detach();
  } catch (const std::exception&) {
    Release(interp);  // no thread now; the next sample tries again
  }
}

void TPyLockWatch::Release(PyInterpreterState* AInterp) {
  std::lock_guard<std::mutex> lock(fSync);
  auto it = fInterps.find(AInterp);
  if (it != fInterps.end()) it->second.fNudging = false;
  fChanged.notify_all();
}

}  // namespace ostrel
