// Processor placement of threads with sched_getcpu and sched_setaffinity.
#include "platform/processor.h"

#include <sched.h>

#include <cstring>

namespace ostrel {

// fSaved is a plain byte buffer, so this assertion keeps the memcpy sizes equal to the real mask.
static_assert(sizeof(cpu_set_t) == 128, "TProcessorPin keeps a cpu_set_t");

int CurrentProcessor() { return sched_getcpu(); }

TProcessorPin::TProcessorPin(int AProcessor) {
  if (AProcessor < 0 || AProcessor >= CPU_SETSIZE) return;
  cpu_set_t saved;
  // Only a processor already in the thread's own set is pinned; otherwise nothing changes.
  if (sched_getaffinity(0, sizeof saved, &saved) != 0 || !CPU_ISSET(AProcessor, &saved)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(AProcessor, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return;
  // The set is saved only after the pin succeeded, so only a pin that took effect is undone.
  std::memcpy(fSaved, &saved, sizeof saved);
  fProcessor = AProcessor;
  fPinned = true;
}

TProcessorPin::~TProcessorPin() {
  if (!fPinned) return;
  cpu_set_t now;
  if (sched_getaffinity(0, sizeof now, &now) != 0) return;
  // The saved set is restored only when the mask is still exactly the pinned processor.
  if (CPU_COUNT(&now) != 1 || !CPU_ISSET(fProcessor, &now)) return;  // set anew meanwhile
  cpu_set_t saved;
  std::memcpy(&saved, fSaved, sizeof saved);
  sched_setaffinity(0, sizeof saved, &saved);
}

}  // namespace ostrel
