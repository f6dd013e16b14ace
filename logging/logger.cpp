// A file logger: one daily, size-limited series of log files, echoed to the
// process-wide console output procedure.
#include "logging/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "foundation/command_line.h"
#include "foundation/root.h"
#include "foundation/utf8.h"
#include "platform/safe_files.h"

namespace ostrel {

namespace {

// Bytes a file may hold before WriteFile moves on to the next part. The switch "loggersize" can
// override it.
constexpr uint32_t kDefaultSizeLimit = 104857600;
constexpr int32_t kDefaultBufferSize = 4096;
// Floor for the writer's reserved buffer. Smaller or negative "loggerbuffer" values are raised to
// it.
constexpr int32_t kMinBufferSize = 128;
// WriteFile stops opening new parts once the part counter reaches this value. Lines then go to the
// file already open, past the limit.
constexpr uint16_t kLastPart = 65535;
constexpr int64_t kMsPerDayInt = 86400000;

// Process-wide state. Never destroyed, so that a thread still writing while the
// process ends never meets a destroyed lock.
struct TLoggingState {
  // Also guards output, header and identities. It is held while the output and header procedures
  // run, so those must not write through a TLogger.
  std::mutex lock;  // the logging lock
  TLoggerOutputProc output;
  TLoggerHeaderProc header;
  // Two loggers whose path plus name hash alike count as duplicates, even when their names differ.
  std::unordered_set<int32_t> identities;  // hash codes of the live loggers
  // With 0, any file holding a byte is over the limit. Each line after the first then opens a new
  // part.
  std::atomic<uint32_t> sizeLimit{kDefaultSizeLimit};
  std::atomic<int32_t> bufferSize{kDefaultBufferSize};
  std::once_flag switchesRead;
};

TLoggingState& State() {
  static TLoggingState* state = new TLoggingState;
  return *state;
}

TSwitchNumber SizeSwitch() {
  // Each call parses the command line afresh. fWarning carries the complaint about an unusable
  // value.
  return SwitchNumber("loggersize", 0, UINT32_MAX, kDefaultSizeLimit);
}

TSwitchNumber BufferSwitch() {
  // Every int32 is accepted here. The floor is applied where the value is used.
  return SwitchNumber("loggerbuffer", INT32_MIN, INT32_MAX, kDefaultBufferSize);
}

void LoadSwitches() {
  TLoggingState& state = State();
  // This overwrites a value given earlier to SetSizeLimit.
  state.sizeLimit = static_cast<uint32_t>(SizeSwitch().fValue);
  state.bufferSize = static_cast<int32_t>(BufferSwitch().fValue);
}

// Every static accessor calls this, so the switches are read at most once unless ReadSwitches is
// called.
void EnsureSwitches() { std::call_once(State().switchesRead, LoadSwitches); }

// Characters a Windows path cannot hold become "_", so names stay portable.
std::string SanitizeName(const std::string& AName) {
  std::string name = AName;
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    // Only control characters and these three change. ':', '*', '?' and both slashes stay, and
    // slashes mark subfolders.
    if (u < 32 || c == '"' || c == '<' || c == '>' || c == '|') c = '_';
  }
  return name;
}

std::string AliasOf(const std::string& AName) {
  std::string alias = AName;
  for (char& c : alias) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  size_t slash = alias.rfind('\\');
  // Only ASCII letters were upper-cased. The alias is then the last '\' segment.
  if (slash != std::string::npos) alias.erase(0, slash + 1);
  size_t tilde = alias.find('~');
  // The text after the first tilde wins, so "Xa\b~c" gives "C". A leading tilde stays, so "~x"
  // gives "~X".
  if (tilde != std::string::npos && tilde > 0) alias.erase(0, tilde + 1);
  return alias;
}

// Decodes UTF-8 into UTF-16 code units; a byte that starts no valid sequence counts
// as a unit of its own.
template <class F>
void ForEachUtf16Unit(const std::string& AText, F AEmit) {
  for (size_t i = 0; i < AText.size();) {
    const TUtf8Char c = DecodeUtf8(AText, i);
    // Code points above the BMP become a surrogate pair. U+1F600 gives rest 0xF600 and units
    // 0xD83D and 0xDE00.
    if (c.fCode >= 0x10000) {
      const char32_t rest = c.fCode - 0x10000;
      AEmit(static_cast<uint16_t>(0xD800 + (rest >> 10)));
      AEmit(static_cast<uint16_t>(0xDC00 + (rest & 0x3FF)));
    } else {
      AEmit(static_cast<uint16_t>(c.fCode));
    }
    i += c.fSize;
  }
}

int32_t HashOfText(const std::string& AText) {
  uint32_t hash = 0;
  // Rotate left by 5, then XOR each unit. "AB" gives 0x41, then (0x41 rotated) 0x820 XOR 0x42 =
  // 0x862. The final cast may make the result negative.
  ForEachUtf16Unit(AText, [&hash](uint16_t unit) { hash = ((hash << 5) | (hash >> 27)) ^ unit; });
  return static_cast<int32_t>(hash);
}

// Logger names use "\" between subfolders; the file system uses "/".
std::string FileNameOf(const std::string& AName) {
  std::string name = AName;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

std::string ErrorText(const char* AAction, const std::string& AFile, int AErrno) {
  return std::string("Cannot ") + AAction + " file \"" + AFile + "\". " + std::strerror(AErrno);
}

std::string ClassOf(const std::exception* E) { return E ? ClassNameOf(*E) : "<nil>"; }
std::string MessageOf(const std::exception* E) { return E ? E->what() : "<nil>"; }

}  // namespace

uint32_t TLogSender::AddressHash(const void* AObject) {
  // The upper 32 bits fold into the lower ones. A null pointer hashes to 0.
  auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(AObject));
  return static_cast<uint32_t>(bits ^ (bits >> 32));
}

