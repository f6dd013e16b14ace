/*
 * Expands a printf-style format against a type-erased argument list. Format scans for '%',
 * ParseDirective reads the "-" flag, width, precision and type letter, FormatOne turns the next
 * argument into text by its type, and AppendPadded pads that text to the width. Arguments are used
 * strictly in order, one per directive, and "%%" uses none. A bad directive, an argument of the
 * wrong kind or too few arguments throws EConvertError carrying the whole format.
 */
#include "foundation/format.h"

#include <charconv>
#include <climits>
#include <cstddef>
#include <optional>

#include "foundation/exceptions.h"

namespace ostrel {
namespace {

struct TDirective {
  bool fLeft = false;
  int fWidth = -1;
  int fPrecision = -1;
  char fType = 0;  // lower-case directive letter
};

[[noreturn]] void Invalid(std::string_view AFormat) {
  throw EConvertError("Формат '" + std::string(AFormat) +
                      "' неверен или не подходит к аргументу");
}

[[noreturn]] void NoArgument(std::string_view AFormat) {
  throw EConvertError("Нет аргумента для формата '" + std::string(AFormat) + "'");
}

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Parses digits at APos; -1 when there are none.
int ReadNumber(std::string_view AFormat, size_t& APos) {
  // -1 means no digits were found, so the first digit has to start from zero: "07" gives 7.
  int value = -1;
  while (APos < AFormat.size() && AFormat[APos] >= '0' && AFormat[APos] <= '9') {
    int digit = AFormat[APos] - '0';
    value = (value < 0 ? 0 : value);
    // Keeps value*10+digit within INT_MAX; -2 marks the overflow so that ParseDirective can reject
    // it.
    if (value > (INT_MAX - digit) / 10) return -2;  // absurd width
    value = value * 10 + digit;
    ++APos;
  }
  return value;
}

// Parses the directive after '%' at APos; leaves APos after the type letter.
TDirective ParseDirective(std::string_view AFormat, size_t& APos) {
  TDirective d;
  if (APos < AFormat.size() && AFormat[APos] == '-') {
    d.fLeft = true;
    ++APos;
  }
  d.fWidth = ReadNumber(AFormat, APos);
  if (APos < AFormat.size() && AFormat[APos] == '.') {
    ++APos;
    d.fPrecision = ReadNumber(AFormat, APos);
    // A bare "." means precision 0, so "%.s" prints nothing.
    if (d.fPrecision == -1) d.fPrecision = 0;
  }
  // A format that ends after '%' or its flags, such as "abc%5", has no type letter and is rejected
  // here.
  if (d.fWidth == -2 || d.fPrecision == -2 || APos >= AFormat.size()) Invalid(AFormat);
  // Lowered so "%D" works like "%d"; unknown letters are rejected later, in FormatOne.
  d.fType = ToLower(AFormat[APos++]);
  return d;
}

std::string Digits(uint64_t AValue, int ABase) {
  // 32 bytes hold the longest uint64 in base 10 (20 digits) or in base 16 (16 digits).
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), AValue, ABase);
  std::string s(buf, res.ptr);
  // to_chars writes lower-case hex, so 255 would come out as "ff"; it is turned into "FF".
  if (ABase == 16)
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  return s;
}

void ZeroPad(std::string& ADigits, int APrecision) {
  // Precision sets a minimum digit count: 42 with precision 5 becomes "00042", and a longer number
  // is never cut.
  if (APrecision > 0 && ADigits.size() < static_cast<size_t>(APrecision))
    ADigits.insert(0, static_cast<size_t>(APrecision) - ADigits.size(), '0');
}

// The bit pattern an integer argument shows in %u and %x: a negative value that fits
// 32 bits shows as a 32-bit pattern (the callers' integers are mostly 32-bit).
std::optional<uint64_t> UnsignedOf(const TFormatArg::Value& AValue) {
  if (auto* u = std::get_if<uint64_t>(&AValue)) return *u;
  if (auto* i = std::get_if<int64_t>(&AValue)) {
    // -1 gives 0xFFFFFFFF, which shows as 4294967295 under %u and FFFFFFFF under %x; values below
    // INT32_MIN keep their 64-bit pattern.
    if (*i < 0 && *i >= INT32_MIN) return static_cast<uint32_t>(static_cast<int32_t>(*i));
    return static_cast<uint64_t>(*i);
  }
  if (auto* p = std::get_if<const void*>(&AValue))
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(*p));
  return std::nullopt;
}

