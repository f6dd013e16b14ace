// The binding to the messaging library: turns library handles into link objects,
// dispatches the library's notifications to them, drains received frames and sends
// frames. AKivoClient is an outgoing connection; subclasses implement the events.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/exceptions.h"
#include "link/kivo_msg.h"

namespace ostrel {

OSTREL_EXCEPTION(EKivoCreateException, Exception);
OSTREL_EXCEPTION(EKivoLibraryException, Exception);

constexpr uint32_t kKivoMinVersion = 0x3000001;
constexpr uint32_t kKivoStackBufferSize = 64000;

class AKivo : public ILink {
 public:
  // Raises EKivoCreateException ("Handle=0") for handle 0.
  explicit AKivo(uintptr_t AHandle);
  ~AKivo() override;
  AKivo(const AKivo&) = delete;
  AKivo& operator=(const AKivo&) = delete;

  bool Send(const void* AData, uint32_t ALen) override;
  // Never waits for room on the link: false when the send queue is full.
  bool TrySend(const void* AData, uint32_t ALen) override;
  TLinkSend SendWith(const void* AData, uint32_t ALen, const TSendMode& AMode) override;
  // How long a send may wait for room, and how long a peer that takes nothing may
  // hold the link before it is dropped and reconnected; 0: no limit.
  void SetSendTimeout(uint32_t AMilliseconds);
  uint32_t SendTimeout() const { return fSendTimeoutMs.load(); }
  // The frames the library threw away unwritten at drops since the last call: code ->
  // number of frames.
  std::vector<std::pair<uint16_t, uint32_t>> TakeDiscarded();
  // Frames of ACode thrown away unwritten are kept whole for TakeDiscardedFrames (at
  // most KIVO_KEPT_DISCARDED until taken).
  void KeepDiscarded(uint16_t ACode);
  std::vector<std::string> TakeDiscardedFrames();

  uintptr_t Handle() const { return fHandle; }
  std::string RemoteAddr() const;
  TDateTime ConnectTimestamp() const { return fConnectTimestamp.load(); }
  bool Online() const { return fOnline.load(); }

  // Event routines, called by the notification dispatch.
  void EventConnect();
  void EventDisconnect();
  void EventReceive();
  void EventStalled();

  virtual void OnException(const std::exception& E, const std::string& AContext) = 0;
  // One frame picked up. With AssignPtr, AData came from new uint8_t[]; returning
  // true means the receiver took it (and will release it).
  virtual bool OnReceive(uint8_t* AData, uint32_t ALen, bool AssignPtr) = 0;
  virtual void OnDisconnect() = 0;
  virtual void OnConnect() = 0;
  virtual void OnCreate() = 0;
  virtual void OnDestroy() = 0;
  // The library is about to drop the link because its peer took nothing for the
  // send time-out; OnDisconnect follows.
  virtual void OnStalled() {}
  // Disconnect closed the library's client; what it threw away unwritten can still be
  // taken (TakeDiscarded). No OnDisconnect follows.
  virtual void OnClosed() {}

 protected:
  // A handle obtained while the link lock was held exclusively, so that no event for
  // it is dispatched before the link is in the map; Register releases the lock.
  struct TLockedHandle {
    uintptr_t fHandle;
    bool fLocked;
  };
  explicit AKivo(TLockedHandle AHandle);
  static bool LockForRegistration();
  static void UnlockAfterFailure(bool ALocked);

  // Registers the link under its handle: OnCreate, then into the handle map. The most
  // derived constructor calls it last, so that OnCreate sees a complete object.
  void Register();
  // Out of the handle map, then OnDestroy; runs once. The most derived destructor
  // calls it (directly or through Disconnect) while its state still exists.
  void Unregister();
  // Out of the handle map without OnDestroy (for base destructors).
  void Unmap();
  // Whether the link was put out of the map by a newer link of the same handle.
  bool Replaced() const { return fReplaced.load(); }

 private:
  friend class TKivoLinks;
  using TSendCall = int32_t (*)(uintptr_t, const void*, int32_t);
  bool SendWith(TSendCall ACall, const void* AData, uint32_t ALen);
  void Detach();

  uintptr_t fHandle;
  bool fHoldsLock = false;
  std::atomic<bool> fRegistered{false};
  std::atomic<bool> fUnregistered{false};
  std::atomic<bool> fReplaced{false};
  mutable std::mutex fAddrSync;
  std::string fRemoteAddr;
  std::atomic<TDateTime> fConnectTimestamp{0};
  std::atomic<bool> fInmap{false};
  std::atomic<bool> fOnline{false};
  std::atomic<uint32_t> fSendTimeoutMs{0};
};

class AKivoClient : public AKivo {
 public:
  // Runs the one-time set-up, then StartClient; raises EKivoCreateException
  // ("Handle=0") when the library gives no handle.
  AKivoClient(const std::string& AHost, int32_t APort);
  ~AKivoClient() override;

  bool Alive() const { return Handle() != 0; }
  // Stops the library's client, which releases senders waiting for room, then
  // unregisters the link; the object stays until its owner destroys it. Safe to call
  // more than once.
  void Disconnect();

 private:
  static TLockedHandle Start(const std::string& AHost, int32_t APort);
  // With AClose, the client is closed and OnClosed called before it is stopped.
  void StopLibraryClient(bool AClose);

  std::atomic<bool> fStopped{false};
};

// Start-up check "Ostrel.IO.Kivo": raises when the library is older than 0x3000001
// unless the kivoskipver switch is present.
void KivoCheckVersion();
void KivoCheckVersion(int32_t AVersion);
// Registers KivoCheckVersion as the deferred initialisation "Ostrel.IO.Kivo".
void KivoRegisterStartup();
// Module end: forgets the callback and ends the library when it was set up.
void KivoShutdown();

}  // namespace ostrel
