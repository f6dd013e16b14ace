// The script module VentarModule: its 26 functions with their doc strings, argument
// conversions and minimum counts. Each call finds the calling thread's run and calls
// the matching run operation; a failing call returns null with no Python error set.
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

// Reads a 32-bit signed integer the way the module does: leading blanks, optional
// sign, decimal digits or hex after "$", "0x", "0X", "x" or "X"; nothing after.
bool ModuleStrToInt(const std::string& AText, int32_t& AValue);

}  // namespace ostrel
