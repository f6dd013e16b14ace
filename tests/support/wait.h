// Waiting in tests: for a condition with a generous time-out instead of a fixed sleep,
// and for work that may block for ever, so that such a test fails instead of hanging.
#pragma once

#include <chrono>
#include <functional>

namespace ostrel::test {

// Long enough for a loaded build machine; a passing test never waits that long.
inline constexpr std::chrono::seconds kWaitTimeout{30};

// Checks ACondition every few milliseconds until it holds or ATimeout passes; false on
// the time-out. For state that gives no notice: atomics, files, child processes.
bool WaitFor(const std::function<bool()>& ACondition,
             std::chrono::milliseconds ATimeout = kWaitTimeout);

// Runs AWork on a thread of its own; false when it has not returned within ATimeout.
// That thread is then left running, so AWork must own everything it touches.
bool FinishesWithin(std::function<void()> AWork,
                    std::chrono::milliseconds ATimeout = kWaitTimeout);

}  // namespace ostrel::test
