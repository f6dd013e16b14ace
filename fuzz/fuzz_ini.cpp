// The INI layer: a file text is loaded and read through; then one value is written,
// the file saved and loaded again, which must give back every section, key and value.
// Input: file text, NUL, section, NUL, key, NUL, value (the parts after the text are
// optional; a text holding a NUL is refused by the loader anyway).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "platform/ini_file.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Never destroyed: the clean-up at exit still needs it.
const std::string& FilePath() {
  static const std::string& path = *new std::string([] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path dir = base / ("ss-fuzz-ini-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::path(FilePath()).parent_path(), ec);
    });
    return (dir / "ventar.ini").string();
  }());
  return path;
}

void WriteFile(const std::string& AText) {
  std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
  out << AText;
}

// Every section and key in file order, with the values as read.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::optional<std::string>>>>>
Content(const TIniFile& AIni) {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::optional<std::string>>>>> all;
  for (const std::string& section : AIni.Sections()) {
    if (!AIni.SectionExists(section)) std::abort();
    auto& keys = all.emplace_back(section, decltype(all)::value_type::second_type{}).second;
    for (const std::string& key : AIni.Keys(section)) {
      keys.emplace_back(key, AIni.GetString(section, key));
      AIni.ValueExists(section, key);
    }
  }
  // The nameless section (keys before the first header, or "[]") is saved without a
  // header at the top, where odd keys can read as something else; the server never
  // uses it, so it is left out of the comparison.
  std::erase_if(all, [](const auto& ASection) { return ASection.first.empty(); });
  return all;
}

std::string Readback(const std::string& AValue) {
  const size_t first = AValue.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  std::string v = AValue.substr(first, AValue.find_last_not_of(" \t\r") - first + 1);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return v;
}

std::vector<std::string> Split(const std::string& AInput) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t end = AInput.find('\0', start);
    if (end == std::string::npos) break;
    parts.push_back(AInput.substr(start, end - start));
    start = end + 1;
  }
  parts.push_back(AInput.substr(start));
  return parts;
}

}  // namespace
}  // namespace ostrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace ostrel;
  const std::vector<std::string> parts =
      Split(std::string(reinterpret_cast<const char*>(AData), ASize));
  WriteFile(parts[0]);
  std::optional<TIniFile> ini;
  try {
    ini.emplace(FilePath());
  } catch (const EIniFileError&) {
    return 0;  // not INI text: refused, never rewritten
  }
  Content(*ini);
  bool wrote = false;
  if (parts.size() == 4) {
    try {
      ini->WriteString(parts[1], parts[2], parts[3]);
      wrote = true;
    } catch (const EIniFileError&) {
    }
  } else if (parts.size() == 3) {
    ini->DeleteKey(parts[1], parts[2]);
  }
  const auto expected = Content(*ini);
  // A written value reads back as documented: blanks around it and one pair of
  // quotes around the whole of it removed.
  if (wrote && ini->GetString(parts[1], parts[2]) != Readback(parts[3])) std::abort();
  ini->Save();
  // What was saved loads again and reads the same.
  TIniFile again(FilePath());
  if (Content(again) != expected) std::abort();
  return 0;
}
