#include "console/command_file.h"

#include <fstream>
#include <system_error>

#include "console/console_text.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// Bytes read from the file at most: a full line of UTF-16 and a little more.
constexpr size_t kReadLimit = 4 * TCommandFile::kMaxLine + 16;

std::string_view Utf8FirstLine(std::string_view AData) {
  return AData.substr(0, AData.find_first_of("\r\n"));
}

std::string_view Utf16FirstLine(std::string_view AData, bool ABigEndian) {
  for (size_t pos = 0; pos + 1 < AData.size(); pos += 2) {
    const char lo = ABigEndian ? AData[pos + 1] : AData[pos];
    const char hi = ABigEndian ? AData[pos] : AData[pos + 1];
    if (hi == 0 && (lo == '\r' || lo == '\n')) return AData.substr(0, pos);
  }
  return AData;
}

// Cuts a UTF-8 text to at most AMaxBytes without splitting a character.
std::string CutText(std::string AText, size_t AMaxBytes) {
  if (AText.size() <= AMaxBytes) return AText;
  size_t end = AMaxBytes;
  while (end > 0 && (static_cast<unsigned char>(AText[end]) & 0xC0) == 0x80) --end;
  AText.resize(end);
  return AText;
}

bool StartsWith(std::string_view AData, std::string_view APrefix) {
  return AData.substr(0, APrefix.size()) == APrefix;
}

}  // namespace

std::string CommandFileLine(std::string_view AData, size_t AMaxBytes) {
  std::string text;
  if (StartsWith(AData, "\xEF\xBB\xBF")) {
    text = CleanText(Utf8FirstLine(AData.substr(3)));
  } else if (StartsWith(AData, "\xFF\xFE")) {
    text = Utf16ToText(Utf16FirstLine(AData.substr(2), false), false);
  } else if (StartsWith(AData, "\xFE\xFF")) {
    text = Utf16ToText(Utf16FirstLine(AData.substr(2), true), true);
  } else {
    text = CleanText(Utf8FirstLine(AData));
  }
  return CutText(std::move(text), AMaxBytes);
}

TCommandFile::TCommandFile(std::string APath, std::string ALink)
    : fPath(std::move(APath)), fLink(std::move(ALink)) {}

bool TCommandFile::Prepare(const std::string& APath) {
  if (APath.empty()) return false;
  { std::ofstream create(APath, std::ios::binary | std::ios::trunc); }
  std::error_code ec;
  return fs::is_regular_file(APath, ec);
}

TCommandFile::TState TCommandFile::Look() {
  std::error_code ec;
  const auto time = fs::last_write_time(fPath, ec);
  if (ec) return cfMissing;
  // File times are as coarse as the kernel's clock tick: a write right after the
  // emptying may keep the time, so the size counts as well.
  const auto size = fs::file_size(fPath, ec);
  const bool same = fHaveSeen && time == fSeen && (ec || size == fSeenSize);
  return same ? cfUnchanged : cfChanged;
}

bool TCommandFile::Recreate() {
  fHaveSeen = false;
  RemoveLink();
  {
    std::ofstream create(fPath, std::ios::binary | std::ios::trunc);
    if (!create) return false;
  }
  std::error_code ec;
  // Whoever can write the file can run commands: keep it to the owner.
  fs::permissions(fPath, fs::perms::owner_read | fs::perms::owner_write, ec);
  fs::create_symlink(fPath, fLink, ec);
  if (!fs::exists(fPath, ec)) return false;
  RememberEmpty();
  return fHaveSeen;
}

std::string TCommandFile::Take() {
  std::string line;
  std::error_code ec;
  const auto size = fs::file_size(fPath, ec);
  if (ec) {
    Remember();
    return line;
  }
  if (size > 0) {
    std::ifstream in(fPath, std::ios::binary);
    std::string data(std::min<uintmax_t>(size, kReadLimit), '\0');
    if (in.read(data.data(), static_cast<std::streamsize>(data.size())) || in.gcount() > 0) {
      data.resize(static_cast<size_t>(in.gcount()));
      line = CommandFileLine(data, kMaxLine);
    }
    in.close();
    fs::resize_file(fPath, 0, ec);
    if (ec) {  // left as it is: seen, so that it is not taken again
      Remember();
      return line;
    }
  }
  RememberEmpty();
  return line;
}

void TCommandFile::RemoveLink() {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(fLink, ec))) return;
  fs::remove(fLink, ec);
}

void TCommandFile::RememberEmpty() {
  Remember();
  // The size it was left at, not the one found now: a command written since the file
  // was found or made empty counts as new even within the same time tick.
  fSeenSize = 0;
}

void TCommandFile::Remember() {
  std::error_code ec;
  const auto time = fs::last_write_time(fPath, ec);
  fHaveSeen = !ec;
  if (ec) return;
  fSeen = time;
  fSeenSize = fs::file_size(fPath, ec);
  if (ec) fSeenSize = 0;
}

}  // namespace ostrel
