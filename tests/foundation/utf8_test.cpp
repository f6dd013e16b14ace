/*
 * Decodes a table of single sequences at offset 0 and checks the code point, byte size and
 * validity of each. A malformed sequence is expected to report its lead byte as the code, with
 * size 1, so a caller can step over one byte and continue. Every valid sequence must also be
 * encoded back to the same bytes by AppendUtf8, and IsValidUtf8 must agree with DecodeUtf8 on each
 * case.
 */
#include "foundation/utf8.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Utf8, DecodesWellFormedAndRefusesMalformedSequencesByteByByte) {
  const struct {
    const char* fName;
    std::string fText;
    char32_t fCode;
    size_t fSize;
    bool fValid;
  } cases[] = {
      {"ascii", "A", U'A', 1, true},
      {"two bytes", "\xD0\xAF", 0x42F, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"largest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"overlong two", "\xC1\x81", 0xC1, 1, false},
      {"overlong three", "\xE0\x80\xAF", 0xE0, 1, false},
      {"overlong four", "\xF0\x80\x80\xAF", 0xF0, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xED, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xF4, 1, false},
      {"lead F5", "\xF5\x80\x80\x80", 0xF5, 1, false},
      {"lone continuation", "\x80", 0x80, 1, false},
      {"cut short", "\xE2\x82", 0xE2, 1, false},
      {"bad continuation", "\xD0" "A", 0xD0, 1, false},
  };
  for (const auto& c : cases) {
    const TUtf8Char got = DecodeUtf8(c.fText, 0);
    EXPECT_EQ(got.fCode, c.fCode) << c.fName;
    EXPECT_EQ(got.fSize, c.fSize) << c.fName;
    EXPECT_EQ(got.fValid, c.fValid) << c.fName;
    EXPECT_EQ(IsValidUtf8(c.fText), c.fValid) << c.fName;
    if (c.fValid) {
      std::string encoded;
      AppendUtf8(encoded, c.fCode);
      EXPECT_EQ(encoded, c.fText) << c.fName;
    }
  }
  EXPECT_TRUE(IsValidUtf8(""));
  // A whole string is refused if even one byte deep inside it is invalid.
  EXPECT_FALSE(IsValidUtf8("ok \xD0\xAF then \xFF"));
}

}  // namespace
}  // namespace ostrel
