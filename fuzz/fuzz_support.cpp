// Shared set-up of the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "foundation/date_time.h"
#include "logging/log.h"

namespace ostrel {

namespace {

// Shared between FuzzSetupLogging, which sets it, and RemoveLogDir, which runs at exit; it stays
// an empty path until set-up.
std::filesystem::path& LogDir() {
  static std::filesystem::path dir;
  return dir;
}

void RemoveLogDir() {
  std::error_code ec;
  std::filesystem::remove_all(LogDir(), ec);
}

}  // namespace

void FuzzSetupLogging() {
  // The lambda runs once per process, on the first call; later calls only read the flag.
  static const bool ready = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ss-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    LogDir() = dir;
    // Registered only after LogDir holds the folder, so the clean-up removes the right one.
    std::atexit(RemoveLogDir);
    TLog::Create("ss", Now());
    TLog::Init(dir.string() + "/");
    TLog::Mute("app", lmFull);
    TLog::Mute("err", lmFull);
    TLog::SetLevel(llTrace);
    return true;
  }();
  (void)ready;
}

// Past the end it returns zero and leaves fPos unchanged.
uint8_t TFuzzInput::Byte() { return fPos < fSize ? fData[fPos++] : 0; }

uint16_t TFuzzInput::Word() {
  // The low byte is read in its own statement so the read order is fixed: bytes 0x34 0x12 give
  // 0x1234.
  const uint16_t low = Byte();
  return static_cast<uint16_t>(low | Byte() << 8);
}

std::string_view TFuzzInput::Bytes(size_t ACount) {
  // Clamped to what is left, so a short input gives fewer bytes. The view points into the fuzz
  // data and is not a copy.
  const size_t n = std::min(ACount, Remaining());
  std::string_view bytes(reinterpret_cast<const char*>(fData + fPos), n);
  fPos += n;
  return bytes;
}

}  // namespace ostrel