// Writes whole lines straight to the file descriptor, so that a line has reached
// the operating system when Write returns. Counts the bytes the file holds.
class TLogger::TFileWriter : public TLogTextWriter {
 public:
  TFileWriter(int AFd, uint64_t ASize, std::string AFile)
      : fFd(AFd), fSize(ASize), fFile(std::move(AFile)) {
    // This only reserves capacity. A longer line grows the buffer and is still written whole.
    fBuffer.reserve(static_cast<size_t>(std::max(State().bufferSize.load(), kMinBufferSize)));
  }
  // The writer owns the descriptor. Closing it also drops the flock taken in OpenPart.
  ~TFileWriter() override { ::close(fFd); }
  TFileWriter(const TFileWriter&) = delete;
  TFileWriter& operator=(const TFileWriter&) = delete;

  void WriteLine(const std::string& ALine) override {
    // Header and separator lines go through here and count toward fSize like any other line.
    fBuffer.assign(ALine);
    fBuffer.append("\r\n");
    Flush();
  }

  void WriteStamped(int64_t AMsOfDay, const std::string& AText) {
    // The stamp is "hh:nn:ss.zzz " with no terminator. AMsOfDay 45296789 gives "12:34:56.789 ".
    char stamp[13];
    auto ms = static_cast<int>(AMsOfDay);
    Put2(stamp, ms / 3600000);
    stamp[2] = ':';
    Put2(stamp + 3, ms / 60000 % 60);
    stamp[5] = ':';
    Put2(stamp + 6, ms / 1000 % 60);
    stamp[8] = '.';
    stamp[9] = static_cast<char>('0' + ms % 1000 / 100);
    Put2(stamp + 10, ms % 100);
    stamp[12] = ' ';
    fBuffer.assign(stamp, sizeof stamp);
    fBuffer.append(AText);
    fBuffer.append("\r\n");
    Flush();
  }

  uint64_t Size() const { return fSize; }

 private:
  static void Put2(char* ADest, int AValue) {
    ADest[0] = static_cast<char>('0' + AValue / 10);
    ADest[1] = static_cast<char>('0' + AValue % 10);
  }

