// The script module VentarModule: its 26 functions with their doc strings, argument
// conversions and minimum counts. Each call finds the calling thread's run and calls
// the matching run operation; a failing call raises SystemError saying what failed and
// writes the same text as a warning to the run's log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script/py_lib.h"

namespace ostrel {

struct TVentarModuleMethod {
  std::string fMethodName;
  PyCFunction fHandler = nullptr;
  std::string fDocString;

  static TVentarModuleMethod Create(const std::string& AMethodName, PyCFunction AHandler,
                                    const std::string& ADocString) {
    return TVentarModuleMethod{AMethodName, AHandler, ADocString};
  }
};

// The 26 functions in registration order.
std::vector<TVentarModuleMethod> VentarModuleMethodTable();

// One argument after the handle, named as in the authors' guide.
struct TModuleArg {
  const char* fName;
  bool fInt;       // an integer; else a text
  bool fOptional;  // may be left out (trailing)
};
// What a function takes: the least number of arguments with which a call can
// succeed (the handle included) and the arguments after the handle, in order.
struct TModuleSignature {
  const char* fName;
  size_t fMin;
  std::vector<TModuleArg> fArgs;
};
// The signatures, in the order of VentarModuleMethodTable.
const std::vector<TModuleSignature>& VentarModuleSignatures();

// Reads a 32-bit signed integer the way the module does: leading blanks, optional
// sign, decimal digits or hex after "$", "0x", "0X", "x" or "X"; nothing after.
bool ModuleStrToInt(const std::string& AText, int32_t& AValue);
enum class TModuleInt { kOk, kNotInteger, kOutOfRange };
// The same, telling a text that is no integer from one outside the 32-bit range.
TModuleInt ModuleReadInt(const std::string& AText, int32_t& AValue);

}  // namespace ostrel
