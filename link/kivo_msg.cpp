// Message record and codec.
#include "link/kivo_msg.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/coding.h"
#include "foundation/convert.h"
#include "link/ansi_text.h"

namespace ostrel {
namespace {

// Built messages reserve at least this many bytes up front, and adopted frames use it as their
// growth reserve.
constexpr size_t kMinReserve = 8192;
// The description stops taking new entries once it holds this many characters; string values are
// shown cut to kDescrTextLimit characters.
constexpr size_t kDescrLimit = 1024;
constexpr size_t kDescrTextLimit = 64;

// Serials run 1, 2, 3 ... and wrap to 0 after the largest 32-bit value.
int32_t NextSerial() {
  static std::atomic<int32_t> counter{0};
  int32_t v = counter.load(std::memory_order_relaxed);
  int32_t next;
  do {
    // compare_exchange_weak reloads v whenever another thread got in first (or it fails
    // spuriously), so next is recomputed from the fresh value; relaxed order is enough because
    // only the counter itself is shared.
    next = v == INT32_MAX ? 0 : v + 1;
  } while (!counter.compare_exchange_weak(v, next, std::memory_order_relaxed));
  return next;
}

// The 64-byte buffer caps the output at 63 characters; longer results are cut.
std::string Printf(const char* AFormat, auto... AArgs) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), AFormat, AArgs...);
  return buf;
}

}  // namespace

std::string KindName(uint16_t ACode) {
  switch (ACode) {
    case kKivoNopQuery: return "NOP_QUERY";
    case kKivoNopReply: return "NOP_REPLY";
    case kKivoRegisterQuery: return "REGISTER_QUERY";
    case kKivoRegisterReply: return "REGISTER_REPLY";
    case kKivoAuth: return "AUTH";
    case kKivoWhoisQuery: return "WHOIS_QUERY";
    case kKivoWhoisReply: return "WHOIS_REPLY";
    // For example, code 0x1a gives "kivomsg#001a".
    default: return Printf("kivomsg#%.4x", static_cast<unsigned>(ACode));
  }
}

// --- TKivoStream ---

TKivoStream::TKivoStream(size_t ASize, size_t ACapacity, size_t AReserve)
    : fData(new uint8_t[std::max<size_t>({ASize, ACapacity, 1})]()),
      fSize(ASize),
      fCapacity(std::max<size_t>({ASize, ACapacity, 1})),
      fReserve(AReserve) {}

// Capacity equals the adopted size, so the first write past the end reallocates.
TKivoStream::TKivoStream(uint8_t* ABlock, size_t ASize)
    : fData(ABlock), fSize(ASize), fCapacity(ASize), fReserve(kMinReserve) {}

TKivoStream::~TKivoStream() { delete[] fData; }

void TKivoStream::Grow(size_t AMin) {
  // The new capacity is the largest of the needed size, one and a half times the old one, and the
  // old one plus the reserve: capacity 6, reserve 0, AMin 10 gives max(10, 9, 6) = 10.
  size_t cap = std::max({AMin, fCapacity + fCapacity / 2, fCapacity + fReserve});
  auto* data = new uint8_t[cap]();
  // Only the fSize bytes in use are copied; the rest of the new block stays zeroed.
  std::memcpy(data, fData, fSize);
  delete[] fData;
  fData = data;
  fCapacity = cap;
}

void TKivoStream::Write(const void* AData, size_t ALen) {
  if (ALen == 0) return;
  if (fPosition + ALen > fCapacity) Grow(fPosition + ALen);
  std::memcpy(fData + fPosition, AData, ALen);
  fPosition += ALen;
  // Size only grows, so overwriting bytes inside the buffer keeps bytes written further on.
  fSize = std::max(fSize, fPosition);
}

// --- TKivoMsg: building ---

TKivoMsg::TKivoMsg(uint16_t ACode) { New(ACode, 0, false); }

TKivoMsg::TKivoMsg(uint16_t ACode, std::string_view AStr) {
  New(ACode, 0, false);
  PutString(AStr, true);
}

TKivoMsg::TKivoMsg(uint16_t ACode, const void* AData, uint32_t ALen) {
  New(ACode, ALen, true);
  PutData(AData, ALen);
}

