/*
 * Checks the text and number conversions. Integer, word and boolean parsers return the caller's
 * default for any text they cannot take whole. IpToStr writes dotted address text, and HexDump
 * renders bytes with an optional heading, rows, ruler lines and a limit that leaves out the middle
 * of the data.
 */
#include "foundation/convert.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrel {
namespace {

TEST(Convert, StrToIntDefault) {
  // Leading spaces, one sign, decimal digits, and hex after "$", "0x" or "0X" are accepted.
  // Trailing or inner spaces, a bare prefix, fractions and doubled signs give -99. Hex may fill
  // all 32 bits, so "$FFFFFFFF" wraps to -1, but decimal outside the int32 range and the 33-bit
  // "$100000000" are rejected.
  const std::pair<const char*, int32_t> cases[] = {
      {"42", 42},          {" 42", 42},          {"   -7", -7},       {"+8", 8},
      {"$1F", 31},         {"0x1f", 31},         {"0X10", 16},        {"-$10", -16},
      {"2147483647", INT32_MAX},                 {"-2147483648", INT32_MIN},
      {"$FFFFFFFF", -1},   {"0", 0},
      // not numbers: the default
      {"42a", -99},        {"42 ", -99},         {"", -99},           {"   ", -99},
      {"$", -99},          {"0x", -99},          {"- 5", -99},        {"2147483648", -99},
      {"-2147483649", -99}, {"$100000000", -99}, {"1.0", -99},        {"++1", -99},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(StrToIntDefault(text, -99), expected) << text;
}

TEST(Convert, StrToInt64Default) {
  EXPECT_EQ(StrToInt64Default("9223372036854775807", 0), INT64_MAX);
  EXPECT_EQ(StrToInt64Default("-9223372036854775808", 0), INT64_MIN);
  EXPECT_EQ(StrToInt64Default("9223372036854775808", 5), 5);
  EXPECT_EQ(StrToInt64Default("$FFFFFFFFFF", 0), 0xFFFFFFFFFFLL);
  EXPECT_EQ(StrToInt64Default("x", 5), 5);
  // The optional third argument transforms a parsed value. It is never applied to the default, and
  // when it throws, the default is returned: "70" through refuse gives 5.
  auto doubled = [](int64_t v) { return v * 2; };
  auto refuse = [](int64_t v) -> int64_t {
    if (v > 10) throw std::out_of_range("too big");
    return v;
  };
  EXPECT_EQ(StrToInt64Default("21", 5, doubled), 42);
  EXPECT_EQ(StrToInt64Default("abc", 5, doubled), 5);  // default is not converted
  EXPECT_EQ(StrToInt64Default("7", 5, refuse), 7);
  EXPECT_EQ(StrToInt64Default("70", 5, refuse), 5);
}

TEST(Convert, StrToWordDefault) {
  // Only the low 16 bits of the parsed value are kept: 70000 - 65536 = 4464, and -1 becomes 65535.
  // "4e4" is not an integer, so it gives the default 1.
  EXPECT_EQ(StrToWordDefault("70000", 1), 4464);
  EXPECT_EQ(StrToWordDefault("-1", 1), 65535);
  EXPECT_EQ(StrToWordDefault("40000", 1), 40000);
  EXPECT_EQ(StrToWordDefault("4e4", 1), 1);
}

TEST(Convert, StrToBoolDefault) {
  // Text that reads as a decimal number gives value != 0, so "-0.5", " 0.0 " and "+0" are decided
  // by their value. Words such as "false" or "yes", and forms such as "1e", "." and "0x0", give
  // the default; "0x0" yielding true shows hex is not read here.
  const std::pair<const char*, bool> trueDefault[] = {
      {"2", true},    {"1", true},      {"0", false},    {"-0.5", true}, {" 0.0 ", false},
      {"1e3", true},  {"+0", false},    {".5", true},    {"false", true}, {"True", true},
      {"yes", true},  {"", true},       {"inf", true},   {"0x0", true},   {"1e", true},
      {"nan", true},  {".", true},
  };
  for (const auto& [text, expected] : trueDefault)
    EXPECT_EQ(StrToBoolDefault(text, true), expected) << text;
  // Words are never read as booleans, so "True" with default false stays false. BoolToStr writes
  // "1" and "0", which read back to the same value.
  EXPECT_FALSE(StrToBoolDefault("True", false));
  EXPECT_FALSE(StrToBoolDefault("no", false));
  EXPECT_TRUE(StrToBoolDefault(BoolToStr(true), false));
  EXPECT_FALSE(StrToBoolDefault(BoolToStr(false), true));
  EXPECT_EQ(BoolToStr(true), "1");
  EXPECT_EQ(BoolToStr(false), "0");
}

TEST(Convert, IpToStrLowestByteFirst) {
  // The lowest byte of the value is printed first, so the 192 held in bits 0..7 leads the text.
  EXPECT_EQ(IpToStr(192u | 168u << 8 | 1u << 16 | 10u << 24), "192.168.1.10");
  EXPECT_EQ(IpToStr(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(IpToStr(0), "0.0.0.0");
}

// Builds the heading a dump starts with when asked for one: the data address in uppercase hex
// after "0x", a colon, and the byte count.
std::string Heading(const void* data, size_t len) {
  char buf[64];
  snprintf(buf, sizeof(buf), "0x%llX:%zu", static_cast<unsigned long long>(
                                               reinterpret_cast<uintptr_t>(data)), len);
  return buf;
}

TEST(HexDump, MessageSettings) {
  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  // The ruler is ten dashes for the offset column followed by "-NN" for each of the 16 columns, 58
  // characters in all, and the closing line is dashes of that same width. Each row starts with a
  // ten-digit decimal offset and a dash, and every byte is followed by the separator.
  const std::string ruler =
      "\r\n----------" "-00-01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F";
  const std::string expected = Heading(bytes, 3) + ruler + "\r\n0000000000-01 AB FF " +
                               "\r\n" + std::string(58, '-');
  EXPECT_EQ(HexDump(bytes, 3, true, 16, 0, true, " "), expected);
}

TEST(HexDump, RowsAndPlainForms) {
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i);
  // Without a ruler, each row of two starts with CRLF and has no offset. A row length of 0 gives
  // one unbroken run. A limit of 2 on 4 bytes prints two bytes and then "...", but with exactly 2
  // bytes nothing is left out, so no dots appear.
  EXPECT_EQ(HexDump(bytes, 5, false, 2, 0, false, ""), "\r\n0001\r\n0203\r\n04");
  EXPECT_EQ(HexDump(bytes, 3, false, 0, 0, false, ","), "00,01,02,");
  EXPECT_EQ(HexDump(bytes, 0, false, 16, 0, false, " "), "");
  EXPECT_EQ(HexDump(bytes, 4, false, 0, 2, false, ""), "0001...");
  EXPECT_EQ(HexDump(bytes, 2, false, 0, 2, false, ""), "0001");
  // Rows of four with the ruler: the second row starts at offset 4.
  std::string dump = HexDump(bytes, 6, false, 4, 0, true, "");
  // Offsets are decimal while bytes are hex, so the second row reads offset 0000000004 followed by
  // bytes 04 and 05.
  EXPECT_NE(dump.find("\r\n0000000004-0405"), std::string::npos) << dump;
}

TEST(HexDump, LimitLeavesOutTheMiddle) {
  // With a limit, the first limit bytes and the last limit bytes are kept, and a row of dots
  // stands in for the rest. Over 20 bytes the tail is bytes 16..19, at decimal offset 16 with hex
  // bytes 10..13. Over 10 bytes it is bytes 6..9, printed as one row even though it does not start
  // on a row boundary.
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i);
  // Limit 4, rows of 4: bytes 4..15 are left out, the last row (16..19) follows a
  // placeholder row.
  EXPECT_EQ(HexDump(bytes, 20, false, 4, 4, true, ""),
            "\r\n-----------00-01-02-03"
            "\r\n0000000000-00010203"
            "\r\n.......... .. .. .. .."
            "\r\n0000000016-10111213"
            "\r\n----------------------");
  // An unaligned tail stays one row.
  EXPECT_EQ(HexDump(bytes, 10, false, 4, 4, false, ""),
            "\r\n00010203\r\n .. .. .. ..\r\n06070809");
  // Nothing to leave out: the plain dump.
  EXPECT_EQ(HexDump(bytes, 8, false, 4, 4, false, ""), HexDump(bytes, 8, false, 4, 0, false, ""));
}

}  // namespace
}  // namespace ostrel
