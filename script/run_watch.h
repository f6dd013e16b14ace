// What the script runs are doing, for the operator: each queued or active run notes
// its phase (queued, starting, running, waiting for a read) in a cheap record; one
// watcher looks at them while there are runs, warns of late and long runs and of a
// growing start queue, and asks a run over the optional time limit to stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "script/py_lib.h"

namespace ostrel {

enum TRunPhase : uint8_t { rpQueued, rpStarting, rpRunning, rpWaiting, rpSending };

// Thresholds in milliseconds; 0 turns each off.
struct TRunWatchSettings {
  int fQueueWarnMs = 1000;  // a run waited this long in the start queue
  int fLongWarnMs = 10000;  // a run still going after this (and each doubling)
  int fLimitMs = 0;         // a run going longer is interrupted
  int fGrowthPeriodMs = 10000;  // a growing queue is looked at (and told) once a period
  int fLatePeriodMs = 10000;    // late starts after the first are told once a period
  int fTickMs = 250;            // how often the watcher looks while there are runs
};

// The keys -runqueuewarn:<ms>, -runlongwarn:<ms> and -runlimit:<ms>; a missing value
// keeps the default, and so does one that is not a whole number of 0 or more, with a
// warning added to AWarnings.
TRunWatchSettings RunWatchSettingsFromCommandLine(std::vector<std::string>* AWarnings = nullptr);
// The settings in use: from the command line unless set here (tests).
TRunWatchSettings RunWatchSettings();
void SetRunWatchSettings(const TRunWatchSettings& ASettings);

// The late-start warning without a flood: the first late run is told at once; those
// after it are counted and told at most once a period, by their number and the
// longest wait. The times come from the caller.
class TLateStarts {
 public:
  // Run ARun waited AWaitedMs, more than AThresholdMs, and starts at ANowMs: the line
  // to write now, or empty.
  std::string Late(int64_t ANowMs, int32_t ARun, const std::string& AKind, int64_t AWaitedMs,
                   int AThresholdMs, int APeriodMs);
  // The count of the late runs not told yet, once a period has passed since the last
  // line; empty otherwise.
  std::string Due(int64_t ANowMs, int APeriodMs);
  // Late runs wait to be told.
  bool Pending();

 private:
  std::string Summary(int64_t ANowMs);

  std::mutex fSync;
  bool fTold = false;
  int64_t fToldMs = 0;
  int64_t fCount = 0;
  int64_t fWorstMs = 0;
  int32_t fWorstRun = 0;
  std::string fWorstKind;
  int fThresholdMs = 0;
};

// One run's record; a member of the run. The run's thread writes its phase, the
// watcher and the "runs" command read it under the records' short lock.
class TRunNote {
 public:
  explicit TRunNote(int32_t ARun);
  ~TRunNote();
  TRunNote(const TRunNote&) = delete;
  TRunNote& operator=(const TRunNote&) = delete;

  // Enters the records as queued; AKind is how "runs" names the run.
  void Queued(const std::string& AKind);
  // The run's thread has begun.
  void Starting();
  // The run is inside its interpreter (the caller holds the interpreter lock); warns
  // when it waited too long in the queue.
  void Running();
  // The run waits for the reply to read ARequest, or has it.
  void Waiting(int32_t ARequest);
  // The run waits for room on a full link to send a request or its report.
  void Sending();
  void Resumed();
  // The run leaves its interpreter (the caller holds the interpreter lock): waits
  // until no interruption uses it, drops one still pending, and tells the end of a
  // run that was asked to stop.
  void Leaving();
  // The run ended with an error (its script raised, or it could not start).
  void Failed() { fFailed = true; }
  // Leaves the records and counts the run in the totals.
  void Ended(bool AError);

 private:
  friend class TRunRecords;
  friend bool RunInterrupted();

  void Interrupt();
  void InterruptDone();

  const int32_t fRun;
  const int64_t fCreatedMs;
  std::string fKind;
  std::atomic<uint8_t> fPhase{rpQueued};
  std::atomic<int64_t> fSinceMs;
  std::atomic<int32_t> fRequest{0};
  std::atomic<int64_t> fStartingMs{0};
  std::atomic<int64_t> fRunningMs{0};
  bool fFailed = false;
  bool fCounted = false;
  // Under the records' lock.
  TRunNote* fPrev = nullptr;
  TRunNote* fNext = nullptr;
  int fList = -1;
  int64_t fNextLongWarnMs = 0;
  int64_t fLastInterruptMs = 0;
  // The interpreter a run's interruption enters, while the run is inside it.
  std::mutex fPySync;
  std::condition_variable fPyDone;
  PyInterpreterState* fInterp = nullptr;
  unsigned long fPyThread = 0;
  bool fInterrupting = false;
  int64_t fInterruptAskedMs = 0;  // the first interruption, 0 before it
  std::atomic<bool> fInterrupted{false};
};

// Running() for its life, Leaving() at its end.
class TRunActive {
 public:
  explicit TRunActive(TRunNote& ANote) : fNote(ANote) { fNote.Running(); }
  ~TRunActive() { fNote.Leaving(); }
  TRunActive(const TRunActive&) = delete;
  TRunActive& operator=(const TRunActive&) = delete;

 private:
  TRunNote& fNote;
};

// The run of the calling thread has been interrupted for its time: its module calls
// raise the interruption at once instead of reaching the kernel.
bool RunInterrupted();

// The runs now active and waiting in the start queue.
struct TRunCounts {
  int fActive = 0, fQueued = 0;
};
TRunCounts RunCounts();

// The reply of the console command "runs" and its format.
std::string RunsReport();
std::string RunsFormat();
// Lines of the report before the rest of the runs is only counted.
constexpr int kRunsListed = 20;

}  // namespace ostrel
