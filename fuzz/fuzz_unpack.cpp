// Unpack of received payloads: the first input byte picks the method (0: zlib with a
// length prefix, 1: the first entry of a ZIP archive), the rest is the source.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "foundation/coding.h"
#include "foundation/data.h"
#include "foundation/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace ostrel;
  if (ASize == 0) return 0;
  const int method = AData[0] % 3;  // 2 is an unknown method
  const std::span<const uint8_t> source(AData + 1, ASize - 1);
  std::string dest = "kept";
  try {
    const bool done = Unpack(source, dest, method);
    if (!done && dest != "kept") std::abort();
    if (dest.size() > 4 + static_cast<size_t>(kMaxUnpackSize)) std::abort();
    if (done && method == 0) {
      // Exactly the announced length is produced.
      const uint32_t announced = DecodeFixed32(source.data());
      if (dest.size() != 4 + announced) std::abort();
    }
  } catch (const Exception&) {
  }
  return 0;
}
