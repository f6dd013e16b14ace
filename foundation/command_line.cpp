/*
 * Keeps the process's program name and parameters in one mutex-guarded record and answers switch
 * queries against it. The record is filled from /proc/self/cmdline on first use, and
 * SetCommandLine replaces it whole. Every accessor takes the same lock before it reads the record.
 * Switch names compare ASCII letters without case, and SwitchNumber builds on FindSwitchValue to
 * check a number against a range.
 */
#include "foundation/command_line.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/format.h"

namespace ostrel {
namespace {

struct TCommandLine {
  std::string fProgram;
  std::vector<std::string> fParams;
};

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

// Before SetCommandLine the process's own command line is read from /proc, so that
// code running in tests or before main still sees the real parameters.
TCommandLine FromProc() {
  TCommandLine line;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  bool first = true;
  while (pos < all.size()) {
    // Each argument ends in a NUL, and the final NUL moves pos to the end, so no empty trailing
    // argument is added. An unreadable file gives an empty program and no parameters.
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    std::string arg = all.substr(pos, end - pos);
    if (first)
      line.fProgram = std::move(arg);
    else
      line.fParams.push_back(std::move(arg));
    first = false;
    pos = end + 1;
  }
  return line;
}

TCommandLine& Line() {
  // Initialised on the first call; every caller reaches it under Lock().
  static TCommandLine line = FromProc();
  return line;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsSwitch(const std::string& AParam) {
  return !AParam.empty() && (AParam[0] == '-' || AParam[0] == '/');
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  TCommandLine line;
  // The record is built outside the lock and moved in under it. Null argv entries become empty
  // strings, and a null argv leaves no parameters.
  if (argc > 0 && argv && argv[0]) line.fProgram = argv[0];
  for (int i = 1; i < argc && argv; ++i) line.fParams.emplace_back(argv[i] ? argv[i] : "");
  std::lock_guard<std::mutex> guard(Lock());
  Line() = std::move(line);
}

int ParamCount() {
  std::lock_guard<std::mutex> guard(Lock());
  return static_cast<int>(Line().fParams.size());
}

std::string ParamStr(int index) {
  std::lock_guard<std::mutex> guard(Lock());
  const TCommandLine& line = Line();
  if (index == 0) return line.fProgram;
  // Index 1..ParamCount maps to fParams[index - 1]; any other index gives an empty text.
  if (index < 0 || index > static_cast<int>(line.fParams.size())) return "";
  return line.fParams[static_cast<size_t>(index) - 1];
}

const std::vector<std::string>& Params() {
  std::lock_guard<std::mutex> guard(Lock());
  return Line().fParams;
}

bool FindSwitch(const std::string& AName, bool ACaseSensitive) {
  std::lock_guard<std::mutex> guard(Lock());
  for (const std::string& param : Line().fParams) {
    if (!IsSwitch(param)) continue;
    std::string_view rest = std::string_view(param).substr(1);
    // The whole rest must match: for AName "v", "-V" and "/v" match but "-verbose" does not.
    if (ACaseSensitive ? rest == AName : SameText(rest, AName)) return true;
  }
  return false;
}

std::optional<std::string> FindSwitchValue(const std::string& AName) {
  std::lock_guard<std::mutex> guard(Lock());
  for (const std::string& param : Line().fParams) {
    // This is a prefix match on the AName characters after the lead char, and the first match
    // wins. For "p", "-p:5" and "-p5" both give "5", "-p::5" gives ":5", and a bare "-p" gives an
    // empty value rather than an empty optional.
    if (!IsSwitch(param) || param.size() < AName.size() + 1) continue;
    if (!SameText(std::string_view(param).substr(1, AName.size()), AName)) continue;
    std::string value = param.substr(AName.size() + 1);
    if (!value.empty() && value[0] == ':') value.erase(0, 1);
    return value;
  }
  return std::nullopt;
}

std::string BadSwitchValueText(const std::string& AName, const std::string& AValue,
                               const std::string& AAllowed, const std::string& AUsed) {
  return Format("Неверное значение ключа -%s: %s (допустимо %s), принято %s",
                {AName, AValue.empty() ? std::string("пусто") : AValue, AAllowed, AUsed});
}

TSwitchNumber SwitchNumber(const std::string& AName, int64_t AMin, int64_t AMax,
                           int64_t ADefault, const std::string& AUsed) {
  TSwitchNumber result{ADefault, {}};
  const auto value = FindSwitchValue(AName);
  if (!value) return result;
  const char* first = value->data();
  const char* last = first + value->size();
  // std::from_chars rejects a leading "+", so it is skipped here: "+12" gives 12, while "+" alone
  // leaves an empty range and fails.
  if (first != last && *first == '+') ++first;
  int64_t number = 0;
  const auto [end, ec] = std::from_chars(first, last, number);
  // An empty text, trailing characters, an overflow or a number outside AMin..AMax all fall
  // through to the warning, and ADefault is kept.
  if (first != last && ec == std::errc() && end == last && number >= AMin && number <= AMax) {
    result.fValue = number;
    return result;
  }
  result.fWarning = BadSwitchValueText(AName, *value, Format("%d..%d", {AMin, AMax}),
                                       AUsed.empty() ? std::to_string(ADefault) : AUsed);
  return result;
}

}  // namespace ostrel