  // Loops because write may take only part of the buffer. fSize counts the bytes already written
  // even when a later write throws.
  void Flush() {
    const char* data = fBuffer.data();
    size_t left = fBuffer.size();
    while (left > 0) {
      ssize_t n = ::write(fFd, data, left);
      if (n < 0) {
        // An interrupted call is retried. Any other error throws EOSError, which WriteFile
        // catches.
        if (errno == EINTR) continue;
        throw EOSError(ErrorText("write", fFile, errno));
      }
      fSize += static_cast<uint64_t>(n);
      data += n;
      left -= static_cast<size_t>(n);
    }
  }

  int fFd;
  uint64_t fSize;
  std::string fFile;
  std::string fBuffer;
};

TLogger::TLogger(const std::string& AName, const std::string& APath, bool APrependDate,
                 TLoggerChannel AChannel, TLoggerMute AMute)
    : fName(SanitizeName(AName)), fPath(APath), fAlias(AliasOf(fName)) {
  // Reads the switches before the first logger needs the size limit.
  EnsureSwitches();
  if (!fPath.empty()) {
    // A folder that cannot be made or used shows when the first line is written.
    PrepareConfiguredFolder(fPath, kSharedFolderMode);
    // fPath ends in '/' from here on, so OpenPart can simply append to it.
    if (fPath.back() != '/') fPath += '/';
  }
  // The hash uses path plus name, so the same name in two folders makes two distinct loggers.
  fHashCode = HashOfText(fPath + fName);
  {
    TLoggingState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The constructor throws here before inserting the hash, so a failed construction leaves
    // identities unchanged.
    if (state.identities.count(fHashCode)) throw EDuplicateLoggerDefinitionException(fPath + fName);
    state.identities.insert(fHashCode);
  }
  fMute = AMute;
  fPrependDate = APrependDate;
  fChannel = AChannel;
}

TLogger::~TLogger() {
  CloseFile();
  TLoggingState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Freeing the hash lets a logger with the same path and name be built again.
  state.identities.erase(fHashCode);
}

void TLogger::SetOutput(TLoggerOutputProc AOutproc) {
  TLoggingState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Write calls output under the same lock, so a swap never happens during a call.
  state.output = std::move(AOutproc);
}

void TLogger::SetHeader(TLoggerHeaderProc AHeadproc) {
  TLoggingState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.header = std::move(AHeadproc);
}

void TLogger::ReadSwitches() {
  EnsureSwitches();
  // EnsureSwitches first uses up the once flag. Otherwise a later first use would load the
  // switches again and undo a SetSizeLimit made in between.
  LoadSwitches();
}

std::vector<std::string> TLogger::SwitchWarnings() {
  std::vector<std::string> warnings;
  for (const TSwitchNumber& key : {SizeSwitch(), BufferSwitch()})
    if (!key.fWarning.empty()) warnings.push_back(key.fWarning);
  return warnings;
}

uint32_t TLogger::SizeLimit() {
  EnsureSwitches();
  return State().sizeLimit;
}

void TLogger::SetSizeLimit(uint32_t ABytes) {
  EnsureSwitches();
  State().sizeLimit = ABytes;
}

int32_t TLogger::BufferSize() {
  EnsureSwitches();
  return std::max(State().bufferSize.load(), kMinBufferSize);
}

void TLogger::SetListener(ILogger* AListener) {
  std::lock_guard<std::mutex> guard(fSync);
  // fSync orders this with WriteFile. Write reads the pointer atomically without the lock. The
  // listener is not owned.
  fLogListener = AListener;
}

TLoggerMute TLogger::Mute() const { return fMute; }
void TLogger::SetMute(TLoggerMute AMute) { fMute = AMute; }
int32_t TLogger::HashCode() const { return fHashCode; }
const std::string& TLogger::Alias() const { return fAlias; }