std::string FormatDecimal(const TFormatArg::Value& AValue, const TDirective& d,
                          std::string_view AFormat) {
  if (auto* u = std::get_if<uint64_t>(&AValue)) {
    std::string s = Digits(*u, 10);
    ZeroPad(s, d.fPrecision);
    return s;
  }
  auto* i = std::get_if<int64_t>(&AValue);
  if (!i) Invalid(AFormat);
  bool negative = *i < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN valid: its magnitude 9223372036854775808 fits
  // in uint64, but negating it as int64 would overflow.
  uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
  std::string s = Digits(magnitude, 10);
  ZeroPad(s, d.fPrecision);
  // The zeros go after the sign: -5 with "%.3d" gives "-005".
  return negative ? "-" + s : s;
}

std::string FormatFloat(const TFormatArg::Value& AValue, const TDirective& d,
                        std::string_view AFormat) {
  double v;
  if (auto* f = std::get_if<double>(&AValue))
    v = *f;
  else if (auto* i = std::get_if<int64_t>(&AValue))
    v = static_cast<double>(*i);
  else if (auto* u = std::get_if<uint64_t>(&AValue))
    v = static_cast<double>(*u);
  else
    Invalid(AFormat);
  // Without a precision, 2 decimals are used, and the precision is capped at 18; "%f" of 3.14159
  // gives "3.14".
  int precision = d.fPrecision < 0 ? 2 : (d.fPrecision > 18 ? 18 : d.fPrecision);
  // The largest double in fixed notation has 309 integer digits; with a sign, a point and 18
  // decimals that is 329 characters, which fits.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, precision);
  if (res.ec != std::errc()) Invalid(AFormat);
  return std::string(buf, res.ptr);
}

std::string FormatOne(const TFormatArg::Value& AValue, const TDirective& d,
                      std::string_view AFormat) {
  switch (d.fType) {
    case 'd':
      return FormatDecimal(AValue, d, AFormat);
    case 'u':
    case 'x': {
      auto u = UnsignedOf(AValue);
      if (!u) Invalid(AFormat);
      std::string s = Digits(*u, d.fType == 'x' ? 16 : 10);
      ZeroPad(s, d.fPrecision);
      return s;
    }
    case 'p': {
      auto u = UnsignedOf(AValue);
      // %p takes only integers and pointers.
      if (!u || std::holds_alternative<double>(AValue)) Invalid(AFormat);
      std::string s = Digits(*u, 16);
      // Always padded to twice the pointer size, and the directive's precision is ignored: on a
      // 64-bit build, 255 prints as "00000000000000FF".
      ZeroPad(s, static_cast<int>(sizeof(void*) * 2));
      return s;
    }
    case 'f':
      return FormatFloat(AValue, d, AFormat);
    case 's': {
      auto* s = std::get_if<std::string>(&AValue);
      if (!s) Invalid(AFormat);
      // For strings, precision is a maximum length: "%.3s" of "abcdef" gives "abc".
      if (d.fPrecision >= 0 && s->size() > static_cast<size_t>(d.fPrecision))
        return s->substr(0, static_cast<size_t>(d.fPrecision));
      return *s;
    }
    default:
      // Any other letter, such as "%c", throws.
      Invalid(AFormat);
  }
}

void AppendPadded(std::string& AOut, const std::string& AText, const TDirective& d) {
  // Width is a minimum and longer text is never cut; "%5d" of 42 gives "   42", and "%-5d" puts
  // the blanks after the number.
  size_t pad = (d.fWidth > 0 && AText.size() < static_cast<size_t>(d.fWidth))
                   ? static_cast<size_t>(d.fWidth) - AText.size()
                   : 0;
  if (!d.fLeft) AOut.append(pad, ' ');
  AOut += AText;
  if (d.fLeft) AOut.append(pad, ' ');
}

}  // namespace

std::string Format(std::string_view AFormat, const TFormatData& AData) {
  std::string out;
  // A rough guess of 16 output characters per argument.
  out.reserve(AFormat.size() + 16 * AData.size());
  size_t next = 0;
  size_t pos = 0;
  while (pos < AFormat.size()) {
    size_t percent = AFormat.find('%', pos);
    if (percent == std::string_view::npos) {
      out.append(AFormat.substr(pos));
      break;
    }
    out.append(AFormat.substr(pos, percent - pos));
    pos = percent + 1;
    // "%%" emits one '%' and uses no argument.
    if (pos < AFormat.size() && AFormat[pos] == '%') {
      out += '%';
      ++pos;
      continue;
    }
    TDirective d = ParseDirective(AFormat, pos);
    // With the arguments used up, a known type letter raises the "no argument" message and an
    // unknown one raises the invalid-format message. Arguments left over after the last directive
    // are ignored.
    if (next >= AData.size()) {
      if (d.fType == 'd' || d.fType == 'u' || d.fType == 'x' || d.fType == 'p' ||
          d.fType == 'f' || d.fType == 's')
        NoArgument(AFormat);
      Invalid(AFormat);
    }
    AppendPadded(out, FormatOne(AData[next++].Get(), d, AFormat), d);
  }
  return out;
}

}  // namespace ostrel
