// How a run's sub-interpreter is made and ended: sharing the main interpreter's lock
// (the default), or with a lock and memory of its own (-pyparallel, from 3.14), so that
// the runs' Python code executes in parallel. One maker is picked when Python loads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "script/py_lib.h"

namespace ostrel {

// A sub-interpreter made on one thread; while parked, only that thread may run in it
// or end it.
struct TPyParked {
  PyThreadState* fState = nullptr;  // the sub-interpreter's thread state
  PyThreadState* fSaved = nullptr;  // the thread's state before it
  int fGil = 0;                     // what PyGILState_Ensure returned
};

class APyInterpreterMaker {
 public:
  virtual ~APyInterpreterMaker() = default;
  // Makes a sub-interpreter on the calling thread, current and with its lock held;
  // false, with nothing held, when none could be made.
  virtual bool Make(TPyParked& AParked) = 0;
  // Gives back the lock of AParked's current interpreter until a run takes it.
  virtual void Park(TPyParked& AParked) = 0;
  // Ends AParked's current interpreter and leaves the thread as before Make.
  virtual void End(TPyParked& AParked) = 0;
  // The interpreter stays with threads its script left behind: AParked's thread state
  // is deleted from it (its keeper's, made before, ends it once those threads have
  // ended), and the thread is left as before Make.
  virtual void Leave(TPyParked& AParked) = 0;
  // The interpreter stays for good, with AParked's thread state in it; the thread is
  // left as before Make. For an interpreter that no keeper could be made for.
  virtual void Abandon(TPyParked& AParked) = 0;

  // A keeper: a thread of its own that ends an interpreter left to its script's
  // threads, with thread states it made itself (a state serves only the thread that
  // made it) while the run's was still there (an interpreter must never be left
  // without one: 3.11.2 would take its first state, still marked as in use, for a new
  // one and abort).
  // On the keeper's thread, which holds no thread state: makes its states for AInterp;
  // takes no lock. False, with nothing made, when they could not be made.
  virtual bool MakeKeeper(PyInterpreterState* AInterp, TPyParked& AKeeper) = 0;
  // Makes the keeper's state of its interpreter current, with the lock it uses.
  virtual void Visit(TPyParked& AKeeper) = 0;
  // Gives back what Visit took; the states stay for the next visit.
  virtual void Unvisit(TPyParked& AKeeper) = 0;
  // After Visit: ends the interpreter and deletes the keeper's states; the thread is
  // left holding nothing.
  virtual void EndVisited(TPyParked& AKeeper) = 0;
  // All runs share one lock: a run computing without pause must be made to hand it
  // over, and interpreters made ahead wait until no run wants the lock.
  virtual bool SharesLock() const = 0;
  // The text of a run's Python error as the run reports it.
  virtual std::string ErrorText(const std::string& ATypeName, const std::string& AText) const;
};

// AAnyProcessor: make and end interpreters wherever the system puts the thread.
// AMain: the main interpreter (a keeper's thread needs a state of it as well).
std::unique_ptr<APyInterpreterMaker> NewSharedLockMaker(const TPyApi& AApi, bool AAnyProcessor,
                                                        PyInterpreterState* AMain = nullptr);
// AApi has Py_NewInterpreterFromConfig and the arena allocator calls bound. Python's
// object arenas then pass through a cache of this maker, which must outlive every
// interpreter.
std::unique_ptr<APyInterpreterMaker> NewOwnLockMaker(const TPyApi& AApi);

}  // namespace ostrel
