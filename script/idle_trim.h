// Gives the memory a burst of runs freed back to the system once no run has been
// active for a quiet while: the heap keeps freed memory for later allocations, so the
// server would otherwise hold the peak of its busiest moment until it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ostrel {

class TIdleTrim {
 public:
  // ATrim runs on a thread of the object's own, AQuiet after the last run ended,
  // unless a run began meanwhile.
  TIdleTrim(std::chrono::milliseconds AQuiet, std::function<void()> ATrim);
  ~TIdleTrim();
  TIdleTrim(const TIdleTrim&) = delete;
  TIdleTrim& operator=(const TIdleTrim&) = delete;

  void RunBegins();
  void AllRunsEnded();
  int64_t Trims();

 private:
  void Loop();

  const std::chrono::milliseconds fQuiet;
  const std::function<void()> fTrim;
  std::mutex fSync;
  std::condition_variable fChanged;
  bool fPending = false;
  bool fStop = false;
  uint64_t fBegun = 0;  // runs begun, so that a wait sees a run that came and went
  int64_t fTrims = 0;
  std::thread fThread;
};

}  // namespace ostrel
