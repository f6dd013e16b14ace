// The console's command file: the operator writes a command line into it (directly or
// through its link in the working folder); the reader polls its write time, takes the
// first line, empties the file, and re-creates file and link when they are deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel {

// The first line of a command file's contents as clean UTF-8 text: a byte-order mark
// selects UTF-8, UTF-16 LE or UTF-16 BE (UTF-8 without one); invalid bytes and
// control characters become "?"; the line is cut to AMaxBytes (at a character).
std::string CommandFileLine(std::string_view AData, size_t AMaxBytes);

class TCommandFile {
 public:
  // The longest line taken; the rest of a longer line is dropped.
  static constexpr size_t kMaxLine = 64 * 1024;

  enum TState { cfUnchanged, cfChanged, cfMissing };

  TCommandFile(std::string APath, std::string ALink);

  // Creates APath, emptying an existing file; true when the file exists afterwards.
  static bool Prepare(const std::string& APath);

  const std::string& Path() const { return fPath; }
  const std::string& Link() const { return fLink; }

  // Whether the file was written since the last look (a fresh object has seen nothing).
  TState Look();
  // Re-creates the missing file, empty and readable only by its owner, and points the
  // link at it; the new file does not count as written. False when it failed.
  bool Recreate();
  // Reads the first line and empties the file; the emptying does not count as written.
  // "" when the file is empty or cannot be read.
  std::string Take();
  // Deletes the link (not a folder of that name); errors are ignored.
  void RemoveLink();

 private:
  // The file's write time and size as seen now.
  void Remember();
  // The file's write time, with the size it was left at by this object: empty.
  void RememberEmpty();

  std::string fPath;
  std::string fLink;
  std::filesystem::file_time_type fSeen{};
  uintmax_t fSeenSize = 0;
  bool fHaveSeen = false;
};

}  // namespace ostrel
