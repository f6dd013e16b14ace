// The interpreter lock hand-over between sub-interpreters.
//
// From 3.9 to 3.11 the lock is shared by all interpreters, but the request to drop it
// is kept per interpreter: a waiting thread, after one switch interval, sets the
// request of its own interpreter, and only threads of that interpreter look at it.
// A thread of another interpreter that computes without calling out therefore keeps
// the lock until it blocks or ends. (3.8 and older keep one request for the process;
// the server supports nothing newer than 3.11.)
//
// The watch makes the request where it is seen. A watcher thread samples the holder
// of the lock (the current thread state of the process, which these versions keep
// in one place) every 2 ms while more than one run may want the lock. A holder seen
// twice in a row belongs to an interpreter whose threads keep the lock;
// a short-lived hand-over thread then creates a thread state in that interpreter and
// waits for the lock with it. After one switch interval its wait sets the request of
// the holder's own interpreter, the holder lets go at its next check, the hand-over
// thread takes the lock, deletes its thread state and releases the lock at once, and
// the runs that were waiting compete for it as Python threads normally do (the busy
// thread may win again; the next sample then repeats the hand-over). The cost is a
// few switch intervals of delay each time a waiting run needs the lock, and one short
// lock round per hand-over for the busy one; nothing is sampled while at most one
// run is active.
//
// An interpreter is used by a hand-over only while it is registered here; a run
// removes its interpreter before ending it and waits, without the lock, until a
// hand-over that uses it is over, so no foreign thread state is left in it.
#include "script/py_lock_watch.h"

#include <pthread.h>

#include <chrono>
#include <thread>

namespace ostrel {

namespace {

// Well below CPython's default switch interval (5 ms), so that a hand-over starts
// soon, without making the watcher a load of its own.
constexpr std::chrono::milliseconds kSample{2};

}  // namespace

TPyLockWatch* TPyLockWatch::CreateFor(const TPyApi& AApi, int AMajor, int AMinor) {
  if (AMajor != 3 || AMinor < 9 || AMinor > 11) return nullptr;
  if (!AApi.PyThreadState_GetInterpreter || !AApi.PyThreadState_UncheckedGet) return nullptr;
  auto* watch = new TPyLockWatch(AApi);
  std::thread([watch] { watch->Watch(); }).detach();
  return watch;
}

TPyLockWatch::TPyLockWatch(const TPyApi& AApi) : fApi(AApi) {}

void TPyLockWatch::RunBegins() {
  std::lock_guard<std::mutex> lock(fSync);
  ++fWanting;
  fChanged.notify_all();
}

void TPyLockWatch::RunEnds() {
  std::lock_guard<std::mutex> lock(fSync);
  --fWanting;
}

void TPyLockWatch::Add(PyInterpreterState* AInterp) {
  std::lock_guard<std::mutex> lock(fSync);
  fInterps.emplace(AInterp, TEntry{});
}

void TPyLockWatch::Keep(PyInterpreterState* AInterp) {
  std::lock_guard<std::mutex> lock(fSync);
  fInterps.emplace(AInterp, TEntry{});
  // Its threads may want the lock after the run has gone.
  ++fWanting;
  fChanged.notify_all();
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

void TPyLockWatch::Watch() {
  pthread_setname_np(pthread_self(), "PyLockWatch");
  PyThreadState* last = nullptr;
  std::unique_lock<std::mutex> lock(fSync);
  for (;;) {
    fChanged.wait(lock, [&] { return fWanting > 1; });
    lock.unlock();
    std::this_thread::sleep_for(kSample);
    PyThreadState* holder = fApi.PyThreadState_UncheckedGet();
    if (holder && holder == last) {
      Nudge(holder);
      last = nullptr;
    } else {
      last = holder;
    }
    lock.lock();
  }
}

void TPyLockWatch::Nudge(PyThreadState* AHolder) {
  // The holder may let go and end between the sample and this read; its memory is
  // only read, and the interpreter found is used only when it is registered here.
  PyInterpreterState* interp = fApi.PyThreadState_GetInterpreter(AHolder);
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
