// Waiters and counters: AJdun/TSimpleJdun, one thread waiting (with a time-out) for
// a value or a cancellation from another; AMutable/TMutableInteger, a value stepped
// under a lock that can wrap around and be waited for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/threads.h"

namespace ostrel {

class IJdun {
 public:
  virtual ~IJdun() = default;
  virtual void Complete() = 0;
  virtual void Cancel() = 0;
  virtual std::string GetClass() const = 0;
};

// A waiter is armed when it is created, so a Complete or Cancel that comes before
// the wait is kept: the wait then ends at once with its result. A Cancel wins over
// a Complete.
class AJdun : public IJdun {
 public:
  AJdun() = default;
  AJdun(const AJdun&) = delete;
  AJdun& operator=(const AJdun&) = delete;

  void Complete() override;
  void Cancel() override;
  std::string GetClass() const override;
  // The last wait ended for a Cancel (not for a Complete or its time).
  bool WaitCancelled();

 protected:
  // True after Complete, False after Cancel or when ATimeout (ms; INFINITE: no
  // limit) runs out.
  bool Wait(uint32_t ATimeout);

  virtual void OnWait(uint32_t ATimeout) { (void)ATimeout; }
  virtual void OnTimeout(uint32_t ATimeout) { (void)ATimeout; }
  virtual void OnComplete() {}
  virtual void OnCancel() {}

 private:
  bool fActive = true;  // not cancelled
  std::mutex fSync;
  std::condition_variable fChanged;
  bool fBrake = false;  // the signal
  bool fWaitCancelled = false;
};

template <class T>
class TSimpleJdun : public AJdun {
 public:
  void SetData(const T& AData) {
    {
      std::lock_guard lock(fCs);
      fData = AData;
    }
    Complete();
  }

  // True with AData set when the value came in time; AData untouched otherwise.
  bool GetData(uint32_t ATimeout, T& AData) {
    if (!Wait(ATimeout)) return false;
    std::lock_guard lock(fCs);
    AData = fData;
    return true;
  }

 private:
  std::mutex fCs;
  T fData{};
};

enum TMutableStepDir : uint8_t { msdUp = 0, msdDown = 1 };

template <class T>
class AMutable {
 public:
  explicit AMutable(T StartValue) : fValue(StartValue) {}
  virtual ~AMutable() { Close(); }
  AMutable(const AMutable&) = delete;
  AMutable& operator=(const AMutable&) = delete;

  T Get() {
    std::shared_lock lock(fSync);
    return fValue;
  }

  void Step(TMutableStepDir Dir) {
    {
      std::unique_lock lock(fSync);
      DoStep(fValue, Dir);
    }
    fBrake.notify_all();
  }

  // The value this step produced: two threads never obtain the same one.
  T StepAndGet(TMutableStepDir Dir) {
    T result;
    {
      std::unique_lock lock(fSync);
      DoStep(fValue, Dir);
      result = fValue;
    }
    fBrake.notify_all();
    return result;
  }

  // Returns when the value equals Value, when the calling worker thread is told to
  // terminate, or when the counter is being destroyed; whether Value was reached.
  bool WaitFor(const T& Value) {
    ASelftitledThread::TTerminateHook hook([this] {
      std::unique_lock lock(fSync);  // excludes a waiter between its check and sleep
      fBrake.notify_all();
    });
    std::shared_lock lock(fSync);
    ++fWaiters;
    fBrake.wait(lock, [&] {
      return fClosing || ASelftitledThread::CurrentTerminated() || IsEqual(fValue, Value);
    });
    bool reached = !fClosing && IsEqual(fValue, Value);
    if (--fWaiters == 0 && fClosing) fBrake.notify_all();
    return reached;
  }

  // Also steps when the wait ended by termination, but not on destruction.
  void StepWhen(const T& Value, TMutableStepDir Dir) {
    WaitFor(Value);
    {
      std::unique_lock lock(fSync);
      if (fClosing) return;
      DoStep(fValue, Dir);
    }
    fBrake.notify_all();
  }

 protected:
  virtual void DoStep(T& Value, TMutableStepDir Dir) = 0;
  virtual bool IsEqual(const T& A, const T& B) = 0;

  // Wakes every waiter and waits until they have left. The final class calls it
  // from its destructor, while its own operations are still there.
  void Close() {
    std::unique_lock lock(fSync);
    fClosing = true;
    fBrake.notify_all();
    fBrake.wait(lock, [&] { return fWaiters == 0; });
  }

 private:
  std::shared_mutex fSync;
  T fValue;
  std::condition_variable_any fBrake;
  bool fClosing = false;
  std::atomic<int32_t> fWaiters{0};  // counted under the shared side of fSync
};

// A 32-bit counter living in 0 .. 2147483647; with Rounded it wraps at both ends.
class TMutableInteger final : public AMutable<int32_t> {
 public:
  TMutableInteger(int32_t StartValue, bool Rounded)
      : AMutable<int32_t>(StartValue), fRounded(Rounded) {}
  ~TMutableInteger() override { Close(); }

  void IncOnly() { Step(msdUp); }
  void DecOnly() { Step(msdDown); }
  int32_t IncAndGet() { return StepAndGet(msdUp); }
  int32_t DecAndGet() { return StepAndGet(msdDown); }
  void IncWhen(int32_t Value) { StepWhen(Value, msdUp); }

 protected:
  void DoStep(int32_t& Value, TMutableStepDir Dir) override;
  bool IsEqual(const int32_t& A, const int32_t& B) override { return A == B; }

 private:
  bool fRounded;
};

}  // namespace ostrel
