// The runs' records, the watcher that warns of late and long runs and enforces the
// time limit, and the "runs" report.
//
// A run costs the records two short lock rounds (entering them when queued, moving
// from the queue to the active list when its thread begins) and one at its end; its
// phase changes are plain atomic stores. The watcher sleeps while there are no runs;
// otherwise it looks at the active list a few times per second and at the length and
// head of the queue, under the same short lock, and writes its lines after letting go.
//
// A late start is told at once; a burst of them, once a period by their number.
//
// Interrupting a run raises KeyboardInterrupt in its thread (PyThreadState_SetAsyncExc,
// which reaches only threads of the caller's interpreter): a short-lived thread makes a
// thread state in the run's interpreter, takes the interpreter lock with it (which makes
// a busy run let go, as the lock hand-over does), sets the exception and goes. A read the
// run waits on is cancelled. The exception is a BaseException, so a script's "except
// Exception" does not swallow it; a script that catches it anyway is interrupted again.
// The interpreter sees it at its next step: a run inside a long call into C code goes
// on until the call returns, so the log tells the request, and the end when it comes.
#include "script/run_watch.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/command_line.h"
#include "foundation/date_time.h"
#include "foundation/format.h"
#include "logging/log.h"
#include "script/py_dm.h"
#include "script/py_registry.h"

