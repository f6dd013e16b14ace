// Data sizes as text and the decompression of received payloads: zlib with a
// 4-byte length prefix (method 0) and the first entry of a ZIP archive (method 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/exceptions.h"

namespace ostrel {

OSTREL_EXCEPTION(EZDecompressionError, Exception);
OSTREL_EXCEPTION(EZipException, Exception);

// "%.1f%s": ASize divided by 1024 while the unit is below AMaxUnit and the value is
// above 1024; units "B", "KB", "MB", "GB", "TB". A unit above 4 raises
// EArgumentOutOfRange "DatasizeUnit = <unit>".
std::string DataSizeToStr(int64_t ASize, int AMaxUnit);

// The largest payload Unpack produces (64 MiB).
inline constexpr int64_t kMaxUnpackSize = 64 * 1024 * 1024;

// How inflating a zlib stream against its announced size ended.
enum class TInflateEnd {
  ieExact,       // the announced bytes came (with the end check: and the stream ended there)
  ieRefused,     // the announced size is negative or above kMaxUnpackSize; nothing inflated
  ieEndedShort,  // the stream ended before the announced bytes
  ieCut,         // the input ran out before the announced bytes or the stream's end
  ieLonger,      // with the end check: the stream holds more than the announced bytes
  ieCorrupt,     // zlib refused the data; fError is its reason (empty when it gave none)
  ieInitFailed   // zlib could not start
};

struct TInflateResult {
  TInflateEnd fEnd = TInflateEnd::ieExact;
  size_t fConsumed = 0;  // input bytes used
  std::string fError;
};

// Inflates the zlib stream in AInput, appending at most ASize bytes to ADest (a size
// outside 0..kMaxUnpackSize is refused before anything is inflated; 0 reads nothing).
// With ACheckEnd the stream must also end right after them; without it what follows
// them is not looked at. What was inflated stays in ADest whatever the outcome.
TInflateResult InflateZlib(std::span<const uint8_t> AInput, int32_t ASize, std::string& ADest,
                           bool ACheckEnd);

// Raises EReadError "Invalid unpacked size <n>" unless 0 <= ASize <= kMaxUnpackSize.
void CheckUnpackedSize(int32_t ASize);

// Raises Unpack's error for an inflation of ASize bytes that did not end ieExact:
// EReadError "Invalid unpacked size <n>" or "Stream read error", EZDecompressionError
// "zlib: <reason>" or "zlib: data longer than announced".
void CheckInflated(const TInflateResult& AResult, int32_t ASize);

// Decompresses ASource and appends the result to ADest. Method 0: a 4-byte
// little-endian signed length L, then a zlib stream of which exactly L bytes are
// taken (fewer, a negative L or one above kMaxUnpackSize raise EReadError; bytes after
// them are ignored). Method 1: the first entry of the ZIP archive in ASource (an
// entry above kMaxUnpackSize raises EZipException). Empty ASource or another method:
// false and nothing written. Corrupt data raises EZDecompressionError/EZipException.
bool Unpack(std::span<const uint8_t> ASource, std::string& ADest, int AMethod);

}  // namespace ostrel
