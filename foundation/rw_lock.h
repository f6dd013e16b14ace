// A re-entrant reader-writer lock. A thread that holds it (shared or exclusive) may
// take it shared again, and a thread that holds it exclusively may take it
// exclusively again. Turning a shared hold into an exclusive one is refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "foundation/exceptions.h"

namespace ostrel {

// Raised when a thread that holds the lock only shared asks for it exclusively:
// waiting would never end once two readers try it.
OSTREL_EXCEPTION(ELockRecursionException, Exception);

class TRWLock {
 public:
  TRWLock() = default;
  TRWLock(const TRWLock&) = delete;
  TRWLock& operator=(const TRWLock&) = delete;

  void BeginRead();
  void EndRead();
  // Raises ELockRecursionException when the calling thread holds the lock only shared.
  void BeginWrite();
  void EndWrite();

  // Whether the calling thread holds the lock exclusively / at all.
  bool IsWriter() const;
  bool IsHeld() const;
  // Writers waiting for the lock (for diagnostics and tests).
  uint32_t WaitingWriters() const;

  // Standard names, so that std::shared_lock and std::unique_lock work with it.
  void lock() { BeginWrite(); }
  void unlock() { EndWrite(); }
  void lock_shared() { BeginRead(); }
  void unlock_shared() { EndRead(); }

 private:
  mutable std::mutex fGuard;
  std::condition_variable fChanged;
  std::thread::id fWriter;                         // no thread when nobody writes
  uint32_t fWriteDepth = 0;
  uint32_t fWritersWaiting = 0;
  std::unordered_map<std::thread::id, uint32_t> fReaders;  // shared holds per thread
};

// Scope guards.
class TReadGuard {
 public:
  explicit TReadGuard(TRWLock& ALock) : fLock(ALock) { fLock.BeginRead(); }
  ~TReadGuard() { fLock.EndRead(); }
  TReadGuard(const TReadGuard&) = delete;
  TReadGuard& operator=(const TReadGuard&) = delete;

 private:
  TRWLock& fLock;
};

class TWriteGuard {
 public:
  explicit TWriteGuard(TRWLock& ALock) : fLock(ALock) { fLock.BeginWrite(); }
  ~TWriteGuard() { fLock.EndWrite(); }
  TWriteGuard(const TWriteGuard&) = delete;
  TWriteGuard& operator=(const TWriteGuard&) = delete;

 private:
  TRWLock& fLock;
};

}  // namespace ostrel
