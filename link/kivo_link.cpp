// Messaging library binding: handle map, link lock, notification dispatch and the
// drain loop.
#include "link/kivo_link.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <shared_mutex>

#include "foundation/coding.h"
#include "foundation/command_line.h"
#include "foundation/convert.h"
#include "foundation/format.h"
#include "foundation/map.h"
#include "foundation/root.h"
#include "kivo/kivo.h"
#include "link/ansi_text.h"

namespace ostrel {

namespace {
// The library name appears only in error messages.
const char* const kLibraryName = "kivo64.dll";
// The buffer size passed to StartClient.
constexpr int32_t kStartClientBuffer = 64000;
// Set while the notification dispatch runs on this thread (it holds the link lock
// shared, so link registration on the same thread must not wait for it).
thread_local bool tlInDispatch = false;
// Declared ahead, because EnsureSetup passes its address to the library.
int32_t Notify(int32_t AEvent, uintptr_t AHandle);
}  // namespace

// The process-wide link state: handle map, link lock, set-up flag.
class TKivoLinks {
 public:
  static TKivoLinks& Get() {
    static TKivoLinks links;
    return links;
  }

  // Notify holds this lock shared for each event; registration and unmapping hold it exclusively.
  // A notification therefore never meets a half-registered or half-removed link.
  std::shared_mutex fLinkLock;

  // Runs once only. If the library returns anything but 1 the call throws and fSetup stays false,
  // so the next call tries again.
  void EnsureSetup() {
    std::lock_guard guard(fSetupSync);
    if (fSetup) return;
    const int32_t r = SetNotificationFunction(&Notify);
    if (r != 1)
      throw EKivoLibraryException(
          Format("%s SetNotificationFunction failed with code %d", {kLibraryName, r}));
    fSetup = true;
  }

  void Shutdown() {
    std::lock_guard guard(fSetupSync);
    if (!fSetup) return;
    SetNotificationFunction(nullptr);
    ExitDLL();
    fSetup = false;
  }

  // Puts the link in; a link mapped before under the same handle is detached.
  void Put(AKivo* ALink) {
    // A new link under a handle already mapped replaces the old one. The old link's Detach runs
    // its OnDestroy and marks it replaced, so its later StopLibraryClient leaves the shared handle
    // alone.
    fMap.Put(ALink->fHandle, ALink, [](AKivo* const& AOld) { AOld->Detach(); });
  }

  void Remove(AKivo* ALink) {
    // The entry is removed only while it still points to this link, so a replaced link cannot
    // remove its successor.
    fMap.RemoveBy(ALink->fHandle, [ALink](AKivo* const& AValue) { return AValue == ALink; });
  }

  AKivo* Find(uintptr_t AHandle) { return fMap.Get(AHandle, nullptr); }

