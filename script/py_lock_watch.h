// Hand-over of the interpreter lock between sub-interpreters: from 3.9 to 3.12 a
// thread waiting for the lock asks only its own interpreter to let go, so a run that
// computes without pause in one sub-interpreter would keep every other run waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "script/py_lib.h"

namespace ostrel {

class TPyLockWatch {
 public:
  // Null when the interpreter's way of asking for the lock needs no watch, or when it
  // lacks the entry points the watch uses.
  static TPyLockWatch* CreateFor(const TPyApi& AApi, TPyLockRequest ARequest);

  // A run enters or leaves the interpreter host; the watch samples only while more
  // than one thread may want the lock.
  void RunBegins();
  void RunEnds();
  // The interpreter of a run, once it exists; the caller holds the lock.
  void Add(PyInterpreterState* AInterp);
  // Before AInterp ends; the caller holds the lock. Waits, with the lock released,
  // until no hand-over uses AInterp any more.
  void Remove(PyInterpreterState* AInterp);
  // AInterp, already removed, is left to the threads of its script: watched again.
  void Keep(PyInterpreterState* AInterp);

 private:
  explicit TPyLockWatch(const TPyApi& AApi);
  // Waits, with fSync held, until more than one thread may want the lock, then
  // sleeps one sample without it.
  void NextSample(std::unique_lock<std::mutex>& ALock);
  void WatchHolder();
  void WatchProbe();
  void Probe();
  void NudgeAll();
  void Nudge(PyInterpreterState* AInterp);
  void Release(PyInterpreterState* AInterp);

  struct TEntry {
    bool fNudging = false;
  };

  const TPyApi& fApi;
  std::mutex fSync;
  std::condition_variable fChanged;
  std::map<PyInterpreterState*, TEntry> fInterps;
  int fWanting = 0;  // runs inside the host plus interpreters left to their threads
  // When the probe began to wait for the lock (steady clock, microseconds); 0 while
  // it does not wait.
  std::atomic<int64_t> fProbeSince{0};
};

}  // namespace ostrel
