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

  // A run enters or leaves the interpreter host (or the server's own work wants the
  // lock for a while); the watch samples only while one of these wants the lock and
  // another thread may want it too.
  void RunBegins();
  void RunEnds();
  // The interpreter of a run, once it exists; the caller holds the lock.
  void Add(PyInterpreterState* AInterp);
  // Before AInterp ends; the caller holds the lock. Waits, with the lock released,
  // until no hand-over uses AInterp any more.
  void Remove(PyInterpreterState* AInterp);
  // AInterp, already removed, is left to the threads of its script: watched again,
  // and its threads count as wanting the lock until Unkeep.
  void Keep(PyInterpreterState* AInterp);
  // An interpreter left to its threads has ended (removed before): its threads want
  // the lock no more.
  void Unkeep();

  // Samples taken since start, and whether the watch sleeps now until a run wants the
  // lock (for tests).
  int64_t Samples() const { return fSamples.load(); }
  bool Asleep();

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
  int fRuns = 0;  // runs inside the host, and the server's own work that wants the lock
  int fKept = 0;  // interpreters left to the threads of their scripts
  int fSamplers = 0;  // threads that sample: the watcher, and on 3.12 the probe
  int fSleepers = 0;  // of them, those asleep until the lock is wanted
  std::atomic<int64_t> fSamples{0};
  // When the probe began to wait for the lock (steady clock, microseconds); 0 while
  // it does not wait.
  std::atomic<int64_t> fProbeSince{0};
};

}  // namespace ostrel
