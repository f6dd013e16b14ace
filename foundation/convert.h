// Text-to-value conversions with defaults that never fail, the Boolean texts, the
// address text of the messaging library and the byte dump used for messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel {

// Integer texts: optional leading blanks, an optional sign, then decimal digits or
// hexadecimal digits after "$" or "0x"; nothing may follow. Hexadecimal texts may
// give the full unsigned bit pattern ("$FFFFFFFF" is -1 as a 32-bit value).
int32_t StrToIntDefault(std::string_view S, int32_t ADef);
// AConvert, when given, is applied to the parsed value; ADef when it throws.
int64_t StrToInt64Default(std::string_view S, int64_t ADef,
                          const std::function<int64_t(int64_t)>& AConvert = {});
// S as a 32-bit integer cut to its low 16 bits (70000 gives 4464, -1 gives 65535).
uint16_t StrToWordDefault(std::string_view S, uint16_t ADef);
// Any decimal floating-point number (0 is false, any other value true), else ADef.
// The words True and False are not Boolean texts.
bool StrToBoolDefault(std::string_view S, bool ADef);

// The process-wide Boolean texts.
inline constexpr const char* kBoolStrTrue = "1";
inline constexpr const char* kBoolStrFalse = "0";
inline std::string BoolToStr(bool AValue) { return AValue ? kBoolStrTrue : kBoolStrFalse; }

// AAddr as "%d.%d.%d.%d", lowest byte first.
std::string IpToStr(uint32_t AAddr);

// Byte dump: optional heading "0x<address>:<length>", optional ruler rows, rows of
// AColumns bytes as two upper-case hex digits followed by ASeparator (lines joined by
// CR LF). With ALimit > 0 the middle of a long dump is left out.
std::string HexDump(const void* AData, size_t ALen, bool AHeading, int AColumns, int ALimit,
                    bool ARuler, const std::string& ASeparator);

}  // namespace ostrel
