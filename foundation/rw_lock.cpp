/*
 * Implements the re-entrant reader-writer lock with one mutex guarding all state and one condition
 * variable that each release signals. Shared holds are counted per thread in a map, and the
 * exclusive hold by owner id and depth. Waiters re-check their condition under the mutex after
 * each wake.
 */
#include "foundation/rw_lock.h"

#include <cassert>

namespace ostrel {

void TRWLock::BeginRead() {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(fGuard);
  auto it = fReaders.find(me);
  if (it != fReaders.end()) {  // re-entry goes ahead of waiting writers
    ++it->second;
    return;
  }
  // The exclusive holder takes a shared hold at once, and it is still recorded so that EndRead
  // pairs with it.
  if (fWriter != me) {
    // Waiting writers go first, so that a stream of readers cannot starve them.
    fChanged.wait(lock, [&] { return fWriter == std::thread::id() && fWritersWaiting == 0; });
  }
  fReaders.emplace(me, 1);
}

void TRWLock::EndRead() {
  const auto me = std::this_thread::get_id();
  std::lock_guard lock(fGuard);
  auto it = fReaders.find(me);
  assert(it != fReaders.end() && "EndRead without BeginRead");
  if (it == fReaders.end()) return;
  if (--it->second == 0) {
    fReaders.erase(it);
    // Only the last reader leaving can let a writer in, so only then are waiters woken.
    if (fReaders.empty()) fChanged.notify_all();
  }
}

void TRWLock::BeginWrite() {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(fGuard);
  if (fWriter == me) {
    ++fWriteDepth;
    return;
  }
  if (fReaders.count(me) != 0) {
    throw ELockRecursionException("Запрошена исключительная блокировка при удерживаемой разделяемой");
  }
  // Counted before waiting, so that new readers stop entering while this writer waits.
  ++fWritersWaiting;
  fChanged.wait(lock, [&] { return fWriter == std::thread::id() && fReaders.empty(); });
  --fWritersWaiting;
  fWriter = me;
  fWriteDepth = 1;
}

void TRWLock::EndWrite() {
  std::lock_guard lock(fGuard);
  assert(fWriter == std::this_thread::get_id() && "EndWrite without BeginWrite");
  if (fWriter != std::this_thread::get_id()) return;
  if (--fWriteDepth == 0) {
    // Shared holds taken inside the exclusive one stay: the thread is a reader now.
    fWriter = std::thread::id();
    fChanged.notify_all();
  }
}

bool TRWLock::IsWriter() const {
  std::lock_guard lock(fGuard);
  return fWriter == std::this_thread::get_id();
}

bool TRWLock::IsHeld() const {
  const auto me = std::this_thread::get_id();
  std::lock_guard lock(fGuard);
  return fWriter == me || fReaders.count(me) != 0;
}

uint32_t TRWLock::WaitingWriters() const {
  std::lock_guard lock(fGuard);
  return fWritersWaiting;
}

}  // namespace ostrel
