// Helpers shared by the tests of the synchronisation units: waiting for a condition
// with a generous time-out instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel::test {

inline bool WaitUntil(const std::function<bool()>& ACondition,
                      std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ostrel::test
