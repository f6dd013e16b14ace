// Sub-interpreters left to the threads their scripts started. A run whose script left
// threads alive hands its interpreter to a keeper: a thread of its own that makes its
// own thread state in the interpreter while the run's is still there, then looks at
// the interpreter, soon at first and then less and less often (at most a second
// apart), and ends it as soon as the last of its script's threads has ended; then the
// keeper ends too. With nothing kept no keeper exists. The count is shown in "runs"
// and in the metrics, and a count above kWarnAbove is warned of.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "script/py_lib.h"
#include "script/py_maker.h"

namespace ostrel {

class TPyKept {
 public:
  // What a keeper does with its interpreter, on its own thread: fMake first (false:
  // no keeper, the interpreter stays for good), then fEndIfDone at each look until it
  // has ended the interpreter (true) because no thread of its script was alive.
  struct TOps {
    std::function<bool(PyInterpreterState*, TPyParked&)> fMake;
    std::function<bool(PyInterpreterState*, TPyParked&)> fEndIfDone;
  };

  // A kept interpreter holds about 1.3 MB (Python 3.11: 150 of them took 197 MB) and
  // the threads of its script. Scripts that start a timer or a worker which ends
  // within seconds keep a few at a time even at a hundred events a second; 32 is
  // 40 MB, twice the memory of an idle server: threads that do not end, or end far
  // later than their run, are piling up. The server goes on; only the line tells.
  static constexpr int kWarnAbove = 32;
  // The first look after the run, and the longest pause between two looks.
  static constexpr std::chrono::milliseconds kFirstLook{50};
  static constexpr std::chrono::milliseconds kLongestPause{1000};
  // How long a run waits for its keeper to make its thread state (it takes no lock,
  // so only a machine that cannot schedule the new thread makes it wait).
  static constexpr std::chrono::seconds kMakeWait{10};

  // Keepers reach the object until they end: it must live as long as the process
  // (the interpreter host that owns it does).
  explicit TPyKept(TOps AOps, int AWarnAbove = kWarnAbove);
  TPyKept(const TPyKept&) = delete;
  TPyKept& operator=(const TPyKept&) = delete;

  // AInterp of the run AOwner ("#12") is left to its threads; the caller (the run's
  // thread) still has its thread state in it. True when a keeper has made its own and
  // takes the interpreter over: the run's state is to be deleted from it now. False
  // when none could be: the interpreter stays for good, as it is (said in a warning).
  bool Keep(PyInterpreterState* AInterp, const std::string& AOwner);
  // Kept now (those kept for good included), kept since start, and ended since start.
  int Count();
  int64_t KeptTotal();
  int64_t Ended();
  // The line of "runs" ("" while none is kept): the count and the runs that left
  // them, the oldest first, each with the time since its run ended.
  std::string Report();

 private:
  enum TKeeper : uint8_t { kMaking, kKeeping, kNone };
  struct TEntry {
    uint64_t fSerial;  // an ended interpreter's address may come again
    std::string fOwner;
    std::chrono::steady_clock::time_point fSince;
    TKeeper fKeeper = kMaking;
  };
  void KeeperMain(uint64_t ASerial, PyInterpreterState* AInterp);
  // A line to warn of, when the count passed the next threshold; under fSync.
  std::string CountWarning();

  const TOps fOps;
  const int fWarnAbove;
  std::mutex fSync;
  std::condition_variable fChanged;
  std::vector<TEntry> fEntries;  // in the order kept
  int fNextWarn;                 // a count above it is warned of; doubles at each warning
  uint64_t fSerial = 0;
  int64_t fKeptTotal = 0;
  int64_t fEnded = 0;
};

}  // namespace ostrel