void TKivoMsg::New(uint16_t ACode, uint32_t ALen, bool Exact) {
  Free();
  // The sum is taken in size_t so that a length near the 32-bit limit does not wrap.
  const size_t size = static_cast<size_t>(ALen) + kKivoHeaderSize;
  // Room reserved up front: exactly when asked, else at least 8192 bytes.
  fStream = std::make_shared<TKivoStream>(kKivoHeaderSize, Exact ? size : std::max(size, kMinReserve),
                                          Exact ? 0 : kMinReserve);
  // Payload writes start after the header; Frame fills the header in at send time.
  fStream->SetPosition(kKivoHeaderSize);
  fCode = ACode;
}

void TKivoMsg::Wrote(uint32_t ACount) {
  fPutted = true;
  fLength += ACount;
  // The announced length follows every put, so the header always covers all written bytes.
  fCapacity = fLength;
}

void TKivoMsg::PutWord(uint16_t AValue, const std::string& AName) {
  uint8_t b[2];
  EncodeFixed16(b, AValue);
  fStream->Write(b, 2);
  Wrote(2);
  AppendDescr(AName, std::to_string(AValue));
}

void TKivoMsg::PutInteger(int32_t AValue, bool Silent, const std::string& AName) {
  uint8_t b[4];
  EncodeFixed32(b, static_cast<uint32_t>(AValue));
  fStream->Write(b, 4);
  Wrote(4);
  if (!Silent) AppendDescr(AName, std::to_string(AValue));
}

void TKivoMsg::PutString(std::string_view AStr, bool Raw, const std::string& AName) {
  const std::string bytes = Utf8ToAnsi(AStr);
  // The 4-byte prefix counts the converted ANSI bytes, not the UTF-8 input, and is left out of the
  // description.
  if (!Raw) PutInteger(static_cast<int32_t>(bytes.size()), true);
  fStream->Write(bytes.data(), bytes.size());
  Wrote(static_cast<uint32_t>(bytes.size()));
  // The description shows the UTF-8 input, cut to 64 characters plus "...".
  std::string shown = Utf8Length(AStr) > kDescrTextLimit
                          ? Utf8Left(AStr, kDescrTextLimit) + "..."
                          : std::string(AStr);
  AppendDescr(AName, "\"" + shown + "\"");
}

void TKivoMsg::PutData(const void* AData, uint32_t ALen, const std::string& AName) {
  fStream->Write(AData, ALen);
  Wrote(ALen);
  AppendDescr(AName, Printf("<data:%u>", ALen));
}

std::pair<const void*, uint32_t> TKivoMsg::Frame(uint8_t (&AHeader)[kKivoHeaderSize]) {
  fService = fCode == kKivoNopQuery || fCode == kKivoNopReply;
  // A message without a buffer goes out as a 6-byte header with length 0, built in the caller's
  // array.
  if (!fStream) {
    EncodeFixed16(AHeader, fCode);
    EncodeFixed32(AHeader + 2, 0);
    return {AHeader, kKivoHeaderSize};
  }
  uint8_t* p = fStream->Data();
  EncodeFixed16(p, fCode);
  EncodeFixed32(p + 2, fCapacity);
  // A loaded frame whose header over-announces is sent as far as it goes.
  const size_t len = std::min<size_t>(fStream->Size(), size_t{fCapacity} + kKivoHeaderSize);
  return {p, static_cast<uint32_t>(len)};
}

bool TKivoMsg::Send(ILink& Link, bool AWait) {
  // The header array lives in this frame, so the pointer Frame may return into it stays valid
  // through the link call.
  uint8_t header[kKivoHeaderSize];
  const auto [data, len] = Frame(header);
  return AWait ? Link.Send(data, len) : Link.TrySend(data, len);
}

TLinkSend TKivoMsg::SendWith(ILink& Link, const TSendMode& AMode) {
  uint8_t header[kKivoHeaderSize];
  const auto [data, len] = Frame(header);
  return Link.SendWith(data, len, AMode);
}

// --- TKivoMsg: receiving and rewinding ---

bool TKivoMsg::Load(uint8_t* ABuffer, uint32_t ALen, bool AssignPtr) {
  // Free releases this holder's share of any previous buffer and assigns a new serial.
  Free();
  bool ok = false;
  if (ALen >= kKivoHeaderSize) {
    if (AssignPtr) {
      fStream = std::make_shared<TKivoStream>(ABuffer, ALen);
    } else {
      fStream = std::make_shared<TKivoStream>(ALen, ALen, 0);
      std::memcpy(fStream->Data(), ABuffer, ALen);
    }
    fCode = DecodeFixed16(fStream->Data());
    // The payload length comes from the header, not from ALen, so it may exceed what arrived;
    // Available bounds every read by the bytes held.
    fLength = DecodeFixed32(fStream->Data() + 2);
    fStream->SetPosition(kKivoHeaderSize);
    ok = true;
  } else if (ALen == 2) {
    fCode = DecodeFixed16(ABuffer);
    fLength = 0;
    if (AssignPtr) delete[] ABuffer;
    ok = true;
  }
  fCapacity = fLength;
  if (ok) fService = fCode == kKivoNopQuery || fCode == kKivoNopReply;
  return ok;
}

