/*
 * Delivers posted (event, handle) pairs to the delivery function one at a time on its own thread,
 * in posting order. The mutex guards the queue and the stop flag. The destructor's stop request
 * takes effect only once the queue is empty.
 */
#include "kivo/notifier.h"

namespace ostrel::kivo {

Notifier::Notifier(TDeliver ADeliver) : fDeliver(std::move(ADeliver)) {
  fThread = std::thread([this] { Run(); });
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(fMutex);
    fStopping = true;
  }
  fWake.notify_one();
  fThread.join();
}

void Notifier::Post(std::int32_t AEvent, std::uintptr_t AHandle) {
  {
    std::lock_guard lock(fMutex);
    fEvents.emplace_back(AEvent, AHandle);
  }
  fWake.notify_one();
}

void Notifier::Run() {
  std::unique_lock lock(fMutex);
  for (;;) {
    fWake.wait(lock, [this] { return fStopping || !fEvents.empty(); });
    // An empty queue here means stopping was requested, so every queued event is delivered before
    // the thread ends.
    if (fEvents.empty()) return;
    auto [event, handle] = fEvents.front();
    fEvents.pop_front();
    // The lock is released during delivery so that Post can keep queueing meanwhile.
    lock.unlock();
    fDeliver(event, handle);
    lock.lock();
  }
}

}  // namespace ostrel::kivo