namespace ostrel {

namespace {

// A run that caught its interruption is interrupted again after this long.
constexpr int64_t kReinterruptMs = 1000;

// The run inside its interpreter on this thread.
thread_local const TRunNote* tCurrentRun = nullptr;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string DurationText(int64_t AMs) {
  return TimeoutToStr(static_cast<uint32_t>(std::clamp<int64_t>(AMs, 0, UINT32_MAX - 1)));
}

int KeyValue(const char* AName, int ADefault, const char* AUsed,
             std::vector<std::string>* AWarnings) {
  const TSwitchNumber key = SwitchNumber(AName, 0, INT32_MAX, ADefault, AUsed);
  if (!key.fWarning.empty() && AWarnings) AWarnings->push_back(key.fWarning);
  return static_cast<int>(key.fValue);
}

void AtomicMax(std::atomic<int64_t>& AValue, int64_t ANew) {
  int64_t old = AValue.load(std::memory_order_relaxed);
  while (old < ANew && !AValue.compare_exchange_weak(old, ANew, std::memory_order_relaxed)) {
  }
}

struct TSettingsStore {
  std::atomic<int> fQueueWarnMs, fLongWarnMs, fLimitMs, fGrowthPeriodMs, fLatePeriodMs, fTickMs;
  void Set(const TRunWatchSettings& S) {
    fQueueWarnMs = S.fQueueWarnMs;
    fLongWarnMs = S.fLongWarnMs;
    fLimitMs = S.fLimitMs;
    fGrowthPeriodMs = std::max(S.fGrowthPeriodMs, 1);
    fLatePeriodMs = std::max(S.fLatePeriodMs, 1);
    fTickMs = std::max(S.fTickMs, 1);
  }
};

TSettingsStore& Settings() {
  static TSettingsStore* store = [] {
    auto* s = new TSettingsStore;  // read by runs until the process ends
    s->Set(RunWatchSettingsFromCommandLine());
    return s;
  }();
  return *store;
}

// The interpreter the calling thread is in; it holds the interpreter lock.
PyInterpreterState* CurrentInterpreter(const TPyApi& A) {
  PyThreadState* current = A.PyThreadState_Get();
  if (A.PyThreadState_GetInterpreter) return A.PyThreadState_GetInterpreter(current);
  for (auto* interp = A.PyInterpreterState_Head(); interp; interp = A.PyInterpreterState_Next(interp))
    for (auto* ts = A.PyInterpreterState_ThreadHead(interp); ts; ts = A.PyThreadState_Next(ts))
      if (ts == current) return interp;
  return nullptr;
}

bool CanInterrupt(const TPyApi& A) {
  return A.PyThreadState_SetAsyncExc && A.PyExc_KeyboardInterrupt;
}

std::string PhaseText(uint8_t APhase, int32_t ARequest, int64_t AForMs) {
  switch (APhase) {
    case rpQueued: return "в очереди";
    case rpStarting: return "запускается";
    case rpWaiting: return Format("ожидает REQ#%d %s", {ARequest, DurationText(AForMs)});
    case rpSending: return "ожидает отправки " + DurationText(AForMs);
    default: return "выполняется";
  }
}

}  // namespace

TRunWatchSettings RunWatchSettingsFromCommandLine(std::vector<std::string>* AWarnings) {
  TRunWatchSettings s;
  s.fQueueWarnMs = KeyValue("runqueuewarn", s.fQueueWarnMs, "", AWarnings);
  s.fLongWarnMs = KeyValue("runlongwarn", s.fLongWarnMs, "", AWarnings);
  s.fLimitMs = KeyValue("runlimit", s.fLimitMs, "0 (без ограничения)", AWarnings);
  return s;
}

TRunWatchSettings RunWatchSettings() {
  TSettingsStore& store = Settings();
  TRunWatchSettings s;
  s.fQueueWarnMs = store.fQueueWarnMs;
  s.fLongWarnMs = store.fLongWarnMs;
  s.fLimitMs = store.fLimitMs;
  s.fGrowthPeriodMs = store.fGrowthPeriodMs;
  s.fLatePeriodMs = store.fLatePeriodMs;
  s.fTickMs = store.fTickMs;
  return s;
}

void SetRunWatchSettings(const TRunWatchSettings& ASettings) { Settings().Set(ASettings); }

// --- late starts ---

std::string TLateStarts::Late(int64_t ANowMs, int32_t ARun, const std::string& AKind,
                              int64_t AWaitedMs, int AThresholdMs, int APeriodMs) {
  std::lock_guard<std::mutex> lock(fSync);
  const bool quiet = !fTold || ANowMs - fToldMs >= APeriodMs;
  if (quiet && fCount == 0) {
    fTold = true;
    fToldMs = ANowMs;
    return Format("py: сценарий #%d (%s) ждал запуска в очереди %d мс (порог %d мс)",
                  {ARun, AKind, AWaitedMs, AThresholdMs});
  }
  if (fCount == 0 || AWaitedMs > fWorstMs) {
    fWorstMs = AWaitedMs;
    fWorstRun = ARun;
    fWorstKind = AKind;
  }
  ++fCount;
  fThresholdMs = AThresholdMs;
  return quiet ? Summary(ANowMs) : std::string();
}

std::string TLateStarts::Due(int64_t ANowMs, int APeriodMs) {
  std::lock_guard<std::mutex> lock(fSync);
  if (fCount == 0 || ANowMs - fToldMs < APeriodMs) return {};
  return Summary(ANowMs);
}

bool TLateStarts::Pending() {
  std::lock_guard<std::mutex> lock(fSync);
  return fCount > 0;
}

std::string TLateStarts::Summary(int64_t ANowMs) {
  std::string text = Format(
      "py: сценариев, ждавших запуска в очереди дольше %d мс, с прошлого предупреждения: %d; "
      "дольше всех ждал сценарий #%d (%s) %d мс",
      {fThresholdMs, fCount, fWorstRun, fWorstKind, fWorstMs});
  fToldMs = ANowMs;
  fCount = 0;
  fWorstMs = 0;
  return text;
}

// --- the records and the watcher ---

class TRunRecords {
 public:
  static TRunRecords& Get() {
    static TRunRecords* records = new TRunRecords;  // runs reach it until the process ends
    return *records;
  }

  void Enter(TRunNote& ANote) {
    {
      std::lock_guard<std::mutex> lock(fSync);
      Link(ANote, kQueued);
      fWake.notify_one();
    }
    StartWatcher();
  }

  void Activate(TRunNote& ANote) {
    std::lock_guard<std::mutex> lock(fSync);
    if (ANote.fList != kQueued) return;
    Unlink(ANote);
    Link(ANote, kActive);
  }

  void Leave(TRunNote& ANote) {
    std::lock_guard<std::mutex> lock(fSync);
    if (ANote.fList >= 0) Unlink(ANote);
  }

  std::atomic<int64_t> fLongestWaitMs{0}, fLongestRunMs{0};
  TLateStarts fLate;

  // The application's counters once handed over; until then (and in tests that hand
  // none) the records' own.
  TServerCounters& Counters() { return *fCounters.load(std::memory_order_acquire); }
  void SetCounters(TServerCounters* ACounters) { fCounters = ACounters ? ACounters : &fOwnCounters; }

