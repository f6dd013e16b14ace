// Run threads made ahead: preparing, parking, handing over and ending them.
#include "script/py_prepared.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "foundation/command_line.h"
#include "foundation/root.h"
#include "logging/log.h"
#include "script/py_dm.h"
#include "script/py_registry.h"
#include "script/py_thread.h"

namespace ostrel {

namespace {

// How long the process end waits for the parked interpreters to end: a run that
// computes without pause may keep the lock from them.
constexpr std::chrono::seconds kReleaseWait{5};
// The pause without work before an interpreter is made ahead: longer than the gap
// between one event's script-done and the next event of a kernel that sends them
// back to back, short against the time between events at moderate load.
constexpr std::chrono::milliseconds kQuietBeforeMaking{2};

void RefillWhenIdle() { PyPrepared().Refill(); }

}  // namespace

struct TPyPrepared::TSlot {
  TPyParked fParked;
  APyThread* fRun = nullptr;  // the run it serves, once taken
  bool fReady = false;        // the making is over (made or failed)
  bool fEnd = false;          // to end without serving a run
};

int TPyPrepared::CountFromKey() {
  const TSwitchNumber key = SwitchNumber("pyprepare", 0, kMaxCount, kDefaultCount);
  if (!key.fWarning.empty()) TLog::Warn(key.fWarning);
  return static_cast<int>(key.fValue);
}

void TPyPrepared::SetCount(int ACount) {
  {
    std::lock_guard<std::mutex> lock(fSync);
    fCount = ACount;
    // Those beyond the new count end; the last made go first.
    int keep = ACount;
    for (auto& slot : fSlots)
      if (keep-- <= 0) slot->fEnd = true;
    fChanged.notify_all();
  }
  Refill();
}

int TPyPrepared::Count() {
  std::lock_guard<std::mutex> lock(fSync);
  return fCount;
}

int TPyPrepared::Ready() {
  std::lock_guard<std::mutex> lock(fSync);
  int ready = 0;
  for (const auto& slot : fSlots) ready += slot->fReady && !slot->fEnd ? 1 : 0;
  return ready;
}

int TPyPrepared::Threads() {
  std::lock_guard<std::mutex> lock(fSync);
  return fThreads;
}

int64_t TPyPrepared::Made() {
  std::lock_guard<std::mutex> lock(fSync);
  return fMade;
}

int64_t TPyPrepared::Served() {
  std::lock_guard<std::mutex> lock(fSync);
  return fServed;
}

bool TPyPrepared::Take(APyThread* ARun) {
  std::lock_guard<std::mutex> lock(fSync);
  std::shared_ptr<TSlot> pick;
  for (const auto& slot : fSlots) {
    if (slot->fEnd) continue;
    if (slot->fReady) {
      pick = slot;
      break;
    }
    // One still being made is ahead of a thread the run would make now.
    if (!pick) pick = slot;
  }
  if (!pick) return false;
  pick->fRun = ARun;
  ++fServed;
  fSlots.remove(pick);
  fChanged.notify_all();
  return true;
}

void TPyPrepared::Refill() {
  TPyDM* dm = TPyDM::Instance();
  // A run still active would compete with the making for the lock.
  if (!dm || dm->ActiveRuns() > 0 || !PyThreadQueue().Idle()) return;
  std::shared_ptr<TSlot> slot;
  {
    std::lock_guard<std::mutex> lock(fSync);
    if (fClosing) return;
    int live = 0;
    for (const auto& s : fSlots) {
      if (s->fEnd) continue;
      // One at a time, so that work arriving meanwhile finds the lock almost free.
      if (!s->fReady) return;
      ++live;
    }
    if (live >= fCount) return;
    slot = std::make_shared<TSlot>();
    fSlots.push_back(slot);
    ++fThreads;
  }
  try {
    std::thread([this, slot] { SlotMain(slot); }).detach();
  } catch (const std::exception& E) {
    TLog::Err(E, "PyPrepared.Refill");
    Forget(slot);
  }
}

void TPyPrepared::Forget(const std::shared_ptr<TSlot>& ASlot) {
  std::lock_guard<std::mutex> lock(fSync);
  fSlots.remove(ASlot);
  --fThreads;
  fChanged.notify_all();
}

// Waits until the slot is taken or told to end; true when it serves a run.
bool TPyPrepared::Park(const std::shared_ptr<TSlot>& ASlot, bool AMade) {
  std::unique_lock<std::mutex> lock(fSync);
  if (AMade) ++fMade;
  ASlot->fReady = true;
  // A failed making serves a run that took it meanwhile, but waits for no other.
  if (!AMade && !ASlot->fRun) ASlot->fEnd = true;
  fChanged.notify_all();
  if (AMade && !ASlot->fRun && !ASlot->fEnd) {
    lock.unlock();
    Refill();
    lock.lock();
  }
  fChanged.wait(lock, [&] { return ASlot->fRun || ASlot->fEnd; });
  fSlots.remove(ASlot);
  if (!ASlot->fRun) return false;
  --fThreads;
  fChanged.notify_all();
  return true;
}

void TPyPrepared::SlotMain(const std::shared_ptr<TSlot>& ASlot) {
  pthread_setname_np(pthread_self(), "PyPrepared");
  TPyDM* dm = TPyDM::Instance();
  bool leave = false;
  {
    // A short pause first: an event that follows the last run closely takes this
    // thread and makes its interpreter on it, instead of finding the lock busy with
    // a making for later. Work that arrived and stays makes its own threads.
    std::unique_lock<std::mutex> lock(fSync);
    fChanged.wait_for(lock, kQuietBeforeMaking,
                      [&] { return ASlot->fRun || ASlot->fEnd || fClosing; });
    leave = !ASlot->fRun &&
            (fClosing || ASlot->fEnd || dm->ActiveRuns() > 0 || !PyThreadQueue().Idle());
    // Taken out under the same lock, so that no run can take it any more.
    if (leave) fSlots.remove(ASlot);
  }
  if (leave) {
    Forget(ASlot);
    return;
  }
  bool made = false;
  try {
    made = dm && dm->PrepareInterpreter(ASlot->fParked);
  } catch (const std::exception& E) {
    TLog::Err(E, "PyPrepared.Prepare");
  }
  if (Park(ASlot, made)) {
    ASlot->fRun->RunOnPreparedThread(made ? &ASlot->fParked : nullptr);
    return;
  }
  if (made) dm->EndPreparedInterpreter(ASlot->fParked);
  Forget(ASlot);
}

void TPyPrepared::Release() {
  std::unique_lock<std::mutex> lock(fSync);
  fClosing = true;
  for (auto& slot : fSlots) slot->fEnd = true;
  fChanged.notify_all();
  fChanged.wait_for(lock, kReleaseWait, [&] { return fThreads == 0; });
}

TPyPrepared& PyPrepared() {
  // Never freed: slot threads may still reach it while the process ends.
  static TPyPrepared* prepared = new TPyPrepared();
  return *prepared;
}

void StartPyPrepared(int ACount) {
  TPyDM* dm = TPyDM::Instance();
  // Without Python nothing is prepared.
  if (!dm) return;
  dm->SetAllRunsEnded(&RefillWhenIdle);
  PyPrepared().SetCount(ACount);
}

void RegisterPyPreparedInitialization() {
  DeferInitialization(
      "App.Py.Prepared", [] { StartPyPrepared(TPyPrepared::CountFromKey()); }, 998);
}

void PyPreparedRelease() { PyPrepared().Release(); }

}  // namespace ostrel
