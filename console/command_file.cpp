#include "console/command_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "console/console_text.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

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

std::vector<std::string> CommandFileLines(std::string_view AData, size_t AMaxBytes) {
  enum { kUtf8, kLittle, kBig } kind = kUtf8;
  if (StartsWith(AData, "\xEF\xBB\xBF")) {
    AData.remove_prefix(3);
  } else if (StartsWith(AData, "\xFF\xFE")) {
    kind = kLittle;
    AData.remove_prefix(2);
  } else if (StartsWith(AData, "\xFE\xFF")) {
    kind = kBig;
    AData.remove_prefix(2);
  }
  std::vector<std::string> lines;
  while (!AData.empty()) {
    const std::string_view raw =
        kind == kUtf8 ? Utf8FirstLine(AData) : Utf16FirstLine(AData, kind == kBig);
    std::string text = kind == kUtf8 ? CleanText(raw) : Utf16ToText(raw, kind == kBig);
    if (!text.empty()) lines.push_back(CutText(std::move(text), AMaxBytes));
    AData.remove_prefix(std::min(AData.size(), raw.size() + (kind == kUtf8 ? 1 : 2)));
  }
  return lines;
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
  if (!fLines.empty()) return cfChanged;
  // The taken file is looked at no more than ten times a second: a reader that polls
  // fast must not pay for it at every look.
  const auto now = std::chrono::steady_clock::now();
  if (now - fAsideLook >= std::chrono::milliseconds(100)) {
    fAsideLook = now;
    if (AsideGrown()) return cfChanged;
  }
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
  if (!CreateKept()) return false;
  std::error_code ec;
  fs::create_symlink(fPath, fLink, ec);
  if (!fs::exists(fPath, ec)) return false;
  RememberEmpty();
  return fHaveSeen;
}

bool TCommandFile::CreateKept() {
  // Appending creates a missing file and keeps what a writer may have put in meanwhile.
  std::FILE* file = std::fopen(fPath.c_str(), "ab");
  if (!file) return false;
  std::fclose(file);
  std::error_code ec;
  // Whoever can write the file can run commands: keep it to the owner.
  fs::permissions(fPath, fs::perms::owner_read | fs::perms::owner_write, ec);
  return true;
}

std::string TCommandFile::Take() {
  if (fLines.empty()) TakeFile();
  if (fLines.empty()) return "";
  std::string line = std::move(fLines.front());
  fLines.pop_front();
  return line;
}

// Emptying the file in place loses what is written between the read and the emptying;
// a rename takes exactly what the file holds, and later writes go to the new file. A
// writer that opened the file just before the rename writes into the taken file: it is
// kept, and read on, until the next file is taken.
void TCommandFile::TakeFile() {
  ReadAside();
  std::error_code ec;
  const auto size = fs::file_size(fPath, ec);
  if (ec) {  // unusable (or gone): seen, so that it is not taken again
    Remember();
    return;
  }
  if (size == 0) {
    RememberEmpty();
    return;
  }
  // The rename replaces the file taken before, which is read to its end by now.
  fs::rename(fPath, AsidePath(), ec);
  if (ec) {
    Remember();
    return;
  }
  fAsideRead = 0;
  fAsideKept = true;
  CreateKept();
  RememberEmpty();
  ReadAside();
}

void TCommandFile::ReadAside() {
  if (!fAsideKept) return;
  std::error_code ec;
  const auto size = fs::file_size(AsidePath(), ec);
  if (ec || size <= fAsideRead) return;
  std::ifstream in(AsidePath(), std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(fAsideRead))) return;
  std::string data(std::min<uintmax_t>(size - fAsideRead, kMaxTaken), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  fAsideRead += data.size();
  for (std::string& line : CommandFileLines(data, kMaxLine)) fLines.push_back(std::move(line));
}

bool TCommandFile::AsideGrown() const {
  if (!fAsideKept) return false;
  std::error_code ec;
  const auto size = fs::file_size(AsidePath(), ec);
  return !ec && size > fAsideRead;
}

std::string TCommandFile::AsidePath() const { return fPath + ".taken"; }

TCommandFile::~TCommandFile() {
  if (!fAsideKept) return;
  std::error_code ec;
  fs::remove(AsidePath(), ec);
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
