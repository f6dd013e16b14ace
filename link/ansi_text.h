// Conversion between the program's UTF-8 texts and the single-byte Windows-1251 text
// that travels to and from the kernel. A character without a Windows-1251 form, and a
// byte that is not valid UTF-8 or not defined in Windows-1251, becomes "?".
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

std::string Utf8ToAnsi(std::string_view AText);
std::string AnsiToUtf8(std::string_view AText);

// Number of characters (code points) in a UTF-8 text.
size_t Utf8Length(std::string_view AText);
// The first ACount characters of a UTF-8 text.
std::string Utf8Left(std::string_view AText, size_t ACount);

}  // namespace ostrel
