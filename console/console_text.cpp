#include "console/console_text.h"

#include <cstdint>

namespace ostrel {

namespace {

// One decoded character: its code point and its length in bytes; an invalid
// sequence is one byte long and not valid.
struct TChar {
  char32_t code;
  size_t size;
  bool valid;
};

TChar Decode(std::string_view S, size_t APos) {
  const auto b0 = static_cast<uint8_t>(S[APos]);
  if (b0 < 0x80) return {b0, 1, true};
  const size_t size = b0 >= 0xF0 && b0 < 0xF5   ? 4
                      : b0 >= 0xE0 && b0 < 0xF0 ? 3
                      : b0 >= 0xC2 && b0 < 0xE0 ? 2
                                                : 0;
  if (size == 0 || APos + size > S.size()) return {b0, 1, false};
  char32_t code = b0 & (0x7F >> size);
  for (size_t i = 1; i < size; ++i) {
    const auto b = static_cast<uint8_t>(S[APos + i]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    code = (code << 6) | (b & 0x3F);
  }
  const bool overlong = (size == 3 && code < 0x800) || (size == 4 && code < 0x10000);
  const bool outside = code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF);
  if (overlong || outside) return {b0, 1, false};
  return {code, size, true};
}

void Encode(char32_t C, std::string& AOut) {
  if (C < 0x80) {
    AOut += static_cast<char>(C);
  } else if (C < 0x800) {
    AOut += static_cast<char>(0xC0 | (C >> 6));
    AOut += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    AOut += static_cast<char>(0xE0 | (C >> 12));
    AOut += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    AOut += static_cast<char>(0xF0 | (C >> 18));
    AOut += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    AOut += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (C & 0x3F));
  }
}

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
  while (pos < AText.size() && pos < ALimit) {
    const TChar c = Decode(AText, pos);
    if (c.valid) {
      Encode(ToLower(c.code), out);
    } else {
      out += AText[pos];
    }
    pos += c.size;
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
    const TChar c = Decode(AText, pos);
    if (c.valid && !IsControl(c.code)) {
      out.append(AText.substr(pos, c.size));
    } else {
      out += '?';
    }
    pos += c.size;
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
      Encode(c, out);
    }
  }
  if (pos < AData.size()) out += '?';
  return out;
}

size_t TextLength(std::string_view AText) {
  size_t count = 0;
  for (size_t pos = 0; pos < AText.size(); pos += Decode(AText, pos).size) ++count;
  return count;
}

}  // namespace ostrel
