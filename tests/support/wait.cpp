/*
 * Waiting helpers for tests. WaitFor polls a condition against a steady-clock deadline with
 * growing pauses. FinishesWithin runs work on its own thread and waits on a condition variable for
 * its finished flag, detaching the thread when time runs out.
 */
#include "tests/support/wait.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::test {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& ACondition, std::chrono::milliseconds ATimeout) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  // Quick at first for conditions that hold soon, then easy on a busy machine.
  std::chrono::milliseconds pause = 1ms;
  // The condition is checked at least once, even with a zero time-out; the pauses go 1, 2, 4, 8,
  // then 10 ms.
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 10ms);
  }
  return true;
}

bool FinishesWithin(std::function<void()> AWork, std::chrono::milliseconds ATimeout) {
  struct TState {
    std::mutex fSync;
    std::condition_variable fDone;
    bool fFinished = false;
  };
  // Shared with the thread, which may outlive this call.
  auto state = std::make_shared<TState>();
  std::thread worker([state, work = std::move(AWork)] {
    work();
    std::lock_guard lock(state->fSync);
    state->fFinished = true;
    state->fDone.notify_all();
  });
  std::unique_lock lock(state->fSync);
  const bool finished = state->fDone.wait_for(lock, ATimeout, [&] { return state->fFinished; });
  lock.unlock();
  // Only a finished worker is joined; a detached one keeps the shared state alive through its own
  // copy of the pointer.
  if (finished)
    worker.join();
  else
    worker.detach();
  return finished;
}

}  // namespace ostrel::test