 private:
  std::mutex fSetupSync;
  bool fSetup = false;
  TAsyncMap<uintptr_t, AKivo*> fMap;
};

namespace {

// Unknown handles and events are ignored, and exceptions never reach the library. tlInDispatch
// lets link code on this thread skip the exclusive lock, which would deadlock against the shared
// one held here.
int32_t Notify(int32_t AEvent, uintptr_t AHandle) {
  try {
    tlInDispatch = true;
    std::shared_lock lock(TKivoLinks::Get().fLinkLock);
    if (AKivo* link = TKivoLinks::Get().Find(AHandle)) {
      switch (AEvent) {
        case 100: link->EventConnect(); break;
        case 101: link->EventDisconnect(); break;
        case 102: link->EventReceive(); break;
        case 103: link->EventStalled(); break;
        case 201: link->EventDisconnect(); break;  // no acceptor: never mapped
        case 202: link->EventReceive(); break;
        default: break;
      }
    }
  } catch (...) {
  }
  // The shared lock was released at the end of the try block. The flag is reset whether or not an
  // exception was thrown.
  tlInDispatch = false;
  return 0;
}

}  // namespace

// --- AKivo ---

AKivo::AKivo(uintptr_t AHandle) : fHandle(AHandle) {
  if (AHandle == 0) throw EKivoCreateException("Handle=0");
}

// Takes over the exclusive lock that AKivoClient::Start may hold, until Register adopts it.
AKivo::AKivo(TLockedHandle AHandle) : fHandle(AHandle.fHandle), fHoldsLock(AHandle.fLocked) {}

AKivo::~AKivo() {
  Unmap();
  // Reached while locked only when Register never ran, so the lock from Start is released here.
  if (fHoldsLock) TKivoLinks::Get().fLinkLock.unlock();
}

bool AKivo::LockForRegistration() {
  // On the notification thread the shared lock is already held, and taking it exclusively would
  // deadlock.
  if (tlInDispatch) return false;
  TKivoLinks::Get().fLinkLock.lock();
  return true;
}

void AKivo::UnlockAfterFailure(bool ALocked) {
  if (ALocked) TKivoLinks::Get().fLinkLock.unlock();
}

void AKivo::Unmap() {
  // fUnregistered makes Unmap, Unregister and Detach together act once.
  if (!fRegistered.load() || fUnregistered.exchange(true)) return;
  std::unique_lock<std::shared_mutex> lock;
  if (!tlInDispatch && !fHoldsLock) lock = std::unique_lock(TKivoLinks::Get().fLinkLock);
  if (fInmap.exchange(false)) TKivoLinks::Get().Remove(this);
}

void AKivo::Register() {
  std::unique_lock<std::shared_mutex> lock;
  // There are three cases: adopt the lock from Start, take it here, or take none on the
  // notification thread.
  if (fHoldsLock) {
    lock = std::unique_lock(TKivoLinks::Get().fLinkLock, std::adopt_lock);
    fHoldsLock = false;
  } else if (!tlInDispatch) {
    lock = std::unique_lock(TKivoLinks::Get().fLinkLock);
  }
  fInmap = true;
  fOnline = false;
  {
    std::lock_guard guard(fAddrSync);
    fRemoteAddr.clear();
  }
  // OnCreate runs before the link is mapped, so no event can reach it earlier.
  OnCreate();
  fRegistered = true;
  TKivoLinks::Get().Put(this);
}

void AKivo::Unregister() {
  if (!fRegistered.load() || fUnregistered.exchange(true)) return;
  std::unique_lock<std::shared_mutex> lock;
  if (!tlInDispatch) lock = std::unique_lock(TKivoLinks::Get().fLinkLock);
  if (fInmap.exchange(false)) TKivoLinks::Get().Remove(this);
  // A replaced link has already run OnDestroy in Detach.
  if (!fReplaced.load()) OnDestroy();
}

void AKivo::Detach() {
  fInmap = false;
  fReplaced = true;
  // Called from the map's Put callback, while the new link's Register holds the lock.
  if (!fUnregistered.exchange(true)) OnDestroy();
}

std::string AKivo::RemoteAddr() const {
  std::lock_guard guard(fAddrSync);
  return fRemoteAddr;
}

bool AKivo::Send(const void* AData, uint32_t ALen) { return SendWith(&SendMsg, AData, ALen); }

bool AKivo::TrySend(const void* AData, uint32_t ALen) {
  return SendWith(&TrySendMsg, AData, ALen);
}

TLinkSend AKivo::SendWith(const void* AData, uint32_t ALen, const TSendMode& AMode) {
  try {
    const int32_t r = SendMsgEx(fHandle, AData, static_cast<int32_t>(ALen), AMode.fWaitMs,
                                AMode.fReserve ? KIVO_SEND_RESERVE : 0);
    // A positive result means sent and KIVO_ERROR_FULL means full; any other result counts as
    // failed.
    return r > 0 ? lsSent : r == KIVO_ERROR_FULL ? lsFull : lsFailed;
  } catch (const std::exception& E) {
    OnException(E, "Send");
    return lsFailed;
  }
}

std::vector<std::pair<uint16_t, uint32_t>> AKivo::TakeDiscarded() {
  constexpr int32_t kKinds = 64;
  uint16_t codes[kKinds];
  uint32_t counts[kKinds];
  const int32_t kinds = ::TakeDiscarded(fHandle, codes, counts, kKinds);
  std::vector<std::pair<uint16_t, uint32_t>> result;
  // The count is clamped to the 64-entry arrays.
  for (int32_t i = 0; i < std::min(kinds, kKinds); ++i) result.emplace_back(codes[i], counts[i]);
  return result;
}

void AKivo::KeepDiscarded(uint16_t ACode) { ::KeepDiscarded(fHandle, ACode); }

std::vector<std::string> AKivo::TakeDiscardedFrames() {
  std::vector<std::string> frames;
  std::string buffer(KIVO_RESERVE_FRAME, '\0');
  for (;;) {
    int32_t size = static_cast<int32_t>(buffer.size());
    // A positive r is one frame taken. r == 0 with a larger size means the buffer is grown and the
    // same frame asked for again. Anything else ends the loop.
    const int32_t r = TakeDiscardedFrame(fHandle, buffer.data(), &size);
    if (r > 0) {
      frames.emplace_back(buffer.data(), static_cast<size_t>(r));
    } else if (r == 0 && size > static_cast<int32_t>(buffer.size())) {
      buffer.resize(static_cast<size_t>(size));
    } else {
      return frames;
    }
  }
}

bool AKivo::SendWith(TSendCall ACall, const void* AData, uint32_t ALen) {
  try {
    return ACall(fHandle, AData, static_cast<int32_t>(ALen)) > 0;
  } catch (const std::exception& E) {
    OnException(E, "Send");
    return false;
  }
}

void AKivo::SetSendTimeout(uint32_t AMilliseconds) {
  // The stored value is kept unclamped; the library receives at most INT32_MAX.
  fSendTimeoutMs = AMilliseconds;
  ::SetSendTimeout(fHandle, static_cast<int32_t>(std::min<uint32_t>(AMilliseconds, INT32_MAX)));
}

void AKivo::EventStalled() {
  try {
    OnStalled();
  } catch (const std::exception& E) {
    OnException(E, "EventStalled");
  }
}

void AKivo::EventConnect() {
  try {
    fOnline = true;
    fConnectTimestamp = Now();
    uint8_t info[KIVO_LINK_INFO_SIZE] = {};
    const uint32_t size = KIVO_LINK_INFO_SIZE;
    // The info block's first 4 bytes carry its size. The reply is read as a 32-bit address at
    // offset 4 and a 16-bit port at 8.
    std::memcpy(info, &size, 4);
    const int32_t r = GetLinkInfo(fHandle, info);
    std::string addr;
    if (r < 0) {
      addr = "<linkinfoerr=" + std::to_string(r) + ">";
    } else {
      addr = IpToStr(DecodeFixed32(info + 4)) + ":" + std::to_string(DecodeFixed16(info + 8));
    }
    {
      std::lock_guard guard(fAddrSync);
      fRemoteAddr = addr;
    }
    OnConnect();
  } catch (const std::exception& E) {
    OnException(E, "EventConnect");
  }
}

void AKivo::EventDisconnect() {
  try {
    fOnline = false;
    fConnectTimestamp = 0;
    {
      std::lock_guard guard(fAddrSync);
      fRemoteAddr.clear();
    }
    OnDisconnect();
  } catch (const std::exception& E) {
    OnException(E, "EventDisconnect");
  }
}

// Frames up to 64000 bytes come through the stack buffer; a larger one is picked
// again into a heap block whose ownership may pass to the receiver.
void AKivo::EventReceive() {
  uint8_t local[kKivoStackBufferSize];
  uint8_t* heap = nullptr;
  try {
    uint8_t* buffer = local;
    int32_t size = kKivoStackBufferSize;
    for (;;) {
      int32_t len = size;
      const int32_t r = PickMsg(fHandle, buffer, &len);
      if (r > 0) {
        // Only the heap buffer may pass its ownership to OnReceive.
        const bool assign = buffer == heap;
        if (assign) heap = nullptr;  // OnReceive owns it now unless it declines
        const bool taken = OnReceive(buffer, static_cast<uint32_t>(len), assign);
        // A heap block that OnReceive declined is freed here.
        if (assign && !taken) delete[] buffer;
        buffer = local;
        size = kKivoStackBufferSize;
        continue;
      }
      // Frames larger than the current buffer are picked again into a new heap block of the
      // reported size.
      if (r == 0 && len > size) {
        delete[] heap;
        heap = new uint8_t[static_cast<size_t>(len)];
        buffer = heap;
        size = len;
        continue;
      }
      break;
    }
  } catch (const std::exception& E) {
    OnException(E, "EventReceive");
  }
  // Non-null only when a block was allocated but never handed out.
  delete[] heap;
}

// --- AKivoClient ---

AKivoClient::TLockedHandle AKivoClient::Start(const std::string& AHost, int32_t APort) {
  TKivoLinks::Get().EnsureSetup();
  // The exclusive lock is held from here through StartClient and passed on in TLockedHandle. No
  // notification for the new handle can then reach Notify before Register maps the link.
  const bool locked = LockForRegistration();
  uintptr_t handle = 0;
  try {
    handle = StartClient(Utf8ToAnsi(AHost).c_str(), APort, kStartClientBuffer);
  } catch (...) {
    UnlockAfterFailure(locked);
    throw;
  }
  if (handle == 0) {
    UnlockAfterFailure(locked);
    throw EKivoCreateException("Handle=0");
  }
  return {handle, locked};
}

AKivoClient::AKivoClient(const std::string& AHost, int32_t APort) : AKivo(Start(AHost, APort)) {}

AKivoClient::~AKivoClient() {
  // Unmaps without OnDestroy, then stops the library client without closing it first.
  Unmap();
  StopLibraryClient(false);
}

void AKivoClient::Disconnect() {
  // Stopped first: unregistering joins the handler thread, which may be in a send that
  // waits for room on a link whose peer reads nothing.
  StopLibraryClient(true);
  Unregister();
}

void AKivoClient::StopLibraryClient(bool AClose) {
  // A link replaced under its handle must not stop the handle its successor uses.
  if (Replaced() || fStopped.exchange(true)) return;
  // Only Disconnect closes the client first; OnClosed then reports the frames still queued.
  if (AClose) {
    CloseClient(Handle());
    try {
      OnClosed();
    } catch (const std::exception& E) {
      OnException(E, "Disconnect");
    }
  }
  StopClient(Handle());
}

// --- start-up and shut-down ---

void KivoCheckVersion(int32_t AVersion) {
  // The kivoskipver switch skips the check.
  if (FindSwitch("kivoskipver")) return;
  if (static_cast<uint32_t>(AVersion) < kKivoMinVersion)
    throw EKivoLibraryException(Format("%s Version: 0x%x. Required: 0x%x",
                                       {kLibraryName, static_cast<uint32_t>(AVersion),
                                        kKivoMinVersion}));
}

void KivoCheckVersion() { KivoCheckVersion(GetDLLVersion()); }

void KivoRegisterStartup() {
  DeferInitialization("Ostrel.IO.Kivo", [] { KivoCheckVersion(); }, 0);
}

void KivoShutdown() { TKivoLinks::Get().Shutdown(); }

}  // namespace ostrel
