// The one logging front end: the process-wide level, the "app" and "err" loggers and
// a registry of named loggers created on demand. Every subsystem writes through it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "logging/logger.h"

namespace ostrel {

enum TLogLevel : uint8_t { llRelease = 0, llDebug = 1, llTrace = 2 };
enum TLogInfoType : uint8_t { liNone = 0, liAttn = 1, liWarn = 2 };
enum TLogDataAction : uint8_t { ldaAny = 0, ldaRead = 1, ldaWrite = 2, ldaDelete = 3 };

OSTREL_EXCEPTION(ELoggerNotFoundException, Exception);

// All operations are static and act on the single registry.
class TLog {
 public:
  TLog() = delete;

  static void Create(const std::string& AName, TDateTime ARunTimestamp);
  static bool Exists();  // Create has run
  static void Init(const std::string& APath);
  [[noreturn]] static void Free();  // forbidden: raises EIllegalInvocationException

  static TLogger* New(const std::string& ATitle, bool ARunOnly = false);
  static std::string List(const std::string& ASeparator);
  static TLoggerMute Mute(const std::string& AName);
  static void Mute(const std::string& AName, TLoggerMute AState);

  // The starting level comes from the switch "loglevel" on first use; ReadSwitches
  // reads it again (after a change of the command line).
  static void ReadSwitches();
  // Warnings of the logging keys' values that cannot be used; Init writes them.
  static std::vector<std::string> SwitchWarnings();
  static void SetLevel(TLogLevel ALevel);
  static std::string Level();
  static TLogLevel CurrentLevel();
  static bool IsLevel(TLogLevel ALevel);
  static TLogLevel IfThen(bool ACondition, TLogLevel ATrue, TLogLevel AFalse);

  static std::string Info(const std::string& AFormatting, const TFormatData& AData,
                          TLogInfoType AInfoType, TLogLevel ALevel = llRelease);
  static std::string Info(const std::string& AFormatting, const TFormatData& AData,
                          TLogLevel ALevel = llRelease);
  static void Info(const std::string& AText, TLogLevel ALevel = llRelease);
  static void Attn(const std::string& AText, TLogLevel ALevel = llRelease);
  static void Warn(const std::string& AFormatting, const TFormatData& AData,
                   TLogLevel ALevel = llRelease);
  static void Warn(const std::string& AText, TLogLevel ALevel = llRelease);
  static void Cfg(TLogDataAction ADataAction, TLogLevel ALevel, const std::string& AFilename,
                  const std::string& AParam, const std::string& AValue,
                  const std::string& ASection);
  static void Err(const std::string& AText);
  static void Err(const std::string& AText, const std::string& AMethod);
  static void Err(const std::exception& E, const std::string& AMethod);
  static void Err(const std::exception& E, const std::string& AMethod,
                  const std::string& AComment);
};

}  // namespace ostrel
