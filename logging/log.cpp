// The one logging front end: the process-wide level, the "app" and "err" loggers and
// a registry of named loggers created on demand.
#include "logging/log.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "foundation/command_line.h"
#include "foundation/map.h"
#include "foundation/root.h"

namespace ostrel {

namespace {

// The registry's state. Never destroyed: loggers live until the process ends.
struct TLogState {
  std::mutex initLock;  // Create and Init
  // Prefix that Register puts before every key to form a logger's name.
  std::string name;
  std::string path;
  // Key of the run's subfolder: "!run!" followed by twelve digits of the Create timestamp. New
  // files run-only loggers beneath it.
  std::string run;
  std::atomic<bool> created{false};
  std::atomic<bool> inited{false};
  // Both stay null until Init. AppLog and Err test them without taking a lock.
  std::atomic<TLogger*> app{nullptr};
  std::atomic<TLogger*> err{nullptr};
  // Keyed by AKey exactly as passed to Register. List, Mute and New use these keys, not the
  // loggers' own names.
  TAsyncMap<std::string, TLogger*> loggers;
  std::shared_mutex levelLock;
  std::atomic<TLogLevel> level{llRelease};
};

// An absent or unknown value gives llRelease. TLog::SwitchWarnings reports unknown values
// separately.
TLogLevel SwitchLevel() {
  auto value = FindSwitchValue("loglevel");
  if (value == "debug") return llDebug;
  if (value == "trace") return llTrace;
  return llRelease;
}

TLogState& State() {
  // The lambda runs once, on the first TLog call, under the language's guarantee for local
  // statics. So the starting level comes from the command line as it stood then.
  static TLogState* state = [] {
    auto* s = new TLogState;
    s->level = SwitchLevel();
    return s;
  }();
  return *state;
}

TLogger* Register(const std::string& AKey, TLoggerChannel AChannel, TLoggerMute AMute) {
  TLogState& s = State();
  // Before Init there is no folder, so no logger is made and callers get nullptr.
  if (!s.inited) return nullptr;
  return s.loggers.GetOrSet(AKey, [&]() -> TLogger* {
    std::string key = AKey;
    for (char& c : key) {
      if (c == '/') c = '\\';
    }
    // The key "a/b" under name "X" is stored as "a/b", but the logger is named "Xa\b". It writes
    // into subfolder "Xa" and has alias "B". A hash clash in TLogger's constructor throws out of
    // here.
    return new TLogger(s.name + key, s.path, true, AChannel, AMute);
  });
}

TLogger* AppLog(TLogLevel ALevel) {
  TLogState& s = State();
  TLogger* app = s.app;
  if (!app) return nullptr;
  std::shared_lock<std::shared_mutex> guard(s.levelLock);
  // Levels are ordered. At llDebug (1), llRelease (0) and llDebug lines pass and llTrace (2) lines
  // are dropped.
  return s.level.load() >= ALevel ? app : nullptr;
}

// The fatal text goes to the error log. A fatal stop that the error log itself
// causes while reporting must not come back here.
void ReportFatal(const std::string& AText) {
  // The flag is per thread, so one thread's report does not silence another thread's.
  static thread_local bool reporting = false;
  TLogger* err = State().err;
  if (reporting || !err) return;
  reporting = true;
  // Exceptions from the write are dropped, so the caller's fatal stop still goes ahead.
  try {
    err->Write(AText);
  } catch (...) {
  }
  reporting = false;
}

[[noreturn]] void StopWithoutErrorLog(const std::exception& E, const std::string& ALocation,
                                      const std::string& ADetail = "") {
  // The report procedure is cleared first, so FatalStop does not route through ReportFatal. Err
  // uses this while no error log exists.
  SetErrorReport({});
  FatalStop(E, ALocation, ADetail);
}

std::string FileNamePart(const std::string& AFilename) {
  // For "C:\cfg\a.ini" this gives "a.ini". A trailing separator gives an empty string.
  size_t slash = AFilename.find_last_of("/\\");
  return slash == std::string::npos ? AFilename : AFilename.substr(slash + 1);
}

const char* ActionTag(TLogDataAction AAction) {
  switch (AAction) {
    case ldaRead: return "|R";
    case ldaWrite: return "|W";
    case ldaDelete: return "|D";
    // ldaAny and any other value give "| ", so every tag is two characters wide.
    default: return "| ";
  }
}

}  // namespace

void TLog::Create(const std::string& AName, TDateTime ARunTimestamp) {
  TLogState& s = State();
  std::lock_guard<std::mutex> guard(s.initLock);
  s.name = AName;
  // A later Create replaces name and run. Loggers already registered keep their names.
  s.run = "!run!" + FormatDateTime("ddmmyyhhnnss", ARunTimestamp);
  s.created = true;
}

bool TLog::Exists() { return State().created; }

void TLog::Init(const std::string& APath) {
  TLogState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.initLock);
    // Only the first Init counts. A later call is ignored along with its path.
    if (s.inited) return;
    s.path = APath;
    // This must come before the two Register calls, which make nothing until inited is true.
    s.inited = true;
    s.app = Register("app", lchMain, lmOff);
    s.err = Register("err", lchError, lmOff);
    // From here on, a fatal stop writes its text to the error log.
    SetErrorReport(ReportFatal);
  }
  // The logging keys are read before there is a log: their unusable values are told now.
  for (const std::string& warning : SwitchWarnings()) Warn(warning);
}