void TLogger::Write(const std::string& AText) {
  // The stamp is taken before any lock, so it records when Write was called.
  const int64_t stamp = std::llround(Now() * kMsPerDay);
  // Read once, so a concurrent SetMute cannot split one line between console and file.
  const TLoggerMute mute = fMute;
  if (mute == lmFull) return;
  // A listener takes the line before the skip-empty check, the console and the file.
  if (ILogger* listener = fLogListener) {
    listener->Write(AText);
    return;
  }
  if (fSkipEmtpy.load(std::memory_order_relaxed) && AText.empty()) return;
  if (mute != lmTerm) {
    TLoggingState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // lmTerm skips this console echo, lmFile skips the file write, and lmFull skips both.
    if (state.output) state.output(fAlias, AText, fChannel);
  }
  if (mute != lmFile) WriteFile(stamp, AText);
}

void TLogger::WriteFile(int64_t AStampMs, const std::string& AText) {
  std::string failure;
  {
    std::lock_guard<std::mutex> guard(fSync);
    // fDay starts at 0, so the first write always counts as a day change.
    const int64_t day = AStampMs / kMsPerDayInt;
    if (day != fDay) {
      CloseFile();
      fDay = day;
      fPart = 0;
    }
    // The size is checked before writing, so a file overshoots by at most one line. With limit
    // 1000, a 990-byte file takes a 50-byte line, and the next line opens the next part.
    const uint32_t limit = State().sizeLimit;
    bool writable = true;
    // The loop stops when a file under the limit is open, when OpenPart reports an unusable folder
    // or header, or when the part cap is reached. An open or lock failure just moves on to the
    // next part. Clearing fError each round leaves the last reason standing.
    while (writable && !(fPrinter && fPrinter->Size() <= limit) && fPart != kLastPart) {
      fError.clear();
      CloseFile();
      writable = OpenPart(fPart);
      ++fPart;
    }
    if (fPrinter) {
      // A file system that takes no more (full, failing) ends the process like a
      // file that cannot be opened: the line must not be lost silently, and no
      // caller of a log line has to survive an exception from it.
      try {
        // The remainder of the stamp is the time of day within fDay.
        fPrinter->WriteStamped(AStampMs % kMsPerDayInt, AText);
        return;
      } catch (const std::exception& E) {
        fError = E.what();
      }
    }
    failure = fError;
  }
  // Outside fSync: the fatal report may come back here through the error log.
  FatalStop(EReturnException("Printer failed", 1), "TLogger.Write", failure);
}

bool TLogger::OpenPart(uint16_t APart) {
  // fDay is whole days in TDateTime units, so the cast gives midnight of that date.
  const std::string day = FormatDateTime("yyyymmdd", static_cast<TDateTime>(fDay));
  const std::string base = fPath + (fPrependDate ? day + "/" : "") + FileNameOf(fName);
  // Part 0 is "name_yyyymmdd.log". Part 3 is "name_yyyymmdd~00003.log", placed under "yyyymmdd/"
  // when fPrependDate is set.
  const std::string file =
      APart == 0 ? base + "_" + day + ".log"
                 : Format("%s_%s~%.5u", {base, day, static_cast<uint32_t>(APart)}) + ".log";

  // Never into a folder another user can change, nor through a link: later parts
  // would fare no better.
  if (!fPath.empty()) {
    const std::string refused = PrepareConfiguredFolder(
        fPath, std::filesystem::path(file).parent_path().string(), kSharedFolderMode);
    if (!refused.empty()) {
      fError = "Cannot use folder " + refused;
      return false;
    }
  }
  bool created = false;
  std::string problem;
  // O_APPEND makes every write land at the end, whatever another descriptor has done.
  int fd = OpenFileForWrite(AT_FDCWD, file, TOpenWrite::kNewOrExisting, O_APPEND, kSharedFileMode,
                            &problem, &created);
  const bool existed = !created;
  if (fd < 0) {
    fError = "Cannot open file " + problem;
    // True with no printer tells WriteFile to try the next part.
    return true;
  }
  // Other writers are kept out, as with an exclusive share mode.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The lock is non-blocking, so a part locked by another writer is skipped rather than shared.
    fError = ErrorText(existed ? "open" : "create", file, errno);
    ::close(fd);
    return true;
  }
  // The file's current length seeds the size that WriteFile compares with the limit.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  auto writer = std::make_unique<TFileWriter>(fd, size > 0 ? static_cast<uint64_t>(size) : 0, file);
  try {
    TLoggingState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // An existing file gets a blank line and a row of 80 '=' before the header, marking a new
    // session in the same part.
    if (existed) {
      writer->WriteLine("");
      writer->WriteLine(std::string(80, '='));
    }
    // The header procedure learns which part it starts. Its lines count toward the size.
    if (state.header) state.header(APart, *writer);
  } catch (const std::exception& E) {
    // Opened but not writable: later parts would fare no better.
    fError = E.what();
    return false;
  }
  // Only a fully prepared writer becomes fPrinter. On the failure paths the writer's destructor
  // closes the descriptor.
  fPrinter = std::move(writer);
  return true;
}

