/*
 * Lower-cases and cleans UTF-8 text for console display, and turns UTF-16 data into cleaned UTF-8.
 * Each function walks the text with DecodeUtf8, which gives a code, a validity flag and a byte
 * size per step. Valid codes are re-encoded with AppendUtf8, and invalid or control characters
 * become "?".
 */
#include "console/console_text.h"

#include <cstdint>

#include "foundation/utf8.h"

namespace ostrel {

namespace {

// Each block has a fixed offset: 0x41 becomes 0x61, Cyrillic 0x41F becomes 0x43F, and 0x401 in the
// 0x400..0x40F block becomes 0x451.
char32_t ToLower(char32_t C) {
  if (C >= U'A' && C <= U'Z') return C + 32;
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return C + 32;  // Latin-1, without "×"
  if (C >= 0x410 && C <= 0x42F) return C + 32;              // А..Я
  if (C >= 0x400 && C <= 0x40F) return C + 80;              // Ѐ..Џ, Ё among them
  return C;
}

bool IsControl(char32_t C) { return (C < 0x20 && C != U'\t') || (C >= 0x7F && C < 0xA0); }

// Lowers the characters that start before ALimit bytes; the rest is copied.
std::string Lower(std::string_view AText, size_t ALimit) {
  std::string out;
  out.reserve(AText.size());
  size_t pos = 0;
  // The limit tests the start byte, so with ALimit 1 a multi-byte first character is still lowered
  // whole.
  while (pos < AText.size() && pos < ALimit) {
    const TUtf8Char c = DecodeUtf8(AText, pos);
    if (c.fValid) {
      AppendUtf8(out, ToLower(c.fCode));
    } else {
      out += AText[pos];
    }
    pos += c.fSize;
  }
  out.append(AText.substr(pos));
  return out;
}

}  // namespace

std::string LowerCase(std::string_view AText) { return Lower(AText, AText.size()); }

std::string LowerFirstChar(std::string_view AText) { return Lower(AText, 1); }

std::string CleanText(std::string_view AText) {
  std::string out;
  out.reserve(AText.size());
  for (size_t pos = 0; pos < AText.size();) {
    const TUtf8Char c = DecodeUtf8(AText, pos);
    if (c.fValid && !IsControl(c.fCode)) {
      out.append(AText.substr(pos, c.fSize));
    } else {
      out += '?';
    }
    pos += c.fSize;
  }
  return out;
}

std::string Utf16ToText(std::string_view AData, bool ABigEndian) {
  auto unit = [&](size_t APos) -> char32_t {
    const auto b0 = static_cast<uint8_t>(AData[APos]);
    const auto b1 = static_cast<uint8_t>(AData[APos + 1]);
    return ABigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0;
  };
  std::string out;
  size_t pos = 0;
  for (; pos + 1 < AData.size(); pos += 2) {
    char32_t c = unit(pos);
    // A high surrogate joins the next unit only when that unit is a low surrogate: D83D then DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate left alone becomes "?"
    // below.
    if (c >= 0xD800 && c < 0xDC00 && pos + 3 < AData.size()) {
      const char32_t low = unit(pos + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        pos += 2;
      }
    }
    if ((c >= 0xD800 && c < 0xE000) || IsControl(c)) {
      out += '?';
    } else {
      AppendUtf8(out, c);
    }
  }
  // An odd length leaves one byte that the loop never reads.
  if (pos < AData.size()) out += '?';
  return out;
}

size_t TextLength(std::string_view AText) {
  size_t count = 0;
  for (size_t pos = 0; pos < AText.size(); pos += DecodeUtf8(AText, pos).fSize) ++count;
  return count;
}

}  // namespace ostrel
