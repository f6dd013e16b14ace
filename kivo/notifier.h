// The library's notification thread: link events are queued from the I/O thread and
// handed, in order, to one delivery function on this single thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrel::kivo {

class Notifier {
 public:
  using TDeliver = std::function<void(std::int32_t AEvent, std::uintptr_t AHandle)>;

  // Starts the thread.
  explicit Notifier(TDeliver ADeliver);
  // Delivers what is queued, then ends the thread.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Post(std::int32_t AEvent, std::uintptr_t AHandle);
  bool OnThread() const { return std::this_thread::get_id() == fThread.get_id(); }

 private:
  void Run();

  TDeliver fDeliver;
  std::mutex fMutex;
  std::condition_variable fWake;
  std::deque<std::pair<std::int32_t, std::uintptr_t>> fEvents;
  bool fStopping = false;
  std::thread fThread;
};

}  // namespace ostrel::kivo
