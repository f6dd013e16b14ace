/*
 * Tests the console's UTF-8 text helpers: lowering the first or every letter, masking bad bytes
 * and control characters, decoding UTF-16 in either byte order, and counting characters. Most
 * cases are tables of input and expected output.
 */
#include "console/console_text.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct TCase {
  std::string in, out;
};

// Only the first code point is lowered, whatever its script. Non-letters and a truncated lead byte
// are left unchanged.
TEST(ConsoleText, LowerFirstCharLowersOneCharacterOfAnyScript) {
  const TCase cases[] = {
      {"", ""},
      {"Выход", "выход"},
      {"Ёлка Ёж", "ёлка Ёж"},
      {"Quit Now", "quit Now"},
      {"Ärger", "ärger"},
      {"вкл/выкл", "вкл/выкл"},
      {"1st", "1st"},
      {"\xD0", "\xD0"},  // a cut character stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(LowerFirstChar(c.in), c.out) << c.in;
}

TEST(ConsoleText, LowerCaseKeepsLatinLettersLatin) {
  // The first letter of "Cписок" is a Latin C and must stay Latin.
  EXPECT_EQ(LowerCase("Cписок регистраторов"), "cписок регистраторов");
  // Every letter is lowered, and a non-letter such as `×` is kept.
  EXPECT_EQ(LowerCase("Подавление вывода ЯЁЩ"), "подавление вывода яёщ");
  EXPECT_EQ(LowerCase("Уровень × ABC"), "уровень × abc");
}

// Tabs and valid multibyte text pass through. NUL and ESC become `?`. Each byte of an invalid
// sequence becomes its own `?`, so an overlong pair gives two, an encoded surrogate gives three,
// and a cut lead byte at the end gives one.
TEST(ConsoleText, CleanTextMasksInvalidBytesAndControls) {
  const TCase cases[] = {
      {"version", "version"},
      {"тест\tтаб", "тест\tтаб"},
      {std::string("a\0b", 3), "a?b"},
      {"\x1B[31mred", "?[31mred"},
      {"\xFF\xFE", "??"},
      {"\xC0\xAF", "??"},          // overlong "/"
      {"\xED\xA0\x80", "???"},     // encoded surrogate
      {"\xD0\x92\xD0", "В?"},      // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(CleanText(c.in), c.out) << c.in;
}

// The flag selects big-endian, so the second case is the first with each pair swapped. A surrogate
// pair decodes to one four-byte character, while a lone surrogate or a trailing odd byte each
// become `?`.
TEST(ConsoleText, Utf16ToTextDecodesBothByteOrders) {
  EXPECT_EQ(Utf16ToText(std::string("v\0\x12\x04", 4), false), "vВ");
  EXPECT_EQ(Utf16ToText(std::string("\0v\x04\x12", 4), true), "vВ");
  EXPECT_EQ(Utf16ToText(std::string("\x3D\xD8\x00\xDE", 4), false), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf16ToText(std::string("\x00\xD8x\0", 4), false), "?x");  // lone surrogate
  EXPECT_EQ(Utf16ToText(std::string("x\0y", 3), false), "x?");           // odd byte
}

TEST(ConsoleText, TextLengthCountsCharacters) {
  // Characters are counted rather than bytes, so the seven Cyrillic letters count 7.
  EXPECT_EQ(TextLength("preserve"), 8u);
  EXPECT_EQ(TextLength("каталог"), 7u);
  EXPECT_EQ(TextLength(""), 0u);
}

}  // namespace
}  // namespace ostrel