  std::string Report();

 private:
  static constexpr int kQueued = 0, kActive = 1;
  struct TList {
    TRunNote* fHead = nullptr;
    TRunNote* fTail = nullptr;
    int fCount = 0;
  };
  // What one look found, done after the lock is let go.
  struct TPass {
    std::vector<std::string> fWarnings, fErrors;
    std::vector<int32_t> fReads;  // reads to cancel
    std::vector<TRunNote*> fInterrupts;
  };
  struct TRow {
    int32_t fRun;
    std::string fKind;
    int64_t fAgeMs, fForMs;
    uint8_t fPhase;
    int32_t fRequest;
  };

  void Link(TRunNote& ANote, int AList) {
    TList& list = fLists[AList];
    ANote.fList = AList;
    (AList == kQueued ? Counters().fRuns.fQueued : Counters().fRuns.fActive).Add();
    ANote.fPrev = list.fTail;
    ANote.fNext = nullptr;
    (list.fTail ? list.fTail->fNext : list.fHead) = &ANote;
    list.fTail = &ANote;
    ++list.fCount;
  }

  void Unlink(TRunNote& ANote) {
    TList& list = fLists[ANote.fList];
    (ANote.fPrev ? ANote.fPrev->fNext : list.fHead) = ANote.fNext;
    (ANote.fNext ? ANote.fNext->fPrev : list.fTail) = ANote.fPrev;
    ANote.fPrev = ANote.fNext = nullptr;
    (ANote.fList == kQueued ? Counters().fRuns.fQueued : Counters().fRuns.fActive).Sub();
    ANote.fList = -1;
    --list.fCount;
  }

  void StartWatcher() {
    if (fWatching.load()) return;
    std::lock_guard<std::mutex> lock(fStartSync);
    if (fWatching.load()) return;
    try {
      std::thread([this] { Watch(); }).detach();
      fWatching = true;
    } catch (const std::exception&) {
      // No thread now (a thread limit): the next run tries again.
    }
  }

  void Watch();
  void Look(TPass& APass, int64_t ANow);
  void LookAtRun(TRunNote& ANote, TPass& APass, int64_t ANow, const TRunWatchSettings& S);
  void LookAtQueue(TPass& APass, int64_t ANow, const TRunWatchSettings& S);
  static void Act(TPass& APass);

