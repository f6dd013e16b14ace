// A file logger: one daily, size-limited series of log files, echoed to the
// process-wide console output procedure. Filtering by level is the registry's job.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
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

class TLogger : public ILogger {
 public:
  TLogger(const std::string& AName, const std::string& APath, bool APrependDate,
          TLoggerChannel AChannel, TLoggerMute AMute);
  ~TLogger() override;
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  static void SetOutput(TLoggerOutputProc AOutproc);
  static void SetHeader(TLoggerHeaderProc AHeadproc);

  void SetListener(ILogger* AListener);
  TLoggerMute Mute() const;
  void SetMute(TLoggerMute AMute);
  int32_t HashCode() const;
  const std::string& Alias() const;

  void Write(const std::string& AText) override;
  void Write(const std::vector<std::string>& ATexts, const std::string& APrefix);
  std::string Write(const std::string& AFormatting, const TFormatData& AData);
  void Write(const std::string& APrefix, const std::string& AFormatting,
             const TFormatData& AData);
  void Write(const std::exception* E, const std::string& AMethod);
  // The remaining overloads and WriteIf are declared by the logger's implementation.
};

}  // namespace ostrel
