/*
 * Decompresses received payloads and formats data sizes. Unpack picks the method. UnpackZlib reads
 * the length prefix, lets InflateZlib inflate exactly that many bytes in 64 KiB chunks through a
 * TInflater, and turns the outcome into an exception with CheckInflated. UnpackZip opens the
 * buffer as a ZIP archive with libzip and copies its first entry. Both paths append to ADest and
 * cap the output at kMaxUnpackSize.
 */
#include "foundation/data.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "foundation/coding.h"
#include "foundation/format.h"

namespace ostrel {
namespace {

constexpr size_t kChunk = 64 * 1024;

int32_t ReadLengthPrefix(std::span<const uint8_t> ASource) {
  // Fewer than four bytes cannot hold the prefix, so the stream counts as unreadable instead of
  // being read past its end.
  if (ASource.size() < 4) throw EReadError("Ошибка чтения потока");
  return static_cast<int32_t>(DecodeFixed32(ASource.data()));
}

struct TInflater {
  z_stream fStream{};
  bool fStarted = false;
  TInflater() { fStarted = inflateInit(&fStream) == Z_OK; }
  ~TInflater() {
    if (fStarted) inflateEnd(&fStream);
  }
  TInflater(const TInflater&) = delete;
  TInflater& operator=(const TInflater&) = delete;
};

// After the announced bytes: reads on to the end of the chunk they end in, so that
// a stream corrupt there is reported as corrupt rather than as longer than announced.
TInflateEnd ProbeEnd(z_stream& AStream, char* AChunk, size_t ARoom, int& ARc) {
  size_t extra = 0;
  do {
    AStream.next_out = reinterpret_cast<Bytef*>(AChunk);
    AStream.avail_out = static_cast<uInt>(ARoom - extra);
    ARc = inflate(&AStream, Z_NO_FLUSH);
    // Adds only what this call produced; the output restarts at AChunk each time, so the bytes
    // themselves are thrown away.
    extra += ARoom - extra - AStream.avail_out;
  } while (ARc == Z_OK && extra < ARoom);
  // Any byte past the announced size means the stream is longer. Otherwise the result is exact
  // only when zlib reported the stream's end, and every other code gives ieCut here.
  if (extra > 0) return TInflateEnd::ieLonger;
  return ARc == Z_STREAM_END ? TInflateEnd::ieExact : TInflateEnd::ieCut;
}

bool UnpackZlib(std::span<const uint8_t> ASource, std::string& ADest) {
  int32_t length = ReadLengthPrefix(ASource);
  // The prefix bytes are skipped, bytes after the announced length are never inspected, and any
  // outcome but ieExact throws.
  CheckInflated(InflateZlib(ASource.subspan(4), length, ADest, false), length);
  return true;
}

struct TZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct TZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

[[noreturn]] void ZipError(const std::string& AText) { throw EZipException("ZIP: " + AText); }

bool UnpackZip(std::span<const uint8_t> ASource, std::string& ADest) {
  zip_error_t error;
  zip_error_init(&error);
  // Flag 0 keeps libzip from freeing ASource's memory, which the caller owns and which must
  // outlive the archive.
  zip_source_t* source = zip_source_buffer_create(ASource.data(), ASource.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    ZipError(text);
  }
  std::unique_ptr<zip_t, TZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // A failed open leaves the source with the caller, so it is freed here; once opened, the
    // archive owns it and zip_discard releases both.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    ZipError(text);
  }
  zip_error_fini(&error);
  if (zip_get_num_entries(archive.get(), 0) < 1) ZipError("архив не содержит файлов");
  zip_stat_t stat;
  zip_stat_init(&stat);
  // An early refusal from the entry's stated size, used only when libzip marks that size valid.
  if (zip_stat_index(archive.get(), 0, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
      stat.size > static_cast<zip_uint64_t>(kMaxUnpackSize))
    ZipError("файл архива слишком велик");
  // Declared after archive, so it is destroyed first: the entry is closed before the archive is
  // discarded.
  std::unique_ptr<zip_file_t, TZipFileCloser> file(zip_fopen_index(archive.get(), 0, 0));
  if (!file) ZipError(zip_strerror(archive.get()));
  char chunk[kChunk];
  size_t total = 0;
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), chunk, sizeof(chunk));
    if (got < 0) ZipError(zip_file_strerror(file.get()));
    if (got == 0) break;
    total += static_cast<size_t>(got);
    // The header's size may lie; the limit holds for what is really produced.
    if (total > static_cast<size_t>(kMaxUnpackSize)) ZipError("файл архива слишком велик");
    ADest.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

}  // namespace