// Resetting destroys the writer, which closes the file and releases its lock.
void TLogger::CloseFile() { fPrinter.reset(); }

void TLogger::Write(const std::vector<std::string>& ATexts, const std::string& APrefix) {
  // Each text becomes its own line with its own stamp.
  for (const std::string& text : ATexts) Write(APrefix + text);
}

std::string TLogger::Write(const std::string& AFormatting, const TFormatData& AData) {
  // Without data, AFormatting is written verbatim and any '%' stays as is.
  std::string text = AData.empty() ? AFormatting : Format(AFormatting, AData);
  Write(text);
  return text;
}

void TLogger::Write(const std::string& APrefix, const std::string& AFormatting,
                    const TFormatData& AData) {
  // This always formats, even with empty data.
  Write(APrefix + ": " + Format(AFormatting, AData));
}

void TLogger::Write(const std::exception* E, const std::string& AMethod) {
  Write(Format("%s on %s: %s", {ClassOf(E), AMethod, MessageOf(E)}));
}

void TLogger::Write(const std::exception* E, const std::string& AClassname,
                    const std::string& AMethod) {
  Write(Format("%s on %s.%s: %s", {ClassOf(E), AClassname, AMethod, MessageOf(E)}));
}

void TLogger::Write(TLogSender ASender, const std::string& AClassname,
                    const std::string& AMethod) {
  Write(Format("[0x%.8x] %s.%s", {ASender.Hash(), AClassname, AMethod}));
}

void TLogger::Write(TLogSender ASender, const std::string& AClassname, const std::string& AMethod,
                    const std::string& AMsg) {
  Write(Format("[0x%.8x] %s.%s: %s", {ASender.Hash(), AClassname, AMethod, AMsg}));
}

void TLogger::Write(TLogSender ASender, const std::exception* E, const std::string& AClassname,
                    const std::string& AMethod) {
  Write(Format("[0x%.8x] Exception (%s) on %s.%s: %s",
               {ASender.Hash(), ClassOf(E), AClassname, AMethod, MessageOf(E)}));
}

void TLogger::Write(uint32_t AThreadID, const std::string& AClassname,
                    const std::string& AMethod) {
  // The thread ID appears in the numeric form the format gives it. No sender hash is shown.
  Write(Format("[%.10u] %s.%s", {AThreadID, AClassname, AMethod}));
}

void TLogger::Write(uint32_t AThreadID, const std::string& AClassname, const std::string& AMethod,
                    const std::string& AMsg) {
  Write(Format("[%.10u] %s.%s: %s", {AThreadID, AClassname, AMethod, AMsg}));
}

void TLogger::Write(uint32_t AThreadID, const std::exception* E, const std::string& AClassname,
                    const std::string& AMethod) {
  Write(Format("[%.10u] Exception (%s) on %s.%s: %s",
               {AThreadID, ClassOf(E), AClassname, AMethod, MessageOf(E)}));
}

