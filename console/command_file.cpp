#include "console/command_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "console/console_text.h"
#include "platform/safe_files.h"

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

TCommandFileCoding CommandFileCoding(std::string_view& AData) {
  if (StartsWith(AData, "\xEF\xBB\xBF")) {
    AData.remove_prefix(3);
  } else if (StartsWith(AData, "\xFF\xFE")) {
    AData.remove_prefix(2);
    return TCommandFileCoding::kUtf16Le;
  } else if (StartsWith(AData, "\xFE\xFF")) {
    AData.remove_prefix(2);
    return TCommandFileCoding::kUtf16Be;
  }
  return TCommandFileCoding::kUtf8;
}

std::vector<std::string> CommandFileLines(std::string_view AData, TCommandFileCoding ACoding,
                                          size_t AMaxBytes, bool AWhole, size_t* AUsed) {
  const bool utf8 = ACoding == TCommandFileCoding::kUtf8;
  const bool big = ACoding == TCommandFileCoding::kUtf16Be;
  const size_t lineEnd = utf8 ? 1 : 2;
  std::vector<std::string> lines;
  size_t used = 0;
  while (used < AData.size()) {
    const std::string_view rest = AData.substr(used);
    const std::string_view raw = utf8 ? Utf8FirstLine(rest) : Utf16FirstLine(rest, big);
    const bool ended = raw.size() + lineEnd <= rest.size();
    // A line still being written waits for its end.
    if (!ended && !AWhole) break;
    std::string text = utf8 ? CleanText(raw) : Utf16ToText(raw, big);
    if (!text.empty()) lines.push_back(CutText(std::move(text), AMaxBytes));
    used += std::min(rest.size(), raw.size() + lineEnd);
  }
  if (AUsed) *AUsed = used;
  return lines;
}

std::vector<std::string> CommandFileLines(std::string_view AData, size_t AMaxBytes) {
  const TCommandFileCoding coding = CommandFileCoding(AData);
  return CommandFileLines(AData, coding, AMaxBytes, true, nullptr);
}

TCommandFile::TCommandFile(std::string APath, std::string ALink)
    : fPath(std::move(APath)), fLink(std::move(ALink)) {}

bool TCommandFile::Prepare(const std::string& APath, std::string* AProblem) {
  std::string problem;
  if (!AProblem) AProblem = &problem;
  if (APath.empty()) return false;
  // Whoever can change the folder could put a link or a file of theirs in its place.
  const std::string folder = fs::path(APath).parent_path().string();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  *AProblem = PrepareConfiguredFolder(folder, kSharedFolderMode);
  if (!AProblem->empty()) return false;
  const int fd = OpenFileForWrite(AT_FDCWD, APath, TOpenWrite::kNewOrExisting, 0,
                                  kPrivateFileMode, AProblem);
  if (fd < 0) return false;
  const bool ok = ftruncate(fd, 0) == 0 && fchmod(fd, kPrivateFileMode) == 0;
  close(fd);
  return ok;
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
  if (!fLink.empty()) fs::create_symlink(fPath, fLink, ec);
  if (!fs::exists(fPath, ec)) return false;
  RememberEmpty();
  return fHaveSeen;
}

bool TCommandFile::CreateKept() {
  // The first file is new; later, appending creates a missing file and keeps what a
  // writer may have put in meanwhile. Never through a link.
  std::string problem;
  const int fd = OpenFileForWrite(AT_FDCWD, fPath,
                                  fCreated ? TOpenWrite::kNewOrExisting : TOpenWrite::kNew,
                                  O_APPEND, kPrivateFileMode, &problem);
  if (fd < 0) return false;
  fCreated = true;
  // Whoever can write the file can run commands: keep it to the owner.
  fchmod(fd, kPrivateFileMode);
  close(fd);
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
  // A last line of the replaced file that never got its end is taken as it is.
  for (std::string& line : CommandFileLines(fAsideRest, fAsideCoding, kMaxLine, true, nullptr))
    fLines.push_back(std::move(line));
  fAsideRest.clear();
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
  const int fd = OpenRegularAt(AT_FDCWD, AsidePath(), O_RDONLY);
  if (fd < 0) return;
  std::string data(std::min<uintmax_t>(size - fAsideRead, kMaxTaken), '\0');
  const ssize_t got = pread(fd, data.data(), data.size(), static_cast<off_t>(fAsideRead));
  close(fd);
  data.resize(got > 0 ? static_cast<size_t>(got) : 0);
  std::string_view chunk = data;
  // The byte-order mark opens the file; what is appended later keeps its encoding.
  if (fAsideRead == 0) fAsideCoding = CommandFileCoding(chunk);
  fAsideRead += data.size();
  fAsideRest.append(chunk);
  size_t used = 0;
  // A line longer than anything taken is cut rather than kept without end.
  const bool whole = fAsideRest.size() >= kMaxTaken;
  for (std::string& line : CommandFileLines(fAsideRest, fAsideCoding, kMaxLine, whole, &used))
    fLines.push_back(std::move(line));
  fAsideRest.erase(0, used);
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
  if (fLink.empty() || fs::is_directory(fs::symlink_status(fLink, ec))) return;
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