void TKivoMsg::Reload() {
  // The fields read so far are logged at debug level before the description is cleared and the
  // cursor goes back to the payload start.
  if (fGetted) LogLine("parse " + fDescr, llDebug);
  fGetted = false;
  fPutted = false;
  fDescr.clear();
  if (fStream) fStream->SetPosition(kKivoHeaderSize);
}

void TKivoMsg::Reset() {
  Reload();
  fLength = 0;
  fCapacity = 0;
  // Code and buffer are kept; only counts and flags are cleared and a new serial is taken.
  fId = NextSerial();
}

void TKivoMsg::Free() {
  // Copies sharing the buffer keep it alive; it is deleted when the last holder drops it.
  fStream.reset();
  Reset();
}

int32_t TKivoMsg::CopyTo(std::vector<uint8_t>& Dest) const {
  if (!fStream) return 0;
  // Copies from the payload start, not the cursor: at most the remaining length, bounded by the
  // bytes held; a 10-byte buffer with length 8 copies min(8, 4) = 4.
  const size_t n = std::min<size_t>(fLength, fStream->Size() - std::min<size_t>(fStream->Size(), kKivoHeaderSize));
  const uint8_t* p = fStream->Data() + kKivoHeaderSize;
  Dest.assign(p, p + n);
  return static_cast<int32_t>(n);
}

// --- TKivoMsg: readers ---

const uint8_t* TKivoMsg::Cursor() const {
  return fStream ? fStream->Data() + fStream->Position() : nullptr;
}

uint32_t TKivoMsg::Available() const {
  if (!fStream || fStream->Position() >= fStream->Size()) return 0;
  // Header claiming 100 bytes, 20-byte frame, cursor at 6: min(100, 14) = 14.
  return static_cast<uint32_t>(std::min<size_t>(fLength, fStream->Size() - fStream->Position()));
}

void TKivoMsg::Advance(uint32_t ACount) {
  // A message without a buffer (code-only frame, freed) reads zero bytes.
  if (fStream) fStream->SetPosition(fStream->Position() + ACount);
  // The readers here check Available before advancing, so the count never exceeds fLength.
  fLength -= ACount;
  fGetted = true;
}

uint16_t TKivoMsg::GetWord(uint16_t ADefault, const std::string& AName) {
  // Too few bytes return the default and leave the cursor where it is.
  if (Available() < 2) return ADefault;
  const auto v = DecodeFixed16(Cursor());
  Advance(2);
  AppendDescr(AName, std::to_string(v));
  return v;
}

int32_t TKivoMsg::GetInteger(int32_t ADefault, bool Silent, const std::string& AName) {
  if (Available() < 4) return ADefault;
  const auto v = static_cast<int32_t>(DecodeFixed32(Cursor()));
  Advance(4);
  if (!Silent) AppendDescr(AName, std::to_string(v));
  return v;
}

std::string TKivoMsg::GetString(int32_t ACount, const std::string& AName) {
  // A negative count means the string carries its own 4-byte length prefix.
  if (ACount < 0) {
    if (Available() < 4) return "";
    ACount = GetInteger(0, true);
  }
  // A negative or too long count gives "", with any prefix already consumed.
  if (ACount < 0 || static_cast<uint32_t>(ACount) > Available()) return "";
  const char* p = reinterpret_cast<const char*>(Cursor());
  std::string text = AnsiToUtf8(std::string_view(p, ACount));
  Advance(static_cast<uint32_t>(ACount));
  AppendDescr(AName, "\"" + text + "\"");
  return text;
}

int32_t TKivoMsg::GetToStream(std::vector<uint8_t>& AStream, int32_t ACount,
                              const std::string& AName) {
  // Too many bytes return -1 and move nothing; a count of 0 or less copies nothing and is returned
  // as given.
  if (ACount > 0 && static_cast<uint32_t>(ACount) > Available()) return -1;
  if (ACount > 0) {
    AStream.insert(AStream.end(), Cursor(), Cursor() + ACount);
    Advance(static_cast<uint32_t>(ACount));
  }
  AppendDescr(AName, Printf("<stream:%u>", static_cast<unsigned>(ACount)));
  return ACount;
}

