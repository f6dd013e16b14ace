// The counting of script runs' calls and interpreters into the application's counters
// (RunCounters of run_watch.h): one call at each place that counts.
#pragma once

#include <cstdint>
#include <functional>

namespace ostrel {

// A module call's request with code ACode went to the kernel.
void CountCallSent(uint16_t ACode);
// A state read begins or ends its wait; AEnd: answered, timed out or cancelled.
void CountReadWaits();
void CountReadEnds(bool AAnswered, bool ACancelled);
// A kernel answer to a read could not be read.
void CountUnreadableAnswer();
// Makes an interpreter with AMake and counts it, with its making time, when made.
bool CountMake(const std::function<bool()>& AMake);

}  // namespace ostrel