std::vector<std::string> TLog::SwitchWarnings() {
  std::vector<std::string> warnings;
  const auto value = FindSwitchValue("loglevel");
  // Only a present value outside the three names warns. A missing switch gives no warning.
  if (value && *value != "release" && *value != "debug" && *value != "trace")
    warnings.push_back(BadSwitchValueText("loglevel", *value, "release, debug, trace", "release"));
  for (std::string& warning : TLogger::SwitchWarnings()) warnings.push_back(std::move(warning));
  return warnings;
}

void TLog::Free() { throw EIllegalInvocationException("TLog.Free"); }

TLogger* TLog::New(const std::string& ATitle, bool ARunOnly) {
  // With ARunOnly, the title "x" becomes the key "!run!…\x". lmTerm keeps these loggers off the
  // console.
  const std::string key = ARunOnly ? State().run + "\\" + ATitle : ATitle;
  return Register(key, lchDefault, lmTerm);
}

std::string TLog::List(const std::string& ASeparator) {
  std::string list;
  bool first = true;
  State().loggers.ForEachKey([&](const std::string& AKey) {
    // The separator goes only between keys. One key gives no separator, and an empty registry
    // gives "".
    if (!first) list += ASeparator;
    list += AKey;
    first = false;
    return true;
  });
  return list;
}

TLoggerMute TLog::Mute(const std::string& AName) {
  // Lookup is by registry key, so "app" and "err" work too. An unknown key throws.
  TLogger* logger = State().loggers.Get(AName, nullptr);
  if (!logger) throw ELoggerNotFoundException(AName);
  return logger->Mute();
}

void TLog::Mute(const std::string& AName, TLoggerMute AState) {
  TLogger* logger = State().loggers.Get(AName, nullptr);
  if (!logger) throw ELoggerNotFoundException(AName);
  logger->SetMute(AState);
}

void TLog::ReadSwitches() {
  TLogState& s = State();
  std::unique_lock<std::shared_mutex> guard(s.levelLock);
  // This overwrites any level set through SetLevel.
  s.level = SwitchLevel();
}

void TLog::SetLevel(TLogLevel ALevel) {
  TLogState& s = State();
  std::unique_lock<std::shared_mutex> guard(s.levelLock);
  s.level = ALevel;
}

std::string TLog::Level() {
  switch (CurrentLevel()) {
    case llDebug: return "debug";
    case llTrace: return "trace";
    default: return "release";
  }
}

TLogLevel TLog::CurrentLevel() { return State().level; }

bool TLog::IsLevel(TLogLevel ALevel) { return CurrentLevel() >= ALevel; }

TLogLevel TLog::IfThen(bool ACondition, TLogLevel ATrue, TLogLevel AFalse) {
  // Both levels are evaluated before the choice.
  return ACondition ? ATrue : AFalse;
}

std::string TLog::Info(const std::string& AFormatting, const TFormatData& AData,
                       TLogInfoType AInfoType, TLogLevel ALevel) {
  TLogger* app = AppLog(ALevel);
  if (!app) return "";
  // The prefix joins the format string, not the data. The empty data case in TLogger::Write then
  // leaves the string unformatted.
  const char* prefix = AInfoType == liAttn ? "[*] " : AInfoType == liWarn ? "[!] " : "";
  // This returns the text Write produced, even when the logger is muted. A filtered line returns
  // "".
  return app->Write(prefix + AFormatting, AData);
}

std::string TLog::Info(const std::string& AFormatting, const TFormatData& AData,
                       TLogLevel ALevel) {
  return Info(AFormatting, AData, liNone, ALevel);
}

void TLog::Info(const std::string& AText, TLogLevel ALevel) {
  // AText is written verbatim, never formatted.
  if (TLogger* app = AppLog(ALevel)) app->Write(AText);
}

void TLog::Attn(const std::string& AText, TLogLevel ALevel) {
  if (TLogger* app = AppLog(ALevel)) app->Write("[*] " + AText);
}

void TLog::Warn(const std::string& AFormatting, const TFormatData& AData, TLogLevel ALevel) {
  Info(AFormatting, AData, liWarn, ALevel);
}

void TLog::Warn(const std::string& AText, TLogLevel ALevel) {
  if (TLogger* app = AppLog(ALevel)) app->Write("[!] " + AText);
}

void TLog::Cfg(TLogDataAction ADataAction, TLogLevel ALevel, const std::string& AFilename,
               const std::string& AParam, const std::string& AValue,
               const std::string& ASection) {
  if (TLogger* app = AppLog(ALevel)) {
    // Produces "a.ini|W: [section] key=value", since this Write inserts ": " after the prefix.
    app->Write(FileNamePart(AFilename) + ActionTag(ADataAction), "[%s] %s=%s",
               {ASection, AParam, AValue});
  }
}

void TLog::Err(const std::string& AText) {
  TLogger* err = State().err;
  // Errors are never filtered by level. Before Init the process stops with this text at location
  // "-".
  if (!err) StopWithoutErrorLog(Exception(AText), "-");
  err->Write(AText);
}

void TLog::Err(const std::string& AText, const std::string& AMethod) {
  TLogger* err = State().err;
  if (!err) StopWithoutErrorLog(Exception(AText), AMethod);
  err->Write(AMethod + " " + AText);
}

void TLog::Err(const std::exception& E, const std::string& AMethod) {
  TLogger* err = State().err;
  if (!err) StopWithoutErrorLog(E, AMethod);
  // Written as "Class on Method: message".
  err->Write(&E, AMethod);
}

void TLog::Err(const std::exception& E, const std::string& AMethod,
               const std::string& AComment) {
  TLogger* err = State().err;
  if (!err) StopWithoutErrorLog(E, AMethod, AComment);
  err->Write(&E, AMethod, AComment);
}

}  // namespace ostrel
