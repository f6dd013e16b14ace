// What the fuzz targets share: a logging front end that formats every line as the
// server does but writes nothing, so that error paths run as in the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Once per process: logs in a private temporary folder, muted, at trace level.
void FuzzSetupLogging();

// Reads the fuzz input front to back; past the end every read gives zero or empty.
class TFuzzInput {
 public:
  TFuzzInput(const uint8_t* AData, size_t ASize) : fData(AData), fSize(ASize) {}
  bool Empty() const { return fPos >= fSize; }
  size_t Remaining() const { return fSize - fPos; }
  uint8_t Byte();
  uint16_t Word();  // little-endian
  // Up to ACount bytes.
  std::string_view Bytes(size_t ACount);
  std::string_view Rest() { return Bytes(Remaining()); }

 private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
};

}  // namespace ostrel
