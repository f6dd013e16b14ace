/*
 * Keeps one Library whose running part is created by the first StartClient and destroyed by Exit.
 * fLifeMutex orders start-up and shut-down, and fMapMutex guards the link table. fCallGuard is
 * held shared by every call on a link, so Exit, taking it exclusively, waits for those calls
 * before the running part goes. Events reach the registered function on the notifier's thread
 * through Deliver.
 */
#include "kivo/library.h"

#include "kivo/connection.h"
#include "kivo/notifier.h"

namespace ostrel::kivo {

Library& Library::Instance() {
  static Library library;
  return library;
}

Library::~Library() { Exit(); }

Library::TRunning::~TRunning() {
  // Links are stopped already: once their last operations have completed the I/O
  // thread runs out of work and ends.
  fWork.reset();
  // Joined before the links and the io_context are destroyed, since the links' handlers run on
  // that thread.
  if (fIoThread.joinable()) fIoThread.join();
  fLinks.clear();
  fIo.reset();
  fNotifier.reset();
}

std::uintptr_t Library::StartClient(std::string AHost, std::uint16_t APort,
                                    std::size_t AReadSize) {
  std::lock_guard life(fLifeMutex);
  EnsureRunning();
  // Pre-incremented, so the first handle is 1, and 0 is left for StartClient's failure result.
  std::uintptr_t handle = ++fLastHandle;
  auto link = std::make_shared<Connection>(*fRunning->fIo, *fRunning->fNotifier, handle,
                                           std::move(AHost), APort, AReadSize);
  {
    std::unique_lock map(fMapMutex);
    fRunning->fLinks.emplace(handle, link);
  }
  // Started only once it is in the table, so Deliver does not drop its first events as belonging
  // to an unknown handle.
  link->Start();
  return handle;
}

std::int32_t Library::StopClient(std::uintptr_t AHandle) {
  std::shared_lock calls(fCallGuard);
  std::shared_ptr<Connection> link;
  {
    std::unique_lock map(fMapMutex);
    if (!fRunning) return KIVO_ERROR_HANDLE;
    auto found = fRunning->fLinks.find(AHandle);
    if (found == fRunning->fLinks.end()) return KIVO_ERROR_HANDLE;
    // Removed before Stop, so Deliver drops any event the link raises while stopping.
    link = std::move(found->second);
    fRunning->fLinks.erase(found);
  }
  link->Stop();
  return 1;
}

std::int32_t Library::Exit() {
  std::unique_ptr<TRunning> running;
  {
    std::lock_guard life(fLifeMutex);
    if (!fRunning) return 1;
    // The notifier is torn down below, so Exit is refused on its thread.
    if (fRunning->fNotifier->OnThread()) return KIVO_ERROR_THREAD;
    {
      // Stopping first releases senders that wait for room.
      std::shared_lock map(fMapMutex);
      for (auto& [handle, link] : fRunning->fLinks) link->Stop();
    }
    // Taken after stopping, so calls already inside WithLink, such as released senders, finish
    // first, and later calls find no link.
    std::unique_lock calls(fCallGuard);
    std::unique_lock map(fMapMutex);
    running = std::move(fRunning);
  }
  // Joined outside the locks: the notification function may still be calling in.
  running.reset();
  return 1;
}

std::shared_ptr<Connection> Library::Find(std::uintptr_t AHandle) {
  std::shared_lock map(fMapMutex);
  if (!fRunning) return nullptr;
  auto found = fRunning->fLinks.find(AHandle);
  return found == fRunning->fLinks.end() ? nullptr : found->second;
}

void Library::Deliver(std::int32_t AEvent, std::uintptr_t AHandle) {
  // Events of a stopped link are dropped.
  if (!Find(AHandle)) return;
  // Loaded for each event, so a function registered or cleared meanwhile applies from the next
  // event.
  TKivoNotification callback = fCallback.load();
  if (!callback) return;
  try {
    callback(AEvent, AHandle);
  } catch (...) {
    // The notification thread outlives a failing receiver.
  }
}

void Library::EnsureRunning() {
  if (fRunning) return;
  auto running = std::make_unique<TRunning>();
  running->fNotifier = std::make_unique<Notifier>(
      [this](std::int32_t event, std::uintptr_t handle) { Deliver(event, handle); });
  running->fIo = std::make_unique<asio::io_context>(1);
  // Keeps run() from returning while no link has work queued.
  running->fWork.emplace(running->fIo->get_executor());
  running->fIoThread = std::thread([io = running->fIo.get()] { io->run(); });
  std::unique_lock map(fMapMutex);
  fRunning = std::move(running);
}

}  // namespace ostrel::kivo
