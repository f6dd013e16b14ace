#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <string_view>

// SimpleIni as shipped by Debian is header-only for char data: no wide-character
// conversion, implementation compiled here.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "foundation/utf8.h"

namespace ostrel {

namespace {

// CSimpleIniA compares section and key names without regard to (ASCII) case.
using TSimpleIni = CSimpleIniA;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

[[noreturn]] void Fail(const std::string& APath, const std::string& AWhat) {
  throw EIniFileError("Файл INI '" + APath + "': " + AWhat);
}

std::string ErrnoText(int AErr) { return std::strerror(AErr); }

std::string_view TrimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

enum class TLineKind { Blank, Comment, Section, Key, Bad };

TLineKind KindOf(std::string_view ALine) {
  const auto line = TrimBlanks(ALine);
  if (line.empty()) return TLineKind::Blank;
  if (line[0] == ';' || line[0] == '#') return TLineKind::Comment;
  if (line[0] == '[') {
    return line.find(']') != std::string_view::npos ? TLineKind::Section : TLineKind::Bad;
  }
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || TrimBlanks(line.substr(0, eq)).empty()) {
    return TLineKind::Bad;
  }
  return TLineKind::Key;
}

// SimpleIni ends a line at a lone CR as well: judge every piece as it will read it,
// so that no piece it would skip (and lose on save) passes.
TLineKind KindOfLine(std::string_view ALine) {
  TLineKind kind = TLineKind::Blank;
  for (size_t start = 0;;) {
    const size_t end = ALine.find('\r', start);
    const TLineKind piece = KindOf(ALine.substr(start, end == std::string_view::npos ? end : end - start));
    if (piece == TLineKind::Bad) return piece;
    if (piece != TLineKind::Blank && kind != TLineKind::Section && kind != TLineKind::Key) kind = piece;
    if (end == std::string_view::npos) return kind;
    start = end + 1;
  }
}

std::vector<std::string_view> SplitLines(std::string_view AText) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < AText.size()) {
    auto end = AText.find('\n', start);
    if (end == std::string_view::npos) end = AText.size();
    lines.push_back(AText.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Reads the whole file; false when it does not exist.
bool ReadWholeFile(const std::string& APath, std::string& AText) {
  const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    Fail(APath, "не удается прочитать: " + ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    Fail(APath, "не удается прочитать: " + ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    Fail(APath, S_ISDIR(st.st_mode) ? "это каталог, а не файл" : "это не обычный файл");
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      Fail(APath, "не удается прочитать: " + ErrnoText(err));
    }
    if (n == 0) break;
    AText.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

void CheckName(const std::string& APath, const std::string& AName, std::string_view AForbidden) {
  if (AName.find_first_of(AForbidden) != std::string::npos) {
    Fail(APath, "имя '" + AName + "' не может быть сохранено");
  }
}

}  // namespace

struct TIniFile::TData {
  TSimpleIni ini;
  bool bom = false;
  // Text SimpleIni would not carry through a save: the whole file when it has no
  // section or key, else the comments and blank lines after the last entry.
  std::string head;
  std::string tail;

  TData() : ini(/*IsUtf8*/ true, /*MultiKey*/ true, /*MultiLine*/ false) {
    ini.SetSpaces(false);
    ini.SetQuotes(false);
    ini.SetAllowKeyOnly(false);
  }

  std::string StoredKey(const std::string& ASection, const std::string& AKey) const {
    TSimpleIni::TNamesDepend names;
    ini.GetAllKeys(ASection.c_str(), names);
    const SI_NoCase<char> less;
    for (const auto& e : names) {
      if (!less(e.pItem, AKey.c_str()) && !less(AKey.c_str(), e.pItem)) return e.pItem;
    }
    return AKey;
  }

  template <class TNames>
  static std::vector<std::string> InLoadOrder(TNames& ANames) {
    ANames.sort(typename TSimpleIni::Entry::LoadOrder());
    std::vector<std::string> result;
    for (const auto& e : ANames) result.emplace_back(e.pItem);
    return result;
  }
};

TIniFile::TIniFile(const std::string& APath) : fPath(APath), fData(std::make_unique<TData>()) {
  std::string text;
  if (!ReadWholeFile(fPath, text)) return;
  std::string_view body = text;
  if (body.starts_with(kBom)) {
    fData->bom = true;
    body.remove_prefix(kBom.size());
  }
  if (body.find('\0') != std::string_view::npos) Fail(fPath, "содержит двоичные данные, а не текст");
  if (!IsValidUtf8(body)) Fail(fPath, "не является текстом UTF-8");

  const auto lines = SplitLines(body);
  size_t lastEntry = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto kind = KindOfLine(lines[i]);
    if (kind == TLineKind::Bad) {
      Fail(fPath, "строка " + std::to_string(i + 1) +
                      " не является ни разделом, ни ключом, ни комментарием: '" +
                      std::string(TrimBlanks(lines[i])) + "'");
    }
    if (kind == TLineKind::Section || kind == TLineKind::Key) lastEntry = i;
  }
  if (lastEntry == lines.size()) {
    fData->head = std::string(body);
    return;
  }
  size_t firstTail = lastEntry + 1;
  while (firstTail < lines.size() && KindOfLine(lines[firstTail]) == TLineKind::Blank) ++firstTail;
  for (size_t i = firstTail; i < lines.size(); ++i) {
    fData->tail.append(lines[i]).push_back('\n');
  }
  // SimpleIni takes off one leading BOM itself: give it that one, not a second.
  if (fData->ini.LoadData(text.data(), text.size()) < 0) Fail(fPath, "не удается разобрать");
}

TIniFile::~TIniFile() = default;

bool TIniFile::SectionExists(const std::string& ASection) const {
  return fData->ini.GetSection(std::string(TrimBlanks(ASection)).c_str()) != nullptr;
}

bool TIniFile::ValueExists(const std::string& ASection, const std::string& AKey) const {
  return GetString(ASection, AKey).has_value();
}

std::optional<std::string> TIniFile::GetString(const std::string& ASection,
                                               const std::string& AKey) const {
  const char* v = fData->ini.GetValue(std::string(TrimBlanks(ASection)).c_str(),
                                      std::string(TrimBlanks(AKey)).c_str(), nullptr);
  if (!v) return std::nullopt;
  auto value = TrimBlanks(v);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

std::string TIniFile::GetString(const std::string& ASection, const std::string& AKey,
                                const std::string& ADefault) const {
  return GetString(ASection, AKey).value_or(ADefault);
}

void TIniFile::WriteString(const std::string& ASection, const std::string& AKey,
                           const std::string& AValue) {
  const std::string section(TrimBlanks(ASection));
  const std::string key(TrimBlanks(AKey));
  // A NUL would cut the name short, so that another entry is written.
  using namespace std::string_view_literals;
  CheckName(fPath, section, "\r\n[]\0"sv);
  CheckName(fPath, key, "\r\n=\0"sv);
  if (key.empty() || key[0] == ';' || key[0] == '#' || key[0] == '[') {
    Fail(fPath, "ключ '" + key + "' не может быть сохранен");
  }
  if (AValue.find_first_of("\r\n\0"sv) != std::string::npos) {
    Fail(fPath, "значение '" + key + "' содержит перевод строки или NUL");
  }
  // The loader refuses a file that is not UTF-8: never save one.
  if (!IsValidUtf8(section) || !IsValidUtf8(key) || !IsValidUtf8(AValue)) {
    Fail(fPath, "значение '" + key + "' не является текстом UTF-8");
  }
  // Replacing drops the old entry; keep the spelling the file already uses.
  const std::string stored = fData->StoredKey(section, key);
  if (fData->ini.SetValue(section.c_str(), stored.c_str(), AValue.c_str(), nullptr,
                          /*ForceReplace*/ true) < 0) {
    Fail(fPath, "недостаточно памяти");
  }
  fModified = true;
}

void TIniFile::DeleteKey(const std::string& ASection, const std::string& AKey) {
  if (fData->ini.Delete(std::string(TrimBlanks(ASection)).c_str(),
                        std::string(TrimBlanks(AKey)).c_str(), /*RemoveEmpty*/ false)) {
    fModified = true;
  }
}

std::vector<std::string> TIniFile::Sections() const {
  TSimpleIni::TNamesDepend names;
  fData->ini.GetAllSections(names);
  return TData::InLoadOrder(names);
}

std::vector<std::string> TIniFile::Keys(const std::string& ASection) const {
  TSimpleIni::TNamesDepend names;
  fData->ini.GetAllKeys(std::string(TrimBlanks(ASection)).c_str(), names);
  return TData::InLoadOrder(names);
}

namespace {

// Writes AText to a temporary file beside APath and renames it over APath.
void ReplaceFile(const std::string& APath, const std::string& AText) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = APath;
  if (fs::is_symlink(target, ec)) {
    const auto resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string tmpl = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) Fail(APath, "не удается записать: " + ErrnoText(errno));

  auto abandon = [&](int AErr) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    Fail(APath, "не удается записать: " + ErrnoText(AErr));
  };
  struct stat st {};
  // A new file is for the server's user and group alone; an existing one keeps the
  // mode its administrator gave it.
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0640;
  if (::fchmod(fd, mode) != 0) abandon(errno);
  size_t done = 0;
  while (done < AText.size()) {
    const ssize_t n = ::write(fd, AText.data() + done, AText.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) abandon(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    Fail(APath, "не удается записать: " + ErrnoText(err));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    Fail(APath, "не удается заменить: " + ErrnoText(err));
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
}

}  // namespace

void TIniFile::Save() {
  std::string entries;
  if (fData->ini.Save(entries, false) < 0) Fail(fPath, "не удается сформировать текст");
  std::string text;
  // A first key that starts with U+FEFF would lose it to the loader as a BOM.
  if (fData->bom || (fData->head.empty() && entries.starts_with(kBom))) text.append(kBom);
  text.append(fData->head);
  if (!fData->head.empty() && !fData->head.ends_with('\n')) text.push_back('\n');
  if (!fData->head.empty() && !entries.empty()) text.push_back('\n');
  // SimpleIni puts two blank lines between sections; one is the usual layout.
  for (size_t pos; (pos = entries.find("\n\n\n")) != std::string::npos;) {
    entries.erase(pos, 1);
  }
  text.append(entries);
  if (!fData->tail.empty()) {
    if (!entries.empty()) text.push_back('\n');
    text.append(fData->tail);
  }
  ReplaceFile(fPath, text);
  fModified = false;
}

}  // namespace ostrel
