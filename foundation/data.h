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

// Decompresses ASource and appends the result to ADest. Method 0: a 4-byte
// little-endian signed length L, then a zlib stream of which exactly L bytes are
// taken (fewer, a negative L or one above kMaxUnpackSize raise EReadError; bytes after
// them are ignored). Method 1: the first entry of the ZIP archive in ASource (an
// entry above kMaxUnpackSize raises EZipException). Empty ASource or another method:
// false and nothing written. Corrupt data raises EZDecompressionError/EZipException.
bool Unpack(std::span<const uint8_t> ASource, std::string& ADest, int AMethod);

}  // namespace ostrel
