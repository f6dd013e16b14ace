// Which processor a thread runs on, and keeping a thread on one processor for a while.
// Used to make consecutive script runs, which share one interpreter lock, work on the
// processor whose caches still hold the memory the previous run has just freed.
#pragma once

namespace ostrel {

// The processor the calling thread runs on now; -1 when it cannot be told.
int CurrentProcessor();

// While alive, the calling thread runs on processor AProcessor only; its own set of
// processors comes back at the end, unless someone else (an operator's taskset) set
// the thread's processors meanwhile: that choice stays. Does nothing for a negative
// number or when the system refuses (a processor outside the thread's set, one gone
// offline).
class TProcessorPin {
 public:
  explicit TProcessorPin(int AProcessor);
  ~TProcessorPin();
  TProcessorPin(const TProcessorPin&) = delete;
  TProcessorPin& operator=(const TProcessorPin&) = delete;

  bool Pinned() const { return fPinned; }

 private:
  static constexpr int kMaskBytes = 128;  // the size of the system's cpu_set_t
  alignas(8) unsigned char fSaved[kMaskBytes] = {};
  int fProcessor = -1;
  bool fPinned = false;
};

}  // namespace ostrel
