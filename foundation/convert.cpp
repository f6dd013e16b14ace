/*
 * Parses integer, floating and Boolean texts into values with fallback defaults, and formats bytes
 * as dotted text and hex dumps. ParseInteger does the shared integer work, with limits chosen by
 * the caller for decimal magnitudes and hex bit patterns. ParseInt32 fixes those limits to 32 bits
 * for the int and word converters, while StrToInt64Default passes 64-bit limits. ParseFloat checks
 * the shape of the whole text before handing it to std::from_chars.
 */
#include "foundation/convert.h"

#include <charconv>
#include <optional>

#include "foundation/format.h"

namespace ostrel {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses an integer text into a magnitude of at most AMax (AHexMax for hex digits,
// which may give an unsigned bit pattern) and returns it as a signed 64-bit value.
std::optional<int64_t> ParseInteger(std::string_view S, uint64_t AMaxPositive,
                                    uint64_t AMaxNegative, uint64_t AHexMax) {
  // Only spaces are skipped, not tabs. Trailing spaces fail because from_chars must consume every
  // character after the prefix.
  size_t pos = S.find_first_not_of(' ');
  if (pos == std::string_view::npos) return std::nullopt;
  bool negative = false;
  if (S[pos] == '+' || S[pos] == '-') negative = S[pos++] == '-';
  int base = 10;
  if (pos < S.size() && S[pos] == '$') {
    base = 16;
    ++pos;
  } else if (pos + 1 < S.size() && S[pos] == '0' && (S[pos + 1] == 'x' || S[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  std::string_view digits = S.substr(pos);
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // A second sign also fails here, because from_chars on an unsigned type takes no sign.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  if (base == 16) {
    if (magnitude > AHexMax) return std::nullopt;
    // In 32 bits "$FFFFFFFF" is above INT32_MAX, so it is read as the int32 bit pattern -1, and
    // "-$FFFFFFFF" gives 1.
    if (magnitude > AMaxPositive) {  // a bit pattern of the full width
      int64_t pattern = AHexMax == UINT32_MAX
                            ? static_cast<int64_t>(static_cast<int32_t>(magnitude))
                            : static_cast<int64_t>(magnitude);
      return negative ? std::optional<int64_t>(static_cast<int64_t>(0 - static_cast<uint64_t>(pattern)))
                      : pattern;
    }
  } else if (magnitude > (negative ? AMaxNegative : AMaxPositive)) {
    // The decimal limits differ by sign so that the most negative value fits: "-2147483648" is
    // accepted for 32 bits, but "2147483648" is not.
    return std::nullopt;
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::optional<int32_t> ParseInt32(std::string_view S) {
  auto v = ParseInteger(S, INT32_MAX, uint64_t{INT32_MAX} + 1, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// A decimal floating-point text: blanks, sign, digits with an optional "." part and
// an optional exponent, blanks. No hexadecimal, no inf or nan.
std::optional<double> ParseFloat(std::string_view S) {
  size_t first = S.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  size_t last = S.find_last_not_of(' ');
  std::string_view t = S.substr(first, last - first + 1);
  size_t pos = 0;
  if (t[pos] == '+' || t[pos] == '-') ++pos;
  size_t mantissa = 0;
  while (pos < t.size() && IsDigit(t[pos])) ++pos, ++mantissa;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    while (pos < t.size() && IsDigit(t[pos])) ++pos, ++mantissa;
  }
  // At least one digit is needed before or after the point: "5." and ".5" pass, while "." and "-"
  // fail.
  if (mantissa == 0) return std::nullopt;
  if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) ++pos;
    size_t exponent = 0;
    while (pos < t.size() && IsDigit(t[pos])) ++pos, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  // std::from_chars for double takes no leading "+", so it is removed here.
  std::string_view number = t[0] == '+' ? t.substr(1) : t;
  double value = 0;
  auto res = std::from_chars(number.data(), number.data() + number.size(), value);
  // A text out of range is not treated as a failure.
  if (res.ec != std::errc() && res.ec != std::errc::result_out_of_range) return std::nullopt;
  return value;
}

std::string HexByte(uint8_t b) { return Format("%.2x", {b}); }

}  // namespace

int32_t StrToIntDefault(std::string_view S, int32_t ADef) {
  return ParseInt32(S).value_or(ADef);
}

int64_t StrToInt64Default(std::string_view S, int64_t ADef,
                          const std::function<int64_t(int64_t)>& AConvert) {
  auto v = ParseInteger(S, INT64_MAX, uint64_t{INT64_MAX} + 1, UINT64_MAX);
  if (!v) return ADef;
  if (!AConvert) return *v;
  try {
    return AConvert(*v);
  } catch (...) {
    return ADef;
  }
}

uint16_t StrToWordDefault(std::string_view S, uint16_t ADef) {
  auto v = ParseInt32(S);
  // The mask keeps the low 16 bits of the 32-bit pattern, so "$10000" gives 0.
  return v ? static_cast<uint16_t>(static_cast<uint32_t>(*v) & 0xFFFF) : ADef;
}

bool StrToBoolDefault(std::string_view S, bool ADef) {
  // The Boolean texts "1" and "0" are numbers, so the number test covers them.
  auto v = ParseFloat(S);
  return v ? *v != 0 : ADef;
}

std::string IpToStr(uint32_t AAddr) {
  return Format("%d.%d.%d.%d",
                {AAddr & 0xFF, (AAddr >> 8) & 0xFF, (AAddr >> 16) & 0xFF, AAddr >> 24});
}

std::string HexDump(const void* AData, size_t ALen, bool AHeading, int AColumns, int ALimit,
                    bool ARuler, const std::string& ASeparator) {
  const auto* bytes = static_cast<const uint8_t*>(AData);
  // A negative column count or limit acts as 0, which means no rows and no cut.
  const size_t columns = AColumns > 0 ? static_cast<size_t>(AColumns) : 0;
  const size_t limit = ALimit > 0 ? static_cast<size_t>(ALimit) : 0;
  std::string out;
  out.reserve(ALen * (2 + ASeparator.size()) + (ALen / (columns ? columns : 1) + 3) * 14);
  if (AHeading) out += Format("0x%x:%d", {AData, ALen});
  if (ARuler && columns > 0) {
    out += "\r\n" + std::string(10, '-');
    for (size_t c = 0; c < columns; ++c) out += "-" + HexByte(static_cast<uint8_t>(c));
  }
  auto startRow = [&](size_t i) {
    out += "\r\n";
    if (ARuler) out += Format("%.10u-", {i});
  };
  // Starting at columns forces a new row before byte 0 when columns > 0. With columns 0, all bytes
  // follow the heading with no line breaks.
  size_t inRow = columns;  // a row starts at byte 0
  for (size_t i = 0; i < ALen; ++i) {
    // Without rows the limit only cuts the dump: with limit 8, bytes 0..7 are shown, then "...".
    if (limit > 0 && columns == 0 && i == limit) {
      out += "...";
      break;
    }
    // The cut needs more than one row beyond the limit. For ALen 100, columns 16 and limit 32,
    // rows 0..15 and 16..31 come first, then a placeholder row. i then jumps to 84, and the reset
    // of inRow starts a fresh last row of bytes 84..99.
    if (limit > 0 && columns > 0 && i == limit && ALen > columns && i < ALen - columns) {
      // Leave out the middle; the last row of bytes follows a placeholder row.
      out += "\r\n";
      if (ARuler) out += std::string(10, '.');
      for (size_t c = 0; c < columns; ++c) out += " ..";
      i = ALen - columns;
      inRow = columns;
    }
    if (columns > 0 && inRow == columns) {
      startRow(i);
      inRow = 0;
    }
    out += HexByte(bytes[i]) + ASeparator;
    ++inRow;
  }
  if (ARuler && columns > 0) out += "\r\n" + std::string(columns * 3 + 10, '-');
  return out;
}

}  // namespace ostrel
