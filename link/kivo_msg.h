// The message of the messaging network: a 16-bit code and a byte payload, framed as
// a 6-byte little-endian header (code, payload length) and the payload. One value type
// builds outgoing frames, reads incoming ones with a cursor, and describes its fields.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/data.h"
#include "foundation/exceptions.h"
#include "link/kernel_protocol.h"
#include "logging/log.h"

namespace ostrel {

// EZDecompressionError (raised by the inflater and when a compressed block's size
// does not match) is the one of foundation/data.h.

// How a send went when it may wait for room only so long.
enum TLinkSend : uint8_t { lsSent, lsFull, lsFailed };

// How long a send may wait for room (< 0: the link's own time-out, 0: not at all), and
// whether a small frame may use the link's reserve past a full queue.
struct TSendMode {
  int32_t fWaitMs = -1;
  bool fReserve = false;
};

// The send side of one connection.
class ILink {
 public:
  virtual ~ILink() = default;
  virtual bool Send(const void* AData, uint32_t ALen) = 0;
  // A send that never waits for room; links without a bounded queue just send.
  virtual bool TrySend(const void* AData, uint32_t ALen) { return Send(AData, ALen); }
  virtual TLinkSend SendWith(const void* AData, uint32_t ALen, const TSendMode& AMode) {
    return (AMode.fWaitMs == 0 ? TrySend(AData, ALen) : Send(AData, ALen)) ? lsSent : lsFailed;
  }
};

// "NOP_QUERY" ... for named codes, "kivomsg#%.4x" for any other.
std::string KindName(uint16_t ACode);

// A growable byte buffer with a cursor; frame bytes 0..5 are the header.
class TKivoStream {
 public:
  // ASize bytes (zeroed) in a block of at least ACapacity; later growth adds at least
  // AReserve bytes.
  TKivoStream(size_t ASize, size_t ACapacity, size_t AReserve);
  // Adopts a block allocated with new uint8_t[] (ownership passes).
  TKivoStream(uint8_t* ABlock, size_t ASize);
  ~TKivoStream();
  TKivoStream(const TKivoStream&) = delete;
  TKivoStream& operator=(const TKivoStream&) = delete;

  uint8_t* Data() { return fData; }
  const uint8_t* Data() const { return fData; }
  size_t Size() const { return fSize; }
  size_t Position() const { return fPosition; }
  void SetPosition(size_t APosition) { fPosition = APosition; }
  // Writes at the cursor, growing the buffer (by at least AReserve bytes) as needed.
  void Write(const void* AData, size_t ALen);
  void Truncate(size_t ASize) { fSize = ASize; }

 private:
  void Grow(size_t AMin);

  uint8_t* fData = nullptr;
  size_t fSize = 0;
  size_t fCapacity = 0;
  size_t fPosition = 0;
  size_t fReserve = 0;
};

// Copies share one buffer; the last holder's Free (or destruction) releases it.
class TKivoMsg {
 public:
  TKivoMsg() = default;
  explicit TKivoMsg(uint16_t ACode);
  TKivoMsg(uint16_t ACode, std::string_view AStr);
  TKivoMsg(uint16_t ACode, const void* AData, uint32_t ALen);

  void New(uint16_t ACode, uint32_t ALen, bool Exact);
  // Takes a received frame. With AssignPtr, ABuffer was allocated with new uint8_t[]
  // and on success the message adopts it (no copy) or releases it; on failure the
  // caller keeps it.
  bool Load(uint8_t* ABuffer, uint32_t ALen, bool AssignPtr);
  // With AWait false the link's TrySend is used.
  bool Send(ILink& Link, bool AWait = true);
  TLinkSend SendWith(ILink& Link, const TSendMode& AMode);
  int32_t CopyTo(std::vector<uint8_t>& Dest) const;
  void Reload();
  void Reset();
  void Free();
  void Decompress();
  bool HasRemaining() const { return fLength > 0; }
  std::string ToString() const;
  std::string ToByteString() const;

  void PutWord(uint16_t AValue, const std::string& AName = "");
  void PutInteger(int32_t AValue, bool Silent = false, const std::string& AName = "");
  void PutString(std::string_view AStr, bool Raw = false, const std::string& AName = "");
  void PutData(const void* AData, uint32_t ALen, const std::string& AName = "");

  uint16_t GetWord(uint16_t ADefault = 0, const std::string& AName = "");
  int32_t GetInteger(int32_t ADefault = 0, bool Silent = false, const std::string& AName = "");
  std::string GetString(int32_t ACount = -1, const std::string& AName = "");
  int32_t GetToStream(std::vector<uint8_t>& AStream, int32_t ACount,
                      const std::string& AName = "");
  std::string GetText(bool ACompressed);
  bool ReadCompressed(std::vector<uint8_t>& AStream);

  int32_t Id() const { return fId; }
  uint16_t Code() const { return fCode; }
  bool Service() const { return fService; }
  uint32_t Capacity() const { return fCapacity; }
  uint32_t Length() const { return fLength; }
  bool Getted() const { return fGetted; }
  bool Putted() const { return fPutted; }
  const std::string& Descr() const { return fDescr; }
  bool HasBuffer() const { return fStream != nullptr; }
  // Start of the frame (header included), or null without a buffer.
  const uint8_t* FrameData() const { return fStream ? fStream->Data() : nullptr; }
  // The unread payload bytes that the buffer really holds, at the cursor.
  const uint8_t* Cursor() const;
  uint32_t Available() const;

 private:
  // Writes the header; the frame as far as it goes.
  std::pair<const void*, uint32_t> Frame(uint8_t (&AHeader)[kKivoHeaderSize]);
  void Advance(uint32_t ACount);
  void Wrote(uint32_t ACount);
  void AppendDescr(const std::string& AName, const std::string& AValue);
  void LogLine(const std::string& AText, TLogLevel ALevel) const;

  int32_t fId = 0;
  uint16_t fCode = 0;
  bool fService = false;
  uint32_t fCapacity = 0;
  uint32_t fLength = 0;
  std::shared_ptr<TKivoStream> fStream;
  bool fGetted = false;
  bool fPutted = false;
  std::string fDescr;
};

}  // namespace ostrel
