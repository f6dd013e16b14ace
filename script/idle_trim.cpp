// Returning freed memory once the server is idle.
#include "script/idle_trim.h"

namespace ostrel {

TIdleTrim::TIdleTrim(std::chrono::milliseconds AQuiet, std::function<void()> ATrim)
    : fQuiet(AQuiet), fTrim(std::move(ATrim)), fThread([this] { Loop(); }) {}

TIdleTrim::~TIdleTrim() {
  {
    std::lock_guard<std::mutex> lock(fSync);
    fStop = true;
  }
  fChanged.notify_all();
  fThread.join();
}

void TIdleTrim::RunBegins() {
  std::lock_guard<std::mutex> lock(fSync);
  ++fBegun;
  fPending = false;
}

void TIdleTrim::AllRunsEnded() {
  {
    std::lock_guard<std::mutex> lock(fSync);
    fPending = true;
  }
  fChanged.notify_all();
}

int64_t TIdleTrim::Trims() {
  std::lock_guard<std::mutex> lock(fSync);
  return fTrims;
}

void TIdleTrim::Loop() {
  std::unique_lock<std::mutex> lock(fSync);
  while (!fStop) {
    fChanged.wait(lock, [&] { return fStop || fPending; });
    if (fStop) break;
    const uint64_t begun = fBegun;
    // Quiet means no run began until the time is up; a new end starts the wait anew.
    if (fChanged.wait_for(lock, fQuiet, [&] { return fStop || fBegun != begun; })) continue;
    fPending = false;
    ++fTrims;
    lock.unlock();
    fTrim();
    lock.lock();
  }
}

}  // namespace ostrel
