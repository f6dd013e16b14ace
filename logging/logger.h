// A file logger: one daily, size-limited series of log files, echoed to the
// process-wide console output procedure. Filtering by level is the registry's job.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/exceptions.h"
#include "foundation/format.h"

namespace ostrel {

enum TLoggerChannel : uint8_t {
  lchDefault = 0, lchMain = 1, lchError = 2, lchTerm = 3, lchCh1 = 4, lchCh2 = 5
};
enum TLoggerMute : uint8_t { lmOff = 0, lmTerm = 1, lmFile = 2, lmFull = 10 };

OSTREL_EXCEPTION(EDuplicateLoggerDefinitionException, Exception);

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void Write(const std::string& AText) = 0;
};

// Writer handed to the header procedure; lines end with CR LF.
class TLogTextWriter {
 public:
  virtual ~TLogTextWriter() = default;
  virtual void WriteLine(const std::string& ALine) = 0;
};

using TLoggerOutputProc =
    std::function<void(const std::string& AAlias, const std::string& AText, TLoggerChannel)>;
using TLoggerHeaderProc = std::function<void(int APart, TLogTextWriter& AWriter)>;

// The sender shown as "[0x%.8x]" in a log line: an object pointer whose identity
// gives the hash code, or an object that supplies its own through HashCode().
class TLogSender {
 public:
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char>)
  TLogSender(const T* AObject) : fHash(HashOf(AObject)) {}

  uint32_t Hash() const { return fHash; }

 private:
  template <class T>
  static uint32_t HashOf(const T* AObject) {
    if constexpr (requires { static_cast<uint32_t>(AObject->HashCode()); }) {
      if (AObject) return static_cast<uint32_t>(AObject->HashCode());
    }
    return AddressHash(AObject);
  }
  static uint32_t AddressHash(const void* AObject);

  uint32_t fHash;
};

using TLogCondition = std::function<bool()>;
using TLogTextFunc = std::function<std::string()>;

class TLogger : public ILogger {
 public:
  TLogger(const std::string& AName, const std::string& APath, bool APrependDate,
          TLoggerChannel AChannel, TLoggerMute AMute);
  ~TLogger() override;
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  static void SetOutput(TLoggerOutputProc AOutproc);
  static void SetHeader(TLoggerHeaderProc AHeadproc);

  // Size limit and writer buffer, read from the switches "loggersize" and
  // "loggerbuffer" on first use. ReadSwitches reads them again (after a change of
  // the command line); SetSizeLimit overrides the limit.
  static void ReadSwitches();
  static uint32_t SizeLimit();
  static void SetSizeLimit(uint32_t ABytes);
  static int32_t BufferSize();
  // Warnings of the values of these two switches that cannot be used.
  static std::vector<std::string> SwitchWarnings();

  void SetListener(ILogger* AListener);
  TLoggerMute Mute() const;
  void SetMute(TLoggerMute AMute);
  int32_t HashCode() const;
  const std::string& Alias() const;
  const std::string& Name() const { return fName; }
  TLoggerChannel Channel() const { return fChannel; }
  bool SkipEmtpy() const { return fSkipEmtpy.load(std::memory_order_relaxed); }
  void SetSkipEmtpy(bool AValue) { fSkipEmtpy.store(AValue, std::memory_order_relaxed); }

  void Write(const std::string& AText) override;
  void Write(const std::vector<std::string>& ATexts, const std::string& APrefix);
  std::string Write(const std::string& AFormatting, const TFormatData& AData);
  void Write(const std::string& APrefix, const std::string& AFormatting,
             const TFormatData& AData);
  // E == nullptr reads "<nil>" as class and message.
  void Write(const std::exception* E, const std::string& AMethod);
  void Write(const std::exception* E, const std::string& AClassname,
             const std::string& AMethod);
  void Write(TLogSender ASender, const std::string& AClassname, const std::string& AMethod);
  void Write(TLogSender ASender, const std::string& AClassname, const std::string& AMethod,
             const std::string& AMsg);
  void Write(TLogSender ASender, const std::exception* E, const std::string& AClassname,
             const std::string& AMethod);
  void Write(uint32_t AThreadID, const std::string& AClassname, const std::string& AMethod);
  void Write(uint32_t AThreadID, const std::string& AClassname, const std::string& AMethod,
             const std::string& AMsg);
  void Write(uint32_t AThreadID, const std::exception* E, const std::string& AClassname,
             const std::string& AMethod);
  void Write(TLogSender ASender, uint32_t AThreadID, const std::string& AClassname,
             const std::string& AMethod);
  void Write(TLogSender ASender, uint32_t AThreadID, const std::string& AClassname,
             const std::string& AMethod, const std::string& AMsg);
  void Write(TLogSender ASender, uint32_t AThreadID, const std::exception* E,
             const std::string& AClassname, const std::string& AMethod);

  // Each calls ACond first; only when it yields true is a text function evaluated
  // and the Write of the same shape called.
  void WriteIf(const TLogCondition& ACond, const TLogTextFunc& AText);
  void WriteIf(const TLogCondition& ACond, const std::string& AFormatting,
               const TFormatData& AData);
  void WriteIf(const TLogCondition& ACond, const std::exception* E, const std::string& AMethod);
  void WriteIf(const TLogCondition& ACond, TLogSender ASender, const std::string& AClassname,
               const std::string& AMethod);
  void WriteIf(const TLogCondition& ACond, TLogSender ASender, const std::string& AClassname,
               const std::string& AMethod, const TLogTextFunc& AMsg);
  void WriteIf(const TLogCondition& ACond, TLogSender ASender, const std::exception* E,
               const std::string& AClassname, const std::string& AMethod);
  void WriteIf(const TLogCondition& ACond, uint32_t AThreadID, const std::string& AClassname,
               const std::string& AMethod);
  void WriteIf(const TLogCondition& ACond, uint32_t AThreadID, const std::string& AClassname,
               const std::string& AMethod, const TLogTextFunc& AMsg);
  void WriteIf(const TLogCondition& ACond, uint32_t AThreadID, const std::exception* E,
               const std::string& AClassname, const std::string& AMethod);
  void WriteIf(const TLogCondition& ACond, TLogSender ASender, uint32_t AThreadID,
               const std::string& AClassname, const std::string& AMethod);
  void WriteIf(const TLogCondition& ACond, TLogSender ASender, uint32_t AThreadID,
               const std::string& AClassname, const std::string& AMethod,
               const TLogTextFunc& AMsg);
  void WriteIf(const TLogCondition& ACond, TLogSender ASender, uint32_t AThreadID,
               const std::exception* E, const std::string& AClassname,
               const std::string& AMethod);

 private:
  class TFileWriter;

  void WriteFile(int64_t AStampMs, const std::string& AText);
  // False when the file opened but could not be written to.
  bool OpenPart(uint16_t APart);
  void CloseFile();

  int64_t fDay = 0;  // whole days of the open file's date; 0 = none yet
  uint16_t fPart = 0;
  std::string fName;
  std::string fPath;
  std::string fAlias;
  std::unique_ptr<TFileWriter> fPrinter;
  std::mutex fSync;
  std::atomic<ILogger*> fLogListener{nullptr};
  int32_t fHashCode = 0;
  bool fPrependDate = false;
  TLoggerChannel fChannel = lchDefault;
  std::atomic<TLoggerMute> fMute{lmOff};
  std::atomic<bool> fSkipEmtpy{true};
  std::string fError;  // why the last part could not be created
};

}  // namespace ostrel
