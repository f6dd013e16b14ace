// The process's command line and the switch rules shared by every module: a switch
// begins with "-" or "/"; its name compares without regard to case; a switch with a
// value takes what follows the name, after one optional ":".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// Stores argv once at program start (tests may call it again to change it).
void SetCommandLine(int argc, const char* const* argv);

int ParamCount();                  // parameters after the program name
std::string ParamStr(int index);   // 0 = program path as started; empty when absent
const std::vector<std::string>& Params();  // parameters 1..ParamCount

// Presence switch: some parameter after its lead char equals AName (case ignored,
// or exactly when ACaseSensitive).
bool FindSwitch(const std::string& AName, bool ACaseSensitive = false);

// Switch with value: the first parameter whose rest begins with AName; the value
// follows after one optional ":". Empty optional when absent.
std::optional<std::string> FindSwitchValue(const std::string& AName);

// The operator's warning of a switch value that cannot be used: the key, the value,
// what it may be and what is used instead.
std::string BadSwitchValueText(const std::string& AName, const std::string& AValue,
                               const std::string& AAllowed, const std::string& AUsed);

// A whole-number switch value ("+" allowed) in AMin..AMax. fValue is ADefault when the
// switch is absent or its value cannot be used; in the latter case fWarning says so
// (AUsed describes the default in it; the number itself when empty).
struct TSwitchNumber {
  int64_t fValue = 0;
  std::string fWarning;
};
TSwitchNumber SwitchNumber(const std::string& AName, int64_t AMin, int64_t AMax,
                           int64_t ADefault, const std::string& AUsed = {});

}  // namespace ostrel
