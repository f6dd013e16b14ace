/*
 * Gives EReturnException its clamped exit code and finds a printable class name for any exception.
 */
#include "foundation/exceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace ostrel {

EReturnException::EReturnException(std::string message, int code)
    : Exception(std::move(message)) {
  // Negated as long so INT_MIN cannot overflow; -300 gives 255 and -5 gives 5.
  long v = code < 0 ? -static_cast<long>(code) : code;
  fCode = v > 255 ? 255 : static_cast<int>(v);
}

std::string ClassNameOf(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace ostrel
