/*
 * Implements the operator's console commands as functions that take the split command line, with
 * the command word in args[0], and return the reply text. RegisterModuleCommands and
 * RegisterAppCommands put them in the console's command table, each with a description and an
 * optional usage text. TAppConsole adapts the application shell's console interface to the console
 * functions and maps shell colours to console colours. InitializeAppConsole initialises the
 * console before it makes that adapter the shell's console.
 */
#include "app/commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/application.h"
#include "app/ventar_app.h"
#include "config/config.h"
#include "console/console.h"
#include "console/console_text.h"
#include "foundation/date_time.h"
#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "foundation/param_list.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "link/kivo_client.h"
#include "logging/log.h"
#include "platform/process.h"
#include "platform/safe_files.h"
#include "script/py_thread.h"
#include "script/run_watch.h"
#include "script/ventar_module.h"

namespace ostrel {

namespace {

using TArgs = std::vector<std::string>;

// The reply when a command lacks a word it needs. kBadValue is used alone by CmdModule and with
// the offending word through BadValue.
const std::string kTooFew = "Недостаточно параметров";
const std::string kBadValue = "Некорректное значение параметра";
// The only module "module list" reports and the only name "module methods" accepts.
const std::string kModuleName = "VentarModule";

std::string BadValue(const std::string& AWord) { return kBadValue + ": " + AWord; }

// Throws instead of dereferencing a null instance, so a config command run before the
// configuration exists ends with this exception rather than a reply.
TConfig& Config() {
  TConfig* config = TConfig::Instance();
  if (!config) throw Exception("Конфигурация не создана");
  return *config;
}

// --- quit, info, version, build, uptime, reinit ---

std::string CmdQuit(const TArgs&) { OrderlyExit(0); }
std::string CmdInfo(const TArgs&) { return VentarApp::Info(true); }
std::string CmdVersion(const TArgs&) { return VentarApp::Version(); }
std::string CmdBuild(const TArgs&) { return VentarApp::Build(); }
// The time since VentarApp::InitTime, formatted by DurationToStrMs.
std::string CmdUptime(const TArgs&) { return DurationToStrMs(Now() - VentarApp::InitTime()); }

// Gives an empty reply once the reinitialisation returns.
std::string CmdReinit(const TArgs&) {
  VentarApp::Reinit();
  return {};
}

// --- config ---

std::string CmdConfig(const TArgs& args) {
  // A bare "config" lists the settings, one per CRLF-separated line, through a list built with
  // "да" and "нет" as its two texts.
  if (args.size() == 1) {
    TParamStrList list("да", "нет");
    Config().AsStrings(list);
    return list.Text("\r\n");
  }
  // Only "save" is accepted as a second word; any other word is answered with BadValue.
  if (args[1] == "save") {
    Config().Save();
    return {};
  }
  return BadValue(args[1]);
}

// --- hosts ---

std::string CmdHosts(const TArgs&) {
  std::string text;
  // The callback appends each client's ToString as one CRLF-terminated line.
  ForEachClient(
      [&text](IKivoMsgSender& AClient) {
        text += AClient.ToString() + "\r\n";
        return true;
      },
      -1);
  return text;
}

// --- log ---

const std::string kMuteTitle = "Подавление вывода";
const std::string kLevelTitle = "Уровень протоколирования";

// The usage text registered for "log", one CRLF-led line per subcommand, with the shared titles
// lowercased.
std::string LogHelp() {
  return "\r\n list - " + LowerCase("Cписок регистраторов") +
         "\r\n mute <наименование> <off | term | file | full> - " + LowerCase(kMuteTitle) +
         "\r\n level <release | debug | trace> - " + LowerCase(kLevelTitle);
}

// Exact, case-sensitive match; any other word gives nullopt, which callers answer with BadValue.
std::optional<TLoggerMute> MuteOf(const std::string& AWord) {
  if (AWord == "off") return lmOff;
  if (AWord == "term") return lmTerm;
  if (AWord == "file") return lmFile;
  if (AWord == "full") return lmFull;
  return std::nullopt;
}

// The "-" after the switch covers a value outside the four named states.
std::string MuteText(TLoggerMute AState) {
  switch (AState) {
    case lmOff: return "выключено";
    case lmTerm: return "терминал";
    case lmFile: return "файл";
    case lmFull: return "полное";
  }
  return "-";
}

std::optional<TLogLevel> LevelOf(const std::string& AWord) {
  if (AWord == "release") return llRelease;
  if (AWord == "debug") return llDebug;
  if (AWord == "trace") return llTrace;
  return std::nullopt;
}

// "log mute <name>" reports the state, and a fourth word first sets it. The reply shows the state
// read back, e.g. "log mute net file" gives "[net] Подавление вывода: файл". A bad state word is
// answered before any lookup; an unknown logger gives the "not found" reply.
std::string LogMute(const TArgs& args) {
  if (args.size() < 3) return kTooFew;
  const std::string& name = args[2];
  try {
    if (args.size() >= 4) {
      const std::optional<TLoggerMute> state = MuteOf(args[3]);
      if (!state) return BadValue(args[3]);
      TLog::Mute(name, *state);
    }
    return Format("[%s] ", {name}) + kMuteTitle + ": " + MuteText(TLog::Mute(name));
  } catch (const ELoggerNotFoundException&) {
    return Format("Журнал \"%s\" не найден", {name});
  }
}

// Sets the level only when a word follows and it is valid, then always reports the current level.
std::string LogLevel(const TArgs& args) {
  if (args.size() >= 3) {
    const std::optional<TLogLevel> level = LevelOf(args[2]);
    if (!level) return BadValue(args[2]);
    TLog::SetLevel(*level);
  }
  return kLevelTitle + ": " + TLog::Level();
}

std::string CmdLog(const TArgs& args) {
  if (args.size() < 2) return kTooFew;
  if (args[1] == "list") return TLog::List("\r\n");
  if (args[1] == "mute") return LogMute(args);
  // Matches any word that begins with "level", not only "level" itself.
  if (args[1].starts_with("level")) return LogLevel(args);
  return BadValue(args[1]);
}

// --- preserve ---

// Sets the folder scripts are preserved in; the error reply when it cannot be made.
std::optional<std::string> PreserveOn(const TArgs& args) {
  // "preserve on" without a folder preserves into the application's cache directory.
  if (args.size() == 2) {
    SetPreserveFolder(NormalizePath(VentarApp::CacheDir(), true));
    return std::nullopt;
  }
  const std::string folder = NormalizePath(args[2], true);
  // The directory checked drops the last character of the normalised folder when it is longer than
  // one character. SetPreserveFolder still gets the full normalised text.
  const std::filesystem::path dir(folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder);
  // Scripts must not be written where another user could read or swap them.
  if (const std::string problem = PrepareConfiguredFolder(dir.string(), kSharedFolderMode);
      !problem.empty()) {
    // The log gets the detailed problem; the operator's reply names only the folder.
    TLog::Warn("Папка для сохранения сценариев не используется: %s", {problem});
    return Format("Ошибка доступа к директории: %s", {folder});
  }
  // Set only after the folder passed preparation, so a failed "on" leaves the previous setting in
  // place.
  SetPreserveFolder(folder);
  return std::nullopt;
}

// Without a subcommand it only reports. The reply is "preserve=off" or "preserve=on (<folder>)",
// built from args[0] and the folder read back.
std::string CmdPreserve(const TArgs& args) {
  if (args.size() >= 2) {
    if (args[1] == "on") {
      if (auto error = PreserveOn(args)) return *error;
    } else if (args[1] == "off") {
      SetPreserveFolder("");
    } else {
      return BadValue(args[1]);
    }
  }
  const std::string folder = PreserveFolder();
  return args[0] + "=" + (folder.empty() ? std::string("off") : "on (" + folder + ")");
}

// --- runs ---

std::string CmdRuns(const TArgs&) { return RunsReport(); }

// --- module ---

std::string CmdModule(const TArgs& args) {
  if (args.size() < 2) return kTooFew;
  // Two words reply only for "module list"; "module methods" without a name, or any other second
  // word, gets kTooFew.
  if (args.size() == 2) return args[1] == "list" ? kModuleName + "\r\n" : kTooFew;
  // Three or more words are accepted only as "methods VentarModule".
  if (args[1] != "methods" || args[2] != kModuleName) return kBadValue;
  std::string text;
  for (const TVentarModuleMethod& method : VentarModuleMethodTable())
    text += method.fMethodName + " #" + method.fDocString + "\r\n";
  return text;
}

// --- the console of the application shell ---

TConsoleColor ColorOf(TShellColor AColor) {
  // Shell colours without a console counterpart print in the default colour.
  switch (AColor) {
    case scRed: return ccRed;
    case scGreen: return ccGreen;
    case scYellow: return ccYellow;
    case scMagenta: return ccMagenta;
    case scCyan: return ccCyan;
    default: return ccDefault;
  }
}

class TAppConsole : public IShellConsole {
 public:
  void Write(const std::string& AText, TShellColor AColor) override {
    ConsoleWrite(AText, ColorOf(AColor));
  }
  void WriteLn(const std::string& AText, TShellColor AColor) override {
    ConsoleWriteLn(AText, ColorOf(AColor));
  }
  void SetTitle(const std::string& ATitle) override {
    // The terminal title escape sequence is written only to a terminal, so redirected output gets
    // no escape bytes.
    if (StdoutIsTerminal()) ConsoleWrite("\033]0;" + ATitle + "\007");
  }
  void RegisterStartupCommands() override { RegisterModuleCommands(); }
  // Qualified so it calls the namespace function; an unqualified name would find this member and
  // call itself.
  void RegisterAppCommands() override { ostrel::RegisterAppCommands(); }
  void SetHelpFooter(const std::string& AFooter) override {
    // The lambda keeps its own copy of the footer and appends it each time the help text is built.
    SetConsoleHelpFooter([AFooter](std::string& AText) { AText += AFooter; });
  }
  void StartReader(std::function<std::string(const std::string&)> AUnknownLine) override {
    // The shell's handler receives the lines the console passes to its line handler.
    SetConsoleLineHandler(std::move(AUnknownLine));
  }
};

}  // namespace

void RegisterModuleCommands() {
  RegisterConsoleCommand("preserve", "Вкл/выкл сохранение сценариев перед выполнением на диск",
                         CmdPreserve, "[on <каталог> | off]");
  RegisterConsoleCommand("module", "Просмотр модулей", CmdModule, "[list, methods <name>]");
}

void RegisterAppCommands() {
  RegisterConsoleCommand("quit", "Выход", CmdQuit);
  RegisterConsoleCommand("info", "Полная информация", CmdInfo);
  RegisterConsoleCommand("version", "Версия приложения", CmdVersion);
  RegisterConsoleCommand("build", "Информация о сборке", CmdBuild);
  RegisterConsoleCommand("config", "Конфигурация", CmdConfig, "[save]");
  RegisterConsoleCommand("hosts", "Серверные подключения", CmdHosts);
  // Registered with an empty description.
  RegisterConsoleCommand("reinit", "", CmdReinit);
  RegisterConsoleCommand("log", "Управление протоколированием", CmdLog, LogHelp());
  RegisterConsoleCommand("uptime", "Время беспрерывной работы", CmdUptime);
  // The usage of "runs" is taken from RunsFormat.
  RegisterConsoleCommand("runs", "Выполняемые сценарии и очередь запуска", CmdRuns, RunsFormat());
}

void InitializeAppConsole() {
  // Made once on the first call and never deleted, so the shell may print through it until the
  // process ends. It is handed over only after InitializeConsole.
  static TAppConsole* console = new TAppConsole;  // printed through until the process ends
  InitializeConsole();
  SetShellConsole(console);
}

void FinalizeAppConsole() { FinalizeConsole(); }

}  // namespace ostrel