void TLogger::Write(TLogSender ASender, uint32_t AThreadID, const std::string& AClassname,
                    const std::string& AMethod) {
  Write(Format("[0x%.8x:%.10u] %s.%s", {ASender.Hash(), AThreadID, AClassname, AMethod}));
}

void TLogger::Write(TLogSender ASender, uint32_t AThreadID, const std::string& AClassname,
                    const std::string& AMethod, const std::string& AMsg) {
  Write(Format("[0x%.8x:%.10u] %s.%s: %s",
               {ASender.Hash(), AThreadID, AClassname, AMethod, AMsg}));
}

void TLogger::Write(TLogSender ASender, uint32_t AThreadID, const std::exception* E,
                    const std::string& AClassname, const std::string& AMethod) {
  Write(Format("[0x%.8x:%.10u] Exception (%s) on %s.%s: %s",
               {ASender.Hash(), AThreadID, ClassOf(E), AClassname, AMethod, MessageOf(E)}));
}

void TLogger::WriteIf(const TLogCondition& ACond, const TLogTextFunc& AText) {
  // ACond runs even on a fully muted logger. Muting only takes effect inside Write.
  if (ACond()) Write(AText());
}

void TLogger::WriteIf(const TLogCondition& ACond, const std::string& AFormatting,
                      const TFormatData& AData) {
  if (ACond()) Write(AFormatting, AData);
}

void TLogger::WriteIf(const TLogCondition& ACond, const std::exception* E,
                      const std::string& AMethod) {
  if (ACond()) Write(E, AMethod);
}

void TLogger::WriteIf(const TLogCondition& ACond, TLogSender ASender,
                      const std::string& AClassname, const std::string& AMethod) {
  if (ACond()) Write(ASender, AClassname, AMethod);
}

void TLogger::WriteIf(const TLogCondition& ACond, TLogSender ASender,
                      const std::string& AClassname, const std::string& AMethod,
                      const TLogTextFunc& AMsg) {
  if (ACond()) Write(ASender, AClassname, AMethod, AMsg());
}

void TLogger::WriteIf(const TLogCondition& ACond, TLogSender ASender, const std::exception* E,
                      const std::string& AClassname, const std::string& AMethod) {
  if (ACond()) Write(ASender, E, AClassname, AMethod);
}

void TLogger::WriteIf(const TLogCondition& ACond, uint32_t AThreadID,
                      const std::string& AClassname, const std::string& AMethod) {
  if (ACond()) Write(AThreadID, AClassname, AMethod);
}

void TLogger::WriteIf(const TLogCondition& ACond, uint32_t AThreadID,
                      const std::string& AClassname, const std::string& AMethod,
                      const TLogTextFunc& AMsg) {
  if (ACond()) Write(AThreadID, AClassname, AMethod, AMsg());
}

void TLogger::WriteIf(const TLogCondition& ACond, uint32_t AThreadID, const std::exception* E,
                      const std::string& AClassname, const std::string& AMethod) {
  if (ACond()) Write(AThreadID, E, AClassname, AMethod);
}

void TLogger::WriteIf(const TLogCondition& ACond, TLogSender ASender, uint32_t AThreadID,
                      const std::string& AClassname, const std::string& AMethod) {
  if (ACond()) Write(ASender, AThreadID, AClassname, AMethod);
}

void TLogger::WriteIf(const TLogCondition& ACond, TLogSender ASender, uint32_t AThreadID,
                      const std::string& AClassname, const std::string& AMethod,
                      const TLogTextFunc& AMsg) {
  if (ACond()) Write(ASender, AThreadID, AClassname, AMethod, AMsg());
}

void TLogger::WriteIf(const TLogCondition& ACond, TLogSender ASender, uint32_t AThreadID,
                      const std::exception* E, const std::string& AClassname,
                      const std::string& AMethod) {
  if (ACond()) Write(ASender, AThreadID, E, AClassname, AMethod);
}

}  // namespace ostrel
