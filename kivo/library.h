// The library's process-wide state: the I/O thread that runs every link's sockets,
// the notification thread, the registered notification function and the table of
// links by handle. Started by the first StartClient, shut down by ExitDLL.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "kivo/kivo.h"

namespace ostrel::kivo {

class Connection;
class Notifier;

class Library {
 public:
  static Library& Instance();
  ~Library();

  void SetCallback(TKivoNotification ACallback) { fCallback.store(ACallback); }
  std::uintptr_t StartClient(std::string AHost, std::uint16_t APort, std::size_t AReadSize);
  std::int32_t StopClient(std::uintptr_t AHandle);
  std::int32_t Exit();

  // Runs AWork with the link of AHandle; the library is not shut down meanwhile.
  template <typename TWork>
  std::int32_t WithLink(std::uintptr_t AHandle, TWork&& AWork) {
    std::shared_lock calls(fCallGuard);
    std::shared_ptr<Connection> link = Find(AHandle);
    if (!link) return KIVO_ERROR_HANDLE;
    return AWork(*link);
  }

 private:
  using TLinks = std::unordered_map<std::uintptr_t, std::shared_ptr<Connection>>;
  using TWorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  // What runs between the first StartClient and ExitDLL.
  struct TRunning {
    std::unique_ptr<Notifier> fNotifier;
    std::unique_ptr<asio::io_context> fIo;
    std::optional<TWorkGuard> fWork;
    std::thread fIoThread;
    TLinks fLinks;
    ~TRunning();
  };

  Library() = default;
  std::shared_ptr<Connection> Find(std::uintptr_t AHandle);
  void Deliver(std::int32_t AEvent, std::uintptr_t AHandle);
  void EnsureRunning();

  std::atomic<TKivoNotification> fCallback{nullptr};
  std::mutex fLifeMutex;           // start-up and shut-down
  std::shared_mutex fCallGuard;    // held shared by every call on a link
  std::shared_mutex fMapMutex;     // the link table
  std::unique_ptr<TRunning> fRunning;
  std::uintptr_t fLastHandle = 0;  // handles are never reused
};

}  // namespace ostrel::kivo
