// Fixed-width integers: byte order on both widths, the high bit, and decoding from
// char buffers as the peers' strings hold them.
#include "foundation/coding.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace ostrel {
namespace {

struct TFixed32Case {
  uint32_t fValue;
  std::array<uint8_t, 4> fBytes;
};

TEST(Coding, Fixed32IsLittleEndian) {
  const TFixed32Case cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},
      {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {0x80000000, {0x00, 0x00, 0x00, 0x80}},
      {0xFFFFFFFE, {0xFE, 0xFF, 0xFF, 0xFF}},  // -2
      {0x000000FF, {0xFF, 0x00, 0x00, 0x00}},
  };
  for (const TFixed32Case& c : cases) {
    std::array<uint8_t, 4> encoded{};
    EncodeFixed32(encoded.data(), c.fValue);
    EXPECT_EQ(encoded, c.fBytes) << c.fValue;
    EXPECT_EQ(DecodeFixed32(c.fBytes.data()), c.fValue);
    std::string put = "x";
    PutFixed32(put, c.fValue);
    EXPECT_EQ(put, "x" + std::string(c.fBytes.begin(), c.fBytes.end()));
    // Bytes above 0x7F in a char buffer must not sign-extend into the value.
    EXPECT_EQ(DecodeFixed32(put.data() + 1), c.fValue);
  }
}

TEST(Coding, Fixed16IsLittleEndian) {
  const std::pair<uint16_t, std::array<uint8_t, 2>> cases[] = {
      {0, {0x00, 0x00}}, {0x064A, {0x4A, 0x06}}, {0x8001, {0x01, 0x80}}, {0xFFFF, {0xFF, 0xFF}}};
  for (const auto& [value, bytes] : cases) {
    std::array<uint8_t, 2> encoded{};
    EncodeFixed16(encoded.data(), value);
    EXPECT_EQ(encoded, bytes) << value;
    EXPECT_EQ(DecodeFixed16(bytes.data()), value);
    std::string put;
    PutFixed16(put, value);
    EXPECT_EQ(DecodeFixed16(put.data()), value);
    EXPECT_EQ(put.size(), 2u);
  }
}

TEST(Coding, EncodeWritesOnlyItsOwnBytes) {
  std::array<uint8_t, 8> buffer;
  buffer.fill(0xAA);
  EncodeFixed32(buffer.data() + 2, 0);
  EncodeFixed16(buffer.data() + 6, 0);
  EXPECT_EQ(buffer, (std::array<uint8_t, 8>{0xAA, 0xAA, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(DecodeFixed32(buffer.data()), 0x0000AAAAu);
}

}  // namespace
}  // namespace ostrel
