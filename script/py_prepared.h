// Run threads made ahead while the server is idle (with own-lock interpreters also
// while runs go on, on the processors they leave free): each makes a fresh sub-interpreter
// (with its VentarModule) on its own thread and parks it there without the interpreter
// lock; the next run started takes one and so skips the making. Each serves one run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace ostrel {

class APyThread;

class TPyPrepared {
 public:
  // The number kept ready when the "pyprepare" key is not given.
  static constexpr int kDefaultCount = 4;
  static constexpr int kMaxCount = 16;
  // The key's value: a number from 0 (off) to kMaxCount, else the default.
  static int CountFromKey();

  // How many to keep ready; 0 ends the parked ones and prepares no more.
  void SetCount(int ACount);
  int Count();
  // Hands ARun to a parked thread, or to one still making its interpreter; false
  // when there is none (the caller then starts the run on a thread of its own).
  bool Take(APyThread* ARun);
  // Prepares one more when fewer than Count are ready and, under a shared lock,
  // nothing waits to start and no run is active; each that becomes ready calls it
  // again, and so does each taken when runs have locks of their own.
  void Refill();
  // At process end: the parked threads end their interpreters; waits for them a while.
  void Release();

  // Parked and waiting for a run, threads not yet serving a run (also those still
  // making or ending their interpreter), made since start, and runs served (for tests).
  int Ready();
  int Threads();
  int64_t Made();
  int64_t Served();

 private:
  struct TSlot;
  bool TakeSlot(APyThread* ARun);
  void SlotMain(const std::shared_ptr<TSlot>& ASlot);
  bool Park(const std::shared_ptr<TSlot>& ASlot, bool AMade);
  // The slot's thread serves no run and is about to end.
  void Forget(const std::shared_ptr<TSlot>& ASlot);

  std::mutex fSync;
  std::condition_variable fChanged;
  std::list<std::shared_ptr<TSlot>> fSlots;  // preparing or parked, no run yet
  int fCount = 0;
  int fThreads = 0;  // slot threads not yet serving a run
  int64_t fMade = 0;
  int64_t fServed = 0;
  bool fClosing = false;
};

// The process-wide instance; its count comes from the key at start-up.
TPyPrepared& PyPrepared();

// Keeps ACount ready from now on, preparing again whenever the last run ends.
void StartPyPrepared(int ACount);

// The deferred initialisation "App.Py.Prepared" (priority 998, after the registries):
// reads the key and prepares the first ones. Release ends them at process end.
void RegisterPyPreparedInitialization();
void PyPreparedRelease();

}  // namespace ostrel
