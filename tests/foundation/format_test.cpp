/*
 * Checks Format, a printf-like formatter that takes its arguments as one TFormatData list of mixed
 * values. The first test pairs each directive and argument with its expected text. The second
 * requires every failure to be an EConvertError whose message contains the format string that
 * caused it.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include "foundation/exceptions.h"

namespace ostrel {
namespace {

struct FormatCase {
  const char* fFormat;
  TFormatData fData;
  const char* fExpected;
};

TEST(Format, Directives) {
  int dummy = 0;
  const void* ptr = &dummy;
  // Hex digits are uppercase for both x and X. A 32-bit negative prints as its 32-bit pattern, so
  // "%u" of -1 is 4294967295, while an int64 keeps all 64 bits. Precision on d, u and x pads with
  // zeros after the sign. "%f" alone gives two decimals, and "%.1f" of 0.05 gives "0.1". Arguments
  // beyond the directives are ignored. "%p" gives 16 hex digits, and "%x" also takes a pointer.
  const FormatCase cases[] = {
      {"plain text", {}, "plain text"},
      {"100%%", {}, "100%"},
      {"%s=%d", {"Port", 40000}, "Port=40000"},
      {"%d", {-17}, "-17"},
      {"%.3d", {-5}, "-005"},
      {"%.2d:%.2d", {7, 123}, "07:123"},
      {"%5d|", {42}, "   42|"},
      {"%-5d|", {42}, "42   |"},
      {"%x", {255}, "FF"},
      {"%X", {255}, "FF"},
      {"%.4x", {0x1F}, "001F"},
      {"%.8x", {-1}, "FFFFFFFF"},
      {"%.8x", {-2}, "FFFFFFFE"},
      {"%x", {int64_t{-1} << 40}, "FFFFFF0000000000"},
      {"%u", {-1}, "4294967295"},
      {"%.10u", {1234}, "0000001234"},
      {"%.5u", {uint16_t{7}}, "00007"},
      {"%u", {uint64_t{18446744073709551615ull}}, "18446744073709551615"},
      {"%d", {int64_t{-9223372036854775807LL - 1}}, "-9223372036854775808"},
      {"%d", {true}, "1"},
      {"%.1f", {1.5}, "1.5"},
      {"%.1f", {1024.0}, "1024.0"},
      {"%f", {2.0}, "2.00"},
      {"%.1f%s", {0.05, "KB"}, "0.1KB"},
      {"[%s]", {std::string("Ядро")}, "[Ядро]"},
      {"%-6s|", {"ab"}, "ab    |"},
      {"%6s|", {"ab"}, "    ab|"},
      {"%.2s", {"abcdef"}, "ab"},
      {"%s %s", {"a", "b", "extra"}, "a b"},
      {"%p", {static_cast<const void*>(nullptr)}, "0000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.fFormat, c.fData), c.fExpected) << c.fFormat;
  EXPECT_EQ(Format("%p", {ptr}).size(), 16u);
  EXPECT_EQ(Format("%x", {ptr}), Format("%x", {reinterpret_cast<uintptr_t>(ptr)}));
}

TEST(Format, BadDirectiveOrArgumentRaises) {
  // The failures are a missing argument, an argument whose kind does not fit the directive, an
  // unknown letter, a trailing '%', and a width too large to use.
  const FormatCase cases[] = {
      {"%d", {}, nullptr},          // no argument
      {"%s %s", {"a"}, nullptr},    // second argument missing
      {"%d", {"text"}, nullptr},    // wrong kind
      {"%s", {42}, nullptr},        // number for a text
      {"%d", {1.5}, nullptr},       // float for an integer
      {"%x", {"ff"}, nullptr},
      {"%f", {"1.0"}, nullptr},
      {"%q", {1}, nullptr},         // unknown directive
      {"abc%", {1}, nullptr},       // directive cut short
      {"%99999999999d", {1}, nullptr},
  };
  for (const auto& c : cases) {
    try {
      Format(c.fFormat, c.fData);
      ADD_FAILURE() << "no error for " << c.fFormat;
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fFormat), std::string::npos) << e.what();
      EXPECT_EQ(e.ClassName(), "EConvertError");
    }
  }
}

}  // namespace
}  // namespace ostrel
