// Strict UTF-8 decoding, one character at a time, and encoding: shared by every unit
// that reads outside text. What an invalid byte becomes is up to the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// One decoded character: its code point and its length in bytes. A byte that starts
// no well-formed sequence (overlong forms, surrogates and code points above U+10FFFF
// included) is a character one byte long, not valid, whose code is that byte.
struct TUtf8Char {
  char32_t fCode;
  size_t fSize;
  bool fValid;
};

// The character at APos, which must be inside AText.
TUtf8Char DecodeUtf8(std::string_view AText, size_t APos);

// Whether the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view AText);

// Appends the UTF-8 form of ACode (at most U+10FFFF).
void AppendUtf8(std::string& AOut, char32_t ACode);

}  // namespace ostrel
