/*
 * Complete and Cancel run their hook, then set the shared signal under fSync and wake every Wait.
 * Wait returns fActive, so a Cancel that arrives before the wait ends makes it false.
 */
#include "foundation/waiters.h"

#include <chrono>
#include <climits>
#include <typeinfo>

namespace ostrel {

// --- AJdun ---

void AJdun::Complete() {
  OnComplete();
  std::lock_guard lock(fSync);
  fBrake = true;
  fChanged.notify_all();
}

void AJdun::Cancel() {
  OnCancel();
  std::lock_guard lock(fSync);
  fActive = false;
  fBrake = true;
  fChanged.notify_all();
}

bool AJdun::WaitCancelled() {
  std::lock_guard lock(fSync);
  return fWaitCancelled;
}

std::string AJdun::GetClass() const {
  return ShortTypeName(typeid(*this));
}

bool AJdun::Wait(uint32_t ATimeout) {
  OnWait(ATimeout);
  std::unique_lock lock(fSync);
  if (ATimeout == INFINITE) {
    fChanged.wait(lock, [&] { return fBrake; });
    fWaitCancelled = !fActive;
    return fActive;
  }
  if (fChanged.wait_for(lock, std::chrono::milliseconds(ATimeout), [&] { return fBrake; })) {
    fWaitCancelled = !fActive;
    return fActive;
  }
  // Released before OnTimeout, so the hook runs without fSync held.
  lock.unlock();
  OnTimeout(ATimeout);
  return false;
}

// --- TMutableInteger ---

void TMutableInteger::DoStep(int32_t& Value, TMutableStepDir Dir) {
  if (Dir == msdUp) {
    // At INT32_MAX without Rounded the value stays unchanged. With Rounded it wraps to 0, and 0
    // stepped down wraps to INT32_MAX.
    if (Value < INT32_MAX) {
      ++Value;
    } else if (fRounded) {
      Value = 0;
    }
  } else {
    if (Value > 0) {
      --Value;
    } else if (fRounded) {
      Value = INT32_MAX;
    }
  }
}

}  // namespace ostrel
