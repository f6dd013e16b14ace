// Fixed-width little-endian integers in byte buffers: the byte order of the messaging
// network's frames and fields and of the size in front of a compressed block. Decode
// reads from any byte pointer, Encode writes into one, Put appends to a string.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

inline void EncodeFixed16(void* ADest, uint16_t AValue) {
  auto* p = static_cast<unsigned char*>(ADest);
  p[0] = static_cast<unsigned char>(AValue);
  p[1] = static_cast<unsigned char>(AValue >> 8);
}

inline void EncodeFixed32(void* ADest, uint32_t AValue) {
  auto* p = static_cast<unsigned char*>(ADest);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(AValue >> (8 * i));
}

inline uint16_t DecodeFixed16(const void* ASource) {
  const auto* p = static_cast<const unsigned char*>(ASource);
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t DecodeFixed32(const void* ASource) {
  const auto* p = static_cast<const unsigned char*>(ASource);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void PutFixed16(std::string& ADest, uint16_t AValue) {
  char bytes[2];
  EncodeFixed16(bytes, AValue);
  ADest.append(bytes, sizeof(bytes));
}

inline void PutFixed32(std::string& ADest, uint32_t AValue) {
  char bytes[4];
  EncodeFixed32(bytes, AValue);
  ADest.append(bytes, sizeof(bytes));
}

}  // namespace ostrel
