/*
 * Builds TParamStrList by storing finished lines in fList. Each line is made at once from the
 * current fTab indent, one "| " per level, and the mark, name and value, so SetOffset changes only
 * the lines added after it. Text and Joined render the list, and Value searches it again.
 */
#include "foundation/param_list.h"

namespace ostrel {

TParamStrList::TParamStrList(std::string ABoolStrTrue, std::string ABoolStrFalse)
    : fBoolStrTrue(std::move(ABoolStrTrue)), fBoolStrFalse(std::move(ABoolStrFalse)) {}

void TParamStrList::SetOffset(int AOffset) {
  // An offset of zero or less gives no indent.
  fTab.assign(AOffset > 0 ? static_cast<size_t>(AOffset) : 0, ' ');
}

std::string TParamStrList::Prefix(uint8_t ALevel) const {
  std::string prefix = fTab;
  for (uint8_t i = 0; i < ALevel; ++i) prefix += "| ";
  return prefix;
}

void TParamStrList::AddGroup(const std::string& AName, uint8_t ALevel) {
  fList.push_back(Prefix(ALevel) + "[" + AName + "]");
}

void TParamStrList::AddParam(const std::string& AName, const std::string& AValue, char AMark,
                             uint8_t ALevel) {
  fList.push_back(Prefix(ALevel) + AMark + " " + AName + "=" + AValue);
}

std::string TParamStrList::Text(const std::string& ALineBreak) const {
  std::string text;
  for (const std::string& line : fList) text += line + ALineBreak;
  return text;
}

std::string TParamStrList::Joined(const std::string& ALineBreak) const {
  std::string text;
  for (size_t i = 0; i < fList.size(); ++i) text += (i == 0 ? "" : ALineBreak) + fList[i];
  return text;
}

std::string TParamStrList::Value(const std::string& AName) const {
  for (const std::string& line : fList) {
    size_t eq = line.find('=');
    // Only lines containing '=' count, and the whole text before the first '=' must equal AName,
    // indent and mark included: "- port=80" matches the name "- port".
    if (eq != std::string::npos && line.compare(0, eq, AName) == 0) return line.substr(eq + 1);
  }
  return "";
}

}  // namespace ostrel
