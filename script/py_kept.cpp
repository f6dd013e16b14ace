// Sub-interpreters left to their scripts' threads: kept, looked at by their keepers,
// ended.
#include "script/py_kept.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "foundation/format.h"
#include "logging/log.h"

namespace ostrel {

namespace {

using TClock = std::chrono::steady_clock;

// Formats a span as seconds with one decimal, e.g. 1234 ms gives "1.2" and the unit; used by the
// count warning, the end line and Report.
std::string Seconds(TClock::duration ASpan) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f с", std::chrono::duration<double>(ASpan).count());
  return text;
}

// A failing log must not end a keeper or a run's end.
void Guarded(const std::function<void()>& AWrite) {
  try {
    AWrite();
  } catch (...) {
  }
}

}  // namespace

TPyKept::TPyKept(TOps AOps, int AWarnAbove)
    : fOps(std::move(AOps)), fWarnAbove(AWarnAbove), fNextWarn(AWarnAbove) {}

// The caller holds fSync. With fNextWarn 32, a count of 33 warns and raises fNextWarn to 64, so
// the next warning comes at 65. The front entry is the oldest because entries are appended in the
// order kept.
std::string TPyKept::CountWarning() {
  const int count = static_cast<int>(fEntries.size());
  if (count <= fNextWarn) return {};
  // Told again only when the count has doubled since, so that a pile-up is no flood.
  while (count > fNextWarn) fNextWarn *= 2;
  const TEntry& oldest = fEntries.front();
  return Format(
      "py: субинтерпретаторов, оставленных потокам сценариев, больше %d: %d (дольше всех "
      "оставлен сценарием %s, %s назад); каждый держит свою память, пока не закончится "
      "последний поток его сценария",
      {fWarnAbove, count, oldest.fOwner, Seconds(TClock::now() - oldest.fSince)});
}

// The entry is added under the lock before the keeper starts, so the keeper always finds it by
// serial. The warning is logged only after the lock is released.
bool TPyKept::Keep(PyInterpreterState* AInterp, const std::string& AOwner) {
  std::string warning;
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(fSync);
    serial = ++fSerial;
    fEntries.push_back({serial, AOwner, TClock::now()});
    ++fKeptTotal;
    warning = CountWarning();
  }
  if (!warning.empty()) Guarded([&] { TLog::Warn(warning); });
  std::string failure;
  try {
    // The std::thread constructor throws std::system_error when no thread can be started; that
    // text becomes the failure reason.
    std::thread([this, serial, AInterp] { KeeperMain(serial, AInterp); }).detach();
  } catch (const std::exception& E) {
    failure = E.what();
  }
  std::unique_lock<std::mutex> lock(fSync);
  // The entry is looked up anew each time because other keepers may erase entries while the lock
  // is released, and that moves elements of the vector. The entry stays present here, since its
  // own keeper erases it only after reaching kKeeping.
  const auto entry = [&] {
    return std::find_if(fEntries.begin(), fEntries.end(),
                        [&](const TEntry& E) { return E.fSerial == serial; });
  };
  // With a predicate, wait_for returns false only when kMakeWait has passed and the state is still
  // kMaking. A keeper whose fMake failed leaves kNone, which the next branch reports.
  if (failure.empty() &&
      !fChanged.wait_for(lock, kMakeWait, [&] { return entry()->fKeeper != kMaking; }))
    failure = "поток не успел начать работу";
  else if (failure.empty() && entry()->fKeeper == kNone)
    failure = "не создано состояние потока";
  if (failure.empty()) return true;
  // A keeper that comes late finds itself given up and leaves its state unused.
  entry()->fKeeper = kNone;
  lock.unlock();
  Guarded([&] {
    TLog::Warn("py: сценарий %s: субинтерпретатор останется до конца процесса: поток, который "
               "завершил бы его, не создан (%s)",
               {AOwner, failure});
  });
  return false;
}

void TPyKept::KeeperMain(uint64_t ASerial, PyInterpreterState* AInterp) {
  pthread_setname_np(pthread_self(), "PyKeeper");
  TPyParked keeper;
  bool made = false;
  try {
    // An exception from fMake counts as no state made.
    made = fOps.fMake(AInterp, keeper);
  } catch (const std::exception&) {
  }
  const auto entry = [&] {
    return std::find_if(fEntries.begin(), fEntries.end(),
                        [&](const TEntry& E) { return E.fSerial == ASerial; });
  };
  {
    std::lock_guard<std::mutex> lock(fSync);
    // Given up by the run meanwhile: the interpreter is not this keeper's.
    if (entry()->fKeeper != kMaking) return;
    entry()->fKeeper = made ? kKeeping : kNone;
    fChanged.notify_all();
  }
  if (!made) return;
  // The pauses go 50, 100, 200, 400, 800 ms, then stay at 1000 ms, until fEndIfDone reports the
  // interpreter ended.
  std::chrono::milliseconds pause = kFirstLook;
  for (;;) {
    std::this_thread::sleep_for(pause);
    bool ended = false;
    try {
      // A failing look is logged and the loop goes on to the next look.
      ended = fOps.fEndIfDone(AInterp, keeper);
    } catch (const std::exception& E) {
      Guarded([&] { TLog::Err(E, "PyKeeper"); });
    }
    if (ended) break;
    pause = std::min(pause * 2, std::chrono::milliseconds(kLongestPause));
  }
  // The line is built under the lock, while the entry still exists, and is logged after release.
  std::string line;
  {
    std::lock_guard<std::mutex> lock(fSync);
    const auto it = entry();
    line = Format("py: сценарий %s: субинтерпретатор завершён: потоков сценария не осталось "
                  "(оставлен на %s)",
                  {it->fOwner, Seconds(TClock::now() - it->fSince)});
    fEntries.erase(it);
    ++fEnded;
    // Low again: a new pile-up is told again.
    if (static_cast<int>(fEntries.size()) <= fWarnAbove / 2) fNextWarn = fWarnAbove;
  }
  Guarded([&] { TLog::Info(line, llRelease); });
}

// Count, KeptTotal and Ended read under fSync, because keepers change these values on their own
// threads.
int TPyKept::Count() {
  std::lock_guard<std::mutex> lock(fSync);
  return static_cast<int>(fEntries.size());
}

int64_t TPyKept::KeptTotal() {
  std::lock_guard<std::mutex> lock(fSync);
  return fKeptTotal;
}

int64_t TPyKept::Ended() {
  std::lock_guard<std::mutex> lock(fSync);
  return fEnded;
}

// At most 20 entries are named, oldest first; with 25 kept, 20 are listed, followed by "and 5
// more".
std::string TPyKept::Report() {
  constexpr size_t kListed = 20;
  std::lock_guard<std::mutex> lock(fSync);
  if (fEntries.empty()) return {};
  const auto now = TClock::now();
  std::string list;
  for (size_t i = 0; i < fEntries.size() && i < kListed; ++i) {
    const TEntry& e = fEntries[i];
    list += (i ? ", " : "") + e.fOwner + " " + Seconds(now - e.fSince) +
            (e.fKeeper == kNone ? " до конца процесса" : "");
  }
  if (fEntries.size() > kListed)
    list += Format(", ... и ещё %d", {static_cast<int>(fEntries.size() - kListed)});
  return Format("Оставлено потокам сценариев субинтерпретаторов: %d (%s)",
                {static_cast<int>(fEntries.size()), list});
}

}  // namespace ostrel
