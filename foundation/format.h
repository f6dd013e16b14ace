// Printf-style formatting with the directives the program's texts use
// (%s %d %u %x %f %p %%, with width, "-" and precision; %x is upper-case hex,
// precision on integers means minimum digits). Arguments are type-erased so that
// log calls can carry an argument list ("Data") that may be empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ostrel {

class TFormatArg {
 public:
  using Value = std::variant<int64_t, uint64_t, double, std::string, const void*>;

  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T>)
  TFormatArg(T v) : fValue(static_cast<int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  TFormatArg(T v) : fValue(static_cast<uint64_t>(v)) {}
  TFormatArg(bool v) : fValue(static_cast<int64_t>(v)) {}
  TFormatArg(double v) : fValue(v) {}
  TFormatArg(const char* v) : fValue(std::string(v ? v : "")) {}
  TFormatArg(std::string v) : fValue(std::move(v)) {}
  TFormatArg(std::string_view v) : fValue(std::string(v)) {}
  TFormatArg(const void* v) : fValue(v) {}

  const Value& Get() const { return fValue; }

 private:
  Value fValue;
};

// The argument list of a formatted text ("Data").
using TFormatData = std::vector<TFormatArg>;

// Formats AFormat with AData. A directive without a matching argument, or with an
// argument of the wrong kind, raises EConvertError with the format in its message.
std::string Format(std::string_view AFormat, const TFormatData& AData);

}  // namespace ostrel
