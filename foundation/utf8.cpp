/*
 * Decodes one UTF-8 character strictly, checks whole texts by decoding them, and encodes code
 * points. Every rejected sequence is reported as one invalid byte, so a caller can always step
 * past it.
 */
#include "foundation/utf8.h"

#include <cstdint>

namespace ostrel {

TUtf8Char DecodeUtf8(std::string_view AText, size_t APos) {
  const auto b0 = static_cast<uint8_t>(AText[APos]);
  if (b0 < 0x80) return {b0, 1, true};
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF get size 0. Starting two-byte leads at 0xC2 already
  // excludes overlong two-byte forms.
  const size_t size = b0 >= 0xF0 && b0 < 0xF5   ? 4
                      : b0 >= 0xE0 && b0 < 0xF0 ? 3
                      : b0 >= 0xC2 && b0 < 0xE0 ? 2
                                                : 0;
  // A sequence cut off by the end of the text is invalid too.
  if (size == 0 || APos + size > AText.size()) return {b0, 1, false};
  // Keeps the payload bits of the lead byte. For 0xE2 the mask 0x7F >> 3 = 0x0F leaves 0x2.
  char32_t code = b0 & (0x7F >> size);
  for (size_t i = 1; i < size; ++i) {
    const auto b = static_cast<uint8_t>(AText[APos + i]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    code = (code << 6) | (b & 0x3F);
  }
  const bool overlong = (size == 3 && code < 0x800) || (size == 4 && code < 0x10000);
  const bool outside = code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF);
  if (overlong || outside) return {b0, 1, false};
  return {code, size, true};
}

bool IsValidUtf8(std::string_view AText) {
  for (size_t pos = 0; pos < AText.size();) {
    const TUtf8Char c = DecodeUtf8(AText, pos);
    if (!c.fValid) return false;
    pos += c.fSize;
  }
  return true;
}

void AppendUtf8(std::string& AOut, char32_t ACode) {
  if (ACode < 0x80) {
    AOut += static_cast<char>(ACode);
  } else if (ACode < 0x800) {
    AOut += static_cast<char>(0xC0 | (ACode >> 6));
    AOut += static_cast<char>(0x80 | (ACode & 0x3F));
  } else if (ACode < 0x10000) {
    AOut += static_cast<char>(0xE0 | (ACode >> 12));
    AOut += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACode & 0x3F));
  } else {
    AOut += static_cast<char>(0xF0 | (ACode >> 18));
    AOut += static_cast<char>(0x80 | ((ACode >> 12) & 0x3F));
    AOut += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (ACode & 0x3F));
  }
}

}  // namespace ostrel
