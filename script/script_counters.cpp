/*
 * Tallies script activity in RunCounters(). Each kernel request sent is counted as a read, command
 * or write. Reads waiting are counted up when a wait begins and down when it ends, and the outcome
 * is tallied. An interpreter's making is timed around the maker, and a failed making is neither
 * counted nor timed.
 */
#include "script/script_counters.h"

#include <chrono>

#include "link/kernel_protocol.h"
#include "script/run_watch.h"

namespace ostrel {

namespace {

// A code whose request has a non-empty answer is a read; the five listed codes are commands;
// anything else, unknown codes included, is a write.
TCallKind KindOf(uint16_t ACode) {
  const TKernelRequest* request = FindKernelRequest(ACode);
  if (request && !request->fAnswer.empty()) return ckRead;
  switch (ACode) {
    case kKivoSendCommand:
    case kKivoSendSkdCommand:
    case kKivoSetExecState:
    case kKivoShowAssignedCameras:
    case kKivoShowCamera:
      return ckCommand;
    default:
      return ckWrite;
  }
}

}  // namespace

void CountCallSent(uint16_t ACode) { RunCounters().fCalls.fSent[KindOf(ACode)].Add(); }

void CountReadWaits() { RunCounters().fCalls.fReadsWaiting.Add(); }

void CountReadEnds(bool AAnswered, bool ACancelled) {
  TCallCounters& calls = RunCounters().fCalls;
  calls.fReadsWaiting.Sub();
  calls.fReads[AAnswered ? reAnswered : ACancelled ? reCancelled : reTimedOut].Add();
}

void CountUnreadableAnswer() { RunCounters().fCalls.fUnreadableAnswers.Add(); }

bool CountMake(const std::function<bool()>& AMake) {
  const auto begun = std::chrono::steady_clock::now();
  const bool made = AMake();
  if (!made) return false;
  TInterpreterCounters& counters = RunCounters().fInterpreters;
  counters.fMakeTime.Observe(std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - begun));
  counters.fMade.Add();
  return true;
}

}  // namespace ostrel