std::string TKivoMsg::GetText(bool ACompressed) {
  // Uncompressed text is all the bytes still available, read as one string.
  if (!ACompressed) return GetString(static_cast<int32_t>(Available()));
  std::vector<uint8_t> data;
  if (!ReadCompressed(data)) return "";
  return AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

bool TKivoMsg::ReadCompressed(std::vector<uint8_t>& AStream) {
  if (Available() < 4) return false;
  const int32_t size = GetInteger(0, true);
  // A size of 0 or less fails with its prefix already consumed.
  if (size <= 0) return false;
  // Bytes after the stream stay unread; the announced size (at most 64 MiB) bounds
  // what is inflated, so a lying size cannot make the buffer balloon.
  std::string data;
  const TInflateResult result =
      InflateZlib(std::span<const uint8_t>(Cursor(), Available()), size, data, true);
  // Inflated bytes are appended even when an exception follows.
  AStream.insert(AStream.end(), data.begin(), data.end());
  switch (result.fEnd) {
    case TInflateEnd::ieExact:
      // Only an exact end returns true; every other end raises, and only the default case also
      // advances past what was consumed.
      Advance(static_cast<uint32_t>(result.fConsumed));
      return true;
    case TInflateEnd::ieCorrupt:
      throw EZDecompressionError(result.fError.empty() ? "ошибка распаковки" : result.fError);
    case TInflateEnd::ieCut:
      throw EZDecompressionError("неожиданный конец данных");
    case TInflateEnd::ieInitFailed:
      throw EZDecompressionError("ошибка инициализации распаковки");
    default:
      Advance(static_cast<uint32_t>(result.fConsumed));
      throw EZDecompressionError("Error Message");
  }
}

void TKivoMsg::Decompress() {
  if (!fStream) return;
  // The cursor sits on the size prefix, so the inflated bytes replace the prefix and the
  // compressed block from here on.
  const size_t mark = fStream->Position();
  std::vector<uint8_t> data;
  if (!ReadCompressed(data)) return;
  // The inflated bytes were copied out first, so overwriting the source is harmless; bytes after
  // the block are dropped by the truncation.
  fStream->SetPosition(mark);
  fStream->Write(data.data(), data.size());
  fStream->Truncate(mark + data.size());
  fStream->SetPosition(mark);
  fLength = static_cast<uint32_t>(data.size());
}

// --- TKivoMsg: texts ---

std::string TKivoMsg::ToString() const {
  // Serial 26, code 0x1a, announced 10 bytes gives "kivomsg$1a 0x001a/10".
  return Printf("kivomsg$%x 0x%.4x/%u", static_cast<unsigned>(fId),
                static_cast<unsigned>(fCode), fCapacity);
}

std::string TKivoMsg::ToByteString() const {
  if (!fStream) return "N/A";
  const size_t held = fStream->Size() - std::min<size_t>(fStream->Size(), kKivoHeaderSize);
  // The dump covers the announced payload from its start, bounded by the bytes held.
  const size_t n = std::min<size_t>(fCapacity, held);
  return HexDump(fStream->Data() + kKivoHeaderSize, static_cast<int32_t>(n), true, 16, 0,
                 true, " ");
}

void TKivoMsg::AppendDescr(const std::string& AName, const std::string& AValue) {
  if (Utf8Length(fDescr) >= kDescrLimit) return;
  // The first entry starts the text with the kind name in brackets, e.g. "[AUTH] id=5;".
  std::string text = fDescr.empty() ? "[" + KindName(fCode) + "]" : fDescr;
  text += " ";
  if (!AName.empty()) text += AName + "=";
  text += AValue + ";";
  // The entry that crosses the limit is kept but marked with "..."; later entries are refused at
  // the check above.
  if (Utf8Length(text) > kDescrLimit) text += "...";
  fDescr = std::move(text);
}

void TKivoMsg::LogLine(const std::string& AText, TLogLevel ALevel) const {
  // The level is checked first, so nothing is formatted when the level is off.
  if (!TLog::IsLevel(ALevel)) return;
  TLog::Info(Printf("kivomsg$%x ", static_cast<unsigned>(fId)) + AText, ALevel);
}

}  // namespace ostrel
