// Builder of the indented name=value listings that the program writes to its logs and
// console (configuration, script-start parameters). It only builds the lines.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace ostrel {

class TParamStrList {
 public:
  explicit TParamStrList(std::string ABoolStrTrue = "1", std::string ABoolStrFalse = "0");

  // Indentation of the lines added from now on: that many blanks.
  void SetOffset(int AOffset);

  // "<tab><level prefix>[AName]"; the level prefix is "| " repeated ALevel times.
  void AddGroup(const std::string& AName, uint8_t ALevel = 0);

  // "<tab><level prefix><AMark> <AName>=<value>".
  void AddParam(const std::string& AName, const std::string& AValue, char AMark,
                uint8_t ALevel);
  void AddParam(const std::string& AName, const char* AValue, char AMark, uint8_t ALevel) {
    AddParam(AName, std::string(AValue ? AValue : ""), AMark, ALevel);
  }
  void AddParam(const std::string& AName, bool AValue, char AMark, uint8_t ALevel) {
    AddParam(AName, AValue ? fBoolStrTrue : fBoolStrFalse, AMark, ALevel);
  }
  template <std::integral T>
    requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  void AddParam(const std::string& AName, T AValue, char AMark, uint8_t ALevel) {
    AddParam(AName, std::to_string(AValue), AMark, ALevel);
  }

  // The same with the mark "-".
  template <class V>
  void AddParam(const std::string& AName, const V& AValue, uint8_t ALevel = 0) {
    AddParam(AName, AValue, '-', ALevel);
  }

  const std::vector<std::string>& Strings() const { return fList; }
  // Every line followed by ALineBreak.
  std::string Text(const std::string& ALineBreak = "\r\n") const;
  // The lines joined by ALineBreak, with none after the last.
  std::string Joined(const std::string& ALineBreak = "\r\n") const;
  // The value of the first line whose part before "=" is AName ("" when none).
  std::string Value(const std::string& AName) const;

 private:
  std::string Prefix(uint8_t ALevel) const;

  std::string fTab;
  std::vector<std::string> fList;
  std::string fBoolStrTrue;
  std::string fBoolStrFalse;
};

}  // namespace ostrel
