// UTF-8 text helpers of the console: lower-casing of descriptions and help texts, and
// cleaning of outside text (command files) before it is shown or run.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Latin, Latin-1 and Cyrillic letters are lowered; other characters and invalid bytes
// stay as they are.
std::string LowerCase(std::string_view AText);
// Only the first character lowered; an empty text stays empty.
std::string LowerFirstChar(std::string_view AText);

// Bytes that are no valid UTF-8 and control characters other than tab become "?".
std::string CleanText(std::string_view AText);
// Code units of UTF-16 (little- or big-endian, no byte-order mark) as cleaned UTF-8;
// an unpaired surrogate or a trailing odd byte becomes "?".
std::string Utf16ToText(std::string_view AData, bool ABigEndian);

// Number of characters of a UTF-8 text.
size_t TextLength(std::string_view AText);

}  // namespace ostrel