  std::mutex fSync;
  std::condition_variable fWake;
  TList fLists[2];
  // The queue's growth: its length when last looked at, and when.
  int fGrowthMark = 0;
  int64_t fGrowthAtMs = 0;
  std::mutex fStartSync;
  std::atomic<bool> fWatching{false};
  TServerCounters fOwnCounters;
  std::atomic<TServerCounters*> fCounters{&fOwnCounters};
};

void TRunRecords::Watch() {
  pthread_setname_np(pthread_self(), "RunWatch");
  std::unique_lock<std::mutex> lock(fSync);
  fGrowthAtMs = NowMs();
  for (;;) {
    // Late starts not told yet keep it looking until their line is due; no run can
    // add to them while there are none.
    if (fLists[kQueued].fCount + fLists[kActive].fCount == 0 && !fLate.Pending()) {
      fWake.wait(lock, [&] { return fLists[kQueued].fCount + fLists[kActive].fCount > 0; });
      // The queue was empty until now: its growth counts from here.
      fGrowthMark = 0;
      fGrowthAtMs = NowMs();
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(Settings().fTickMs.load()));
    TPass pass;
    lock.lock();
    Look(pass, NowMs());
    lock.unlock();
    Act(pass);
    lock.lock();
  }
}

void TRunRecords::Look(TPass& APass, int64_t ANow) {
  const TRunWatchSettings s = RunWatchSettings();
  for (TRunNote* note = fLists[kActive].fHead; note; note = note->fNext)
    LookAtRun(*note, APass, ANow, s);
  LookAtQueue(APass, ANow, s);
  std::string late = fLate.Due(ANow, s.fLatePeriodMs);
  if (late.empty()) return;
  Counters().fRuns.fLateStartWarnings.Add();
  APass.fWarnings.push_back(std::move(late));
}

void TRunRecords::LookAtRun(TRunNote& ANote, TPass& APass, int64_t ANow,
                            const TRunWatchSettings& S) {
  const int64_t since = ANote.fRunningMs.load();
  if (since == 0) return;
  const int64_t going = ANow - since;
  const uint8_t phase = ANote.fPhase.load();
  const int32_t request = ANote.fRequest.load();
  if (S.fLongWarnMs > 0) {
    if (ANote.fNextLongWarnMs == 0) ANote.fNextLongWarnMs = S.fLongWarnMs;
    if (going >= ANote.fNextLongWarnMs) {
      Counters().fRuns.fLongRunWarnings.Add();
      APass.fWarnings.push_back(
          Format("py: сценарий #%d (%s) выполняется дольше %d мс: %s",
                 {ANote.fRun, ANote.fKind, ANote.fNextLongWarnMs,
                  PhaseText(phase, request, ANow - ANote.fSinceMs.load())}));
      while (ANote.fNextLongWarnMs <= going) ANote.fNextLongWarnMs *= 2;
    }
  }
  if (S.fLimitMs <= 0 || going < S.fLimitMs) return;
  if (ANote.fLastInterruptMs != 0 && ANow - ANote.fLastInterruptMs < kReinterruptMs) return;
  bool first = false;
  {
    std::lock_guard<std::mutex> py(ANote.fPySync);
    if (!ANote.fInterp || ANote.fInterrupting) return;
    ANote.fInterrupting = true;
    first = ANote.fInterruptAskedMs == 0;
    if (first) ANote.fInterruptAskedMs = ANow;
  }
  ANote.fLastInterruptMs = ANow;
  ANote.fInterrupted = true;
  // Only asked: the run ends at its next Python step, when a C call returns, or when
  // its wait for room on a full link (which only the kernel could end) sees the limit.
  if (first)
    APass.fErrors.push_back(Format(
        phase == rpSending
            ? "py: сценарий #%d (%s) превысил предел времени выполнения %d мс при ожидании "
              "отправки: запрошено прерывание"
            : "py: сценарий #%d (%s) превысил предел времени выполнения %d мс: запрошено прерывание",
        {ANote.fRun, ANote.fKind, S.fLimitMs}));
  if (phase == rpWaiting) APass.fReads.push_back(request);
  APass.fInterrupts.push_back(&ANote);
}

void TRunRecords::LookAtQueue(TPass& APass, int64_t ANow, const TRunWatchSettings& S) {
  const int queued = fLists[kQueued].fCount;
  if (S.fQueueWarnMs <= 0 || queued == 0) {
    fGrowthMark = queued;
    fGrowthAtMs = ANow;
    return;
  }
  if (ANow - fGrowthAtMs < S.fGrowthPeriodMs) return;
  const TRunNote& oldest = *fLists[kQueued].fHead;
  const int64_t waited = ANow - oldest.fCreatedMs;
  if (queued > fGrowthMark && waited > S.fQueueWarnMs)
    APass.fWarnings.push_back(
        Format("py: очередь запуска сценариев растёт: %d (за %d с: +%d), сценарий #%d ждёт %d мс",
               {queued, static_cast<int>((ANow - fGrowthAtMs) / 1000), queued - fGrowthMark,
                oldest.fRun, waited}));
  fGrowthMark = queued;
  fGrowthAtMs = ANow;
}

void TRunRecords::Act(TPass& APass) {
  // A failing log must neither end the watcher nor skip an interruption already
  // marked: the run waits for it at its end.
  const auto guarded = [](const auto& AWrite) {
    try {
      AWrite();
    } catch (...) {
    }
  };
  for (const auto& line : APass.fErrors) guarded([&] { TLog::Err(line, "RunLimit"); });
  // The removal cancels the waiter: the read ends at once with no reply.
  for (int32_t request : APass.fReads) KernelRequestMap().Remove(request);
  for (TRunNote* note : APass.fInterrupts) note->Interrupt();
  for (const auto& line : APass.fWarnings) guarded([&] { TLog::Warn(line); });
}

std::string TRunRecords::Report() {
  std::vector<TRow> rows;
  int active = 0, queued = 0;
  const int64_t now = NowMs();
  {
    std::lock_guard<std::mutex> lock(fSync);
    active = fLists[kActive].fCount;
    queued = fLists[kQueued].fCount;
    for (int list : {kActive, kQueued})
      for (TRunNote* n = fLists[list].fHead; n && rows.size() < kRunsListed; n = n->fNext)
        rows.push_back({n->fRun, n->fKind, now - n->fCreatedMs, now - n->fSinceMs.load(),
                        n->fPhase.load(), n->fRequest.load()});
  }
  const TRunCounters& totals = Counters().fRuns;
  std::string text = Format("Выполняется: %d, в очереди: %d", {active, queued});
  for (const TRow& row : rows)
    text += Format("\r\n  #%d %s +%s %s", {row.fRun, row.fKind, DurationText(row.fAgeMs),
                                           PhaseText(row.fPhase, row.fRequest, row.fForMs)});
  const int rest = active + queued - static_cast<int>(rows.size());
  if (rest > 0) text += Format("\r\n  ... и ещё %d", {rest});
  if (TPyDM* dm = TPyDM::Instance())
    if (const std::string kept = dm->Kept().Report(); !kept.empty()) text += "\r\n" + kept;
  text += Format(
      "\r\nС запуска: запущено %d, завершено %d, с ошибкой %d; дольше всех в очереди %s, "
      "дольше всех выполнялся %s",
      {totals.fStarted.Get(), totals.Ended(roOk),
       totals.Ended(roScriptError) + totals.Ended(roInterrupted),
       DurationText(fLongestWaitMs.load()), DurationText(fLongestRunMs.load())});
  return text;
}

// --- one run's record ---

TRunNote::TRunNote(int32_t ARun) : fRun(ARun), fCreatedMs(NowMs()), fSinceMs(fCreatedMs) {}

TRunNote::~TRunNote() { TRunRecords::Get().Leave(*this); }

void TRunNote::Queued(const std::string& AKind) {
  fKind = AKind;
  TRunRecords::Get().Enter(*this);
}

void TRunNote::Starting() {
  const int64_t now = NowMs();
  fStartingMs = now;
  fSinceMs = now;
  fPhase = rpStarting;
  TRunRecords::Get().Activate(*this);
}

void TRunNote::Running() {
  const int64_t now = NowMs();
  const int64_t starting = fStartingMs.load();
  const int64_t waited = (starting ? starting : now) - fCreatedMs;
  fRunningMs = now;
  fSinceMs = now;
  fPhase = rpRunning;
  tCurrentRun = this;
  TRunRecords& records = TRunRecords::Get();
  records.Counters().fRuns.fStarted.Add();
  records.Counters().fRuns.fQueueWait.ObserveMs(waited);
  AtomicMax(records.fLongestWaitMs, waited);
  const TRunWatchSettings s = RunWatchSettings();
  // A failing log must not keep the run from its work.
  try {
    if (s.fQueueWarnMs > 0 && waited > s.fQueueWarnMs) {
      const std::string line =
          records.fLate.Late(now, fRun, fKind, waited, s.fQueueWarnMs, s.fLatePeriodMs);
      if (!line.empty()) {
        records.Counters().fRuns.fLateStartWarnings.Add();
        TLog::Warn(line);
      }
    }
  } catch (...) {
  }
  TPyDM* dm = TPyDM::Instance();
  if (s.fLimitMs <= 0 || !dm || !CanInterrupt(dm->Api())) return;
  PyInterpreterState* interp = CurrentInterpreter(dm->Api());
  std::lock_guard<std::mutex> lock(fPySync);
  fInterp = interp;
  fPyThread = static_cast<unsigned long>(pthread_self());
}

void TRunNote::Waiting(int32_t ARequest) {
  fRequest = ARequest;
  fSinceMs = NowMs();
  fPhase = rpWaiting;
}

void TRunNote::Sending() {
  fSinceMs = NowMs();
  fPhase = rpSending;
}

void TRunNote::Resumed() {
  fSinceMs = NowMs();
  fPhase = rpRunning;
}

void TRunNote::Leaving() {
  tCurrentRun = nullptr;
  std::unique_lock<std::mutex> lock(fPySync);
  if (!fInterp) return;
  const TPyApi& api = TPyDM::Instance()->Api();
  const int64_t asked = fInterruptAskedMs;
  if (fInterrupting) {
    // The interruption needs the interpreter lock to finish: give it up meanwhile.
    lock.unlock();
    PyThreadState* self = api.PyEval_SaveThread();
    lock.lock();
    fPyDone.wait(lock, [&] { return !fInterrupting; });
    fInterp = nullptr;
    lock.unlock();
    api.PyEval_RestoreThread(self);
  } else {
    fInterp = nullptr;
    lock.unlock();
  }
  // An interruption that came after the script had ended must not reach the code
  // the server still runs in this thread.
  if (fInterrupted) api.PyThreadState_SetAsyncExc(fPyThread, nullptr);
  if (asked == 0) return;
  const int64_t now = NowMs();
  try {
    TLog::Err(Format("py: сценарий #%d (%s) завершился через %d мс после запроса прерывания "
                     "(выполнялся %d мс)",
                     {fRun, fKind, now - asked, now - fRunningMs.load()}),
              "RunLimit");
  } catch (...) {
  }
}

void TRunNote::Ended(bool AError) {
  TRunRecords& records = TRunRecords::Get();
  records.Leave(*this);
  if (fCounted) return;
  fCounted = true;
  const int64_t running = fRunningMs.load();
  bool interrupted = false;
  {
    std::lock_guard<std::mutex> lock(fPySync);
    interrupted = fInterruptAskedMs != 0;
  }
  TRunOutcome outcome = roOk;
  if (running == 0)
    outcome = roRefused;
  else if (interrupted)
    outcome = roInterrupted;
  else if (AError || fFailed)
    outcome = roScriptError;
  TRunCounters& counters = records.Counters().fRuns;
  counters.fEnded[fKind.rfind("XDEV", 0) == 0 ? rkXdev : rkContactId][outcome].Add();
  if (running == 0) return;
  const int64_t took = NowMs() - running;
  counters.fRunTime.ObserveMs(took);
  AtomicMax(records.fLongestRunMs, took);
}

void TRunNote::Interrupt() {
  const TPyApi& api = TPyDM::Instance()->Api();
  PyInterpreterState* interp = nullptr;  // stays while fInterrupting is set
  unsigned long thread = 0;
  {
    std::lock_guard<std::mutex> lock(fPySync);
    interp = fInterp;
    thread = fPyThread;
  }
  try {
    std::thread([this, &api, interp, thread] {
      if (PyThreadState* state = api.PyThreadState_New(interp)) {
        api.PyEval_RestoreThread(state);
        api.PyThreadState_SetAsyncExc(thread, *api.PyExc_KeyboardInterrupt);
        api.PyThreadState_Clear(state);
        api.PyEval_SaveThread();
        api.PyThreadState_Delete(state);
      }
      InterruptDone();
    }).detach();
  } catch (const std::exception&) {
    InterruptDone();  // no thread now; the next look tries again
  }
}

void TRunNote::InterruptDone() {
  std::lock_guard<std::mutex> lock(fPySync);
  fInterrupting = false;
  fPyDone.notify_all();
}

bool RunInterrupted() {
  const TRunNote* run = tCurrentRun;
  return run && run->fInterrupted.load(std::memory_order_relaxed);
}

// --- the console command ---

std::string RunsReport() { return TRunRecords::Get().Report(); }

void AttachRunCounters(TServerCounters* ACounters) { TRunRecords::Get().SetCounters(ACounters); }

TServerCounters& RunCounters() { return TRunRecords::Get().Counters(); }

std::string RunsFormat() {
  return Format(
      "\r\n Выполняется: <число>, в очереди: <число>"
      "\r\n  #<номер> <XDEV | XDEV[<номер сценария Ядра>] | Contact ID> +<возраст> <состояние>"
      "\r\n  (состояние: в очереди | запускается | выполняется | ожидает REQ#<номер> <время> |"
      "\r\n  ожидает отправки <время>;"
      "\r\n  после первых %d строк остальные только считаются)"
      "\r\n Оставлено потокам сценариев субинтерпретаторов: <число> (#<номер> <время> с, ...)"
      "\r\n  (только пока такие есть)"
      "\r\n С запуска: запущено, завершено, с ошибкой; дольше всех в очереди, "
      "дольше всех выполнялся",
      {kRunsListed});
}

}  // namespace ostrel
