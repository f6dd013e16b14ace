// The console's command file: the operator writes command lines into it (directly or
// through its link in the working folder); the reader polls its write time, takes the
// file aside in one step and hands on its lines one by one, and re-creates file and
// link when they are deleted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// The first line of a command file's contents as clean UTF-8 text: a byte-order mark
// selects UTF-8, UTF-16 LE or UTF-16 BE (UTF-8 without one); invalid bytes and
// control characters become "?"; the line is cut to AMaxBytes (at a character).
std::string CommandFileLine(std::string_view AData, size_t AMaxBytes);
// Every line that is not empty, cleaned and cut as CommandFileLine does.
std::vector<std::string> CommandFileLines(std::string_view AData, size_t AMaxBytes);

enum class TCommandFileCoding { kUtf8, kUtf16Le, kUtf16Be };
// The encoding a byte-order mark at the start of AData names (UTF-8 without one); the
// mark is taken off AData.
TCommandFileCoding CommandFileCoding(std::string_view& AData);
// The lines of AData in ACoding, as above. Without AWhole a last line without its line
// end is left; *AUsed is the number of bytes the lines took.
std::vector<std::string> CommandFileLines(std::string_view AData, TCommandFileCoding ACoding,
                                          size_t AMaxBytes, bool AWhole, size_t* AUsed);

class TCommandFile {
 public:
  // The longest line taken; the rest of a longer line is dropped.
  static constexpr size_t kMaxLine = 64 * 1024;

  enum TState { cfUnchanged, cfChanged, cfMissing };

  // ALink may be empty: no link is made.
  TCommandFile(std::string APath, std::string ALink);
  // Removes the last taken file.
  ~TCommandFile();
  TCommandFile(const TCommandFile&) = delete;
  TCommandFile& operator=(const TCommandFile&) = delete;

  // Creates APath, emptying an existing file, readable by its owner alone; never
  // through a link, nor in a folder another user can write (*AProblem says why).
  // True when the file exists afterwards.
  static bool Prepare(const std::string& APath, std::string* AProblem = nullptr);

  const std::string& Path() const { return fPath; }
  const std::string& Link() const { return fLink; }

  // The most read from one taken file; the rest of a larger one is dropped.
  static constexpr size_t kMaxTaken = 1024 * 1024;

  // Whether the file was written since the last look (a fresh object has seen nothing),
  // or lines taken from it wait to be handed on.
  TState Look();
  // Re-creates the missing file, empty and readable only by its owner, and points the
  // link at it; the new file does not count as written. False when it failed.
  bool Recreate();
  // The next line taken: when none waits, moves the file aside in one step (a new empty
  // one takes its place at once) and reads its lines; the taken file is read on while
  // writers may still add to it, until the next file is taken. A line written at any
  // moment is so taken exactly once. "" when nothing was there or it cannot be read.
  std::string Take();
  // Lines taken from the file wait to be handed on.
  bool Pending() const { return !fLines.empty(); }
  // Deletes the link (not a folder of that name); errors are ignored.
  void RemoveLink();

 private:
  // The file's write time and size as seen now.
  void Remember();
  // The file's write time, with the size it was left at by this object: empty.
  void RememberEmpty();
  // Creates the file when it is missing, never emptying one a writer has just made.
  bool CreateKept();
  void TakeFile();
  // Lines added to the taken file since it was last read.
  void ReadAside();
  bool AsideGrown() const;
  std::string AsidePath() const;

  std::string fPath;
  std::string fLink;
  std::filesystem::file_time_type fSeen{};
  uintmax_t fSeenSize = 0;
  bool fHaveSeen = false;
  std::deque<std::string> fLines;  // taken and not yet handed on
  bool fAsideKept = false;         // the taken file, "<path>.taken", is there to read on
  uintmax_t fAsideRead = 0;        // bytes of it read so far
  std::string fAsideRest;          // its last line, until the line's end arrives
  TCommandFileCoding fAsideCoding = TCommandFileCoding::kUtf8;
  bool fCreated = false;           // the file was made once: a new one may be a writer's
  std::chrono::steady_clock::time_point fAsideLook{};  // when it was last looked at
};

}  // namespace ostrel