TInflateResult InflateZlib(std::span<const uint8_t> AInput, int32_t ASize, std::string& ADest,
                           bool ACheckEnd) {
  TInflateResult result;
  // Refused before zlib starts, so nothing is appended and fConsumed stays 0.
  if (ASize < 0 || ASize > kMaxUnpackSize) {
    result.fEnd = TInflateEnd::ieRefused;
    return result;
  }
  if (ASize == 0) return result;
  TInflater z;
  if (!z.fStarted) {
    result.fEnd = TInflateEnd::ieInitFailed;
    return result;
  }
  z_stream& zs = z.fStream;
  zs.next_in = const_cast<Bytef*>(AInput.data());
  zs.avail_in = static_cast<uInt>(AInput.size());
  const size_t length = static_cast<size_t>(ASize);
  char chunk[kChunk];
  size_t produced = 0;
  int rc = Z_OK;
  while (produced < length && rc == Z_OK) {
    // Never asks for more than the bytes still missing: for ASize 100000 the calls ask for 65536,
    // then 34464.
    const size_t want = std::min(kChunk, length - produced);
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = static_cast<uInt>(want);
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = want - zs.avail_out;
    ADest.append(chunk, got);
    produced += got;
  }
  if (rc == Z_OK) {
    // The probe gets the rest of the last partly filled chunk. For ASize 100000 that is 65536 -
    // 34464 = 31072 bytes; for ASize 65536 it is a whole chunk.
    result.fEnd = ACheckEnd ? ProbeEnd(zs, chunk, kChunk - length % kChunk, rc)
                            : TInflateEnd::ieExact;
  } else if (rc == Z_STREAM_END) {
    result.fEnd = produced == length ? TInflateEnd::ieExact : TInflateEnd::ieEndedShort;
  } else if (rc == Z_BUF_ERROR) {
    result.fEnd = TInflateEnd::ieCut;  // no progress: the input is used up
  }
  // ProbeEnd may have changed rc, so a zlib error in the probed tail turns ieLonger or ieCut into
  // ieCorrupt.
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    result.fEnd = TInflateEnd::ieCorrupt;
    if (zs.msg) result.fError = zs.msg;
  }
  result.fConsumed = AInput.size() - zs.avail_in;
  return result;
}

void CheckUnpackedSize(int32_t ASize) {
  if (ASize < 0 || ASize > kMaxUnpackSize)
    throw EReadError(Format("Некорректный размер распакованных данных %d", {ASize}));
}

void CheckInflated(const TInflateResult& AResult, int32_t ASize) {
  switch (AResult.fEnd) {
    case TInflateEnd::ieExact:
      return;
    case TInflateEnd::ieRefused:
      // For a result from InflateZlib the size is out of range here, so this throws EReadError.
      CheckUnpackedSize(ASize);
      return;
    case TInflateEnd::ieLonger:
      throw EZDecompressionError("zlib: данные длиннее объявленного размера");
    case TInflateEnd::ieCorrupt:
      throw EZDecompressionError("zlib: " + (AResult.fError.empty() ? "ошибка данных" : AResult.fError));
    case TInflateEnd::ieInitFailed:
      throw EZDecompressionError("zlib: ошибка инициализации");
    // ieCut and ieEndedShort land here: fewer bytes came than were announced.
    default:
      throw EReadError("Ошибка чтения потока");
  }
}

std::string DataSizeToStr(int64_t ASize, int AMaxUnit) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(ASize);
  int unit = 0;
  while (unit < AMaxUnit && value > 1024) {
    ++unit;
    // Recomputed from ASize at each step. 1536 stops at unit 1 with 1.5, giving 1.5KB; exactly
    // 1024 stays 1024.0B because the test is strict.
    value = static_cast<double>(ASize) / std::pow(1024.0, unit);
  }
  if (unit > 4) throw EArgumentOutOfRange("DatasizeUnit = " + std::to_string(unit));
  return Format("%.1f%s", {value, kUnits[unit]});
}

bool Unpack(std::span<const uint8_t> ASource, std::string& ADest, int AMethod) {
  if (ASource.empty()) return false;
  switch (AMethod) {
    case 0:
      return UnpackZlib(ASource, ADest);
    case 1:
      return UnpackZip(ASource, ADest);
    default:
      return false;
  }
}

}  // namespace ostrel
