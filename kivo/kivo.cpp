/*
 * Exposes the C entry points. Each one checks its arguments, then runs on the link of its handle
 * through Library::WithLink, which gives KIVO_ERROR_HANDLE for an unknown handle. SendMsg,
 * TrySendMsg and SendMsgEx all go through SendFrame and differ only in the wait and the flags they
 * pass. Arguments are checked before the link table is searched, so a bad argument gives
 * KIVO_ERROR_ARGUMENT even with an unknown handle.
 */
#include "kivo/kivo.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kivo/connection.h"
#include "kivo/frame_reader.h"
#include "kivo/library.h"

using ostrel::kivo::Connection;
using ostrel::kivo::Library;

namespace {

constexpr std::int32_t kMinReadSize = 4096;
constexpr std::int32_t kMaxReadSize = 1 << 20;

// A frame that would desynchronise the peer's reading is never put on the stream.
bool IsWholeFrame(const void* AData, std::int32_t ALength) {
  // Shorter than a header, there is no length field to read.
  if (!AData || ALength < static_cast<std::int32_t>(ostrel::kivo::kHeaderSize)) return false;
  std::uint32_t payload = ostrel::kivo::PayloadLength(static_cast<const char*>(AData));
  // The length field must describe exactly the bytes given: for ALength 10 it must say 4. It must
  // also stay within the limit a FrameReader accepts.
  return payload <= ostrel::kivo::kMaxPayload &&
         payload == static_cast<std::uint32_t>(ALength) - ostrel::kivo::kHeaderSize;
}

std::int32_t SendFrame(std::uintptr_t AHandle, const void* AData, std::int32_t ALength,
                       std::int32_t AWaitMs, std::int32_t AFlags) {
  if (!IsWholeFrame(AData, ALength)) return KIVO_ERROR_ARGUMENT;
  // Only the KIVO_SEND_RESERVE bit is read; other flag bits are ignored.
  const bool reserve = (AFlags & KIVO_SEND_RESERVE) != 0;
  // The caller's pointer is used inside Send, while this call is still running.
  return Library::Instance().WithLink(AHandle, [=](Connection& link) {
    return link.Send(static_cast<const char*>(AData), static_cast<std::size_t>(ALength),
                     AWaitMs, reserve);
  });
}

// A buffer and its size as PickMsg and TakeDiscardedFrame take them.
bool IsBuffer(const void* ABuffer, const std::int32_t* ALength) {
  // A null buffer is allowed only with a size of 0, so a caller can learn the next frame's size
  // through the raised *ALength.
  return ALength && *ALength >= 0 && (ABuffer || *ALength == 0);
}

}  // namespace

extern "C" {

int32_t GetDLLVersion(void) { return KIVO_VERSION; }

int32_t SetNotificationFunction(TKivoNotification ACallback) {
  Library::Instance().SetCallback(ACallback);
  return 1;
}

uintptr_t StartClient(const char* AHost, int32_t APort, int32_t ABufferSize) {
  if (!AHost || !*AHost || APort < 1 || APort > 65535) return 0;
  // Out-of-range sizes are clamped, not refused: 100 becomes 4096 and 2000000 becomes 1048576.
  auto readSize = static_cast<std::size_t>(std::clamp(ABufferSize, kMinReadSize, kMaxReadSize));
  return Library::Instance().StartClient(AHost, static_cast<std::uint16_t>(APort), readSize);
}

int32_t GetLinkInfo(uintptr_t AHandle, void* AInfo) {
  if (!AInfo) return KIVO_ERROR_ARGUMENT;
  std::uint32_t size = 0;
  // Read with memcpy because AInfo need not be aligned. A block declaring less than
  // KIVO_LINK_INFO_SIZE bytes is refused before any other byte is touched.
  std::memcpy(&size, AInfo, sizeof(size));
  if (size < KIVO_LINK_INFO_SIZE) return KIVO_ERROR_ARGUMENT;
  return Library::Instance().WithLink(AHandle, [AInfo](Connection& link) {
    return link.Info(static_cast<unsigned char*>(AInfo));
  });
}

int32_t PickMsg(uintptr_t AHandle, void* ABuffer, int32_t* ALength) {
  if (!IsBuffer(ABuffer, ALength)) return KIVO_ERROR_ARGUMENT;
  return Library::Instance().WithLink(AHandle, [ABuffer, ALength](Connection& link) {
    return link.Pick(static_cast<char*>(ABuffer), ALength);
  });
}

int32_t SendMsg(uintptr_t AHandle, const void* AData, int32_t ALength) {
  // A wait of -1 lets Send wait for room as far as the send time-out allows.
  return SendFrame(AHandle, AData, ALength, -1, 0);
}

int32_t TrySendMsg(uintptr_t AHandle, const void* AData, int32_t ALength) {
  // A wait of 0 never waits: a full queue gives KIVO_ERROR_FULL at once.
  return SendFrame(AHandle, AData, ALength, 0, 0);
}

int32_t SendMsgEx(uintptr_t AHandle, const void* AData, int32_t ALength, int32_t AWaitMs,
                  int32_t AFlags) {
  return SendFrame(AHandle, AData, ALength, AWaitMs, AFlags);
}

int32_t TakeDiscarded(uintptr_t AHandle, uint16_t* ACodes, uint32_t* ACounts,
                      int32_t ACapacity) {
  // With a capacity of 0, the arrays may be null.
  if (ACapacity < 0 || (ACapacity > 0 && (!ACodes || !ACounts))) return KIVO_ERROR_ARGUMENT;
  return Library::Instance().WithLink(AHandle, [=](Connection& link) {
    return link.TakeDiscarded(ACodes, ACounts, ACapacity);
  });
}

int32_t KeepDiscarded(uintptr_t AHandle, uint16_t ACode) {
  return Library::Instance().WithLink(AHandle, [ACode](Connection& link) {
    link.KeepDiscarded(ACode);
    return 0;
  });
}

int32_t TakeDiscardedFrame(uintptr_t AHandle, void* ABuffer, int32_t* ALength) {
  if (!IsBuffer(ABuffer, ALength)) return KIVO_ERROR_ARGUMENT;
  return Library::Instance().WithLink(AHandle, [ABuffer, ALength](Connection& link) {
    return link.TakeDiscardedFrame(static_cast<char*>(ABuffer), ALength);
  });
}

int32_t SetSendTimeout(uintptr_t AHandle, int32_t AMilliseconds) {
  // 0 means no time-out, so only negative values are refused.
  if (AMilliseconds < 0) return KIVO_ERROR_ARGUMENT;
  return Library::Instance().WithLink(AHandle, [AMilliseconds](Connection& link) {
    link.SetSendTimeout(std::chrono::milliseconds(AMilliseconds));
    return 0;
  });
}

int32_t CloseClient(uintptr_t AHandle) {
  return Library::Instance().WithLink(AHandle, [](Connection& link) {
    // The handle stays in the table, so TakeDiscarded and TakeDiscardedFrame still find the link
    // until StopClient removes it.
    link.Close();
    return 1;
  });
}

int32_t StopClient(uintptr_t AHandle) { return Library::Instance().StopClient(AHandle); }

int32_t ExitDLL(void) { return Library::Instance().Exit(); }

}  // extern "C"
