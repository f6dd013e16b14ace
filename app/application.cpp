#include "app/application.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <pwd.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/bundle_info.h"
#include "app/help.h"
#include "app/service.h"
#include "app/service_monitor.h"
#include "app/ventar_app.h"
#include "config/config.h"
#include "foundation/command_line.h"
#include "foundation/crash_report.h"
#include "foundation/data.h"
#include "foundation/date_time.h"
#include "foundation/exceptions.h"
#include "foundation/exit_codes.h"
#include "foundation/format.h"
#include "foundation/param_list.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "link/kivo_client.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "platform/control_socket.h"
#include "platform/journal.h"
#include "platform/systemd.h"
#include "platform/safe_files.h"
#include "script/run_watch.h"

namespace ostrel {

// --- the plain console ---

namespace {

const char* AnsiColor(TShellColor AColor) {
  switch (AColor) {
    case scRed: return "\033[91m";
    case scGreen: return "\033[92m";
    case scYellow: return "\033[93m";
    case scMagenta: return "\033[95m";
    case scCyan: return "\033[96m";
    default: return "";
  }
}

class TPlainConsole : public IShellConsole {
 public:
  void Write(const std::string& AText, TShellColor AColor) override { Print(AText, AColor, false); }
  void WriteLn(const std::string& AText, TShellColor AColor) override { Print(AText, AColor, true); }
  void SetTitle(const std::string& ATitle) override {
    if (StdoutIsTerminal()) Print("\033]0;" + ATitle + "\007", scDefault, false);
  }
  void RegisterStartupCommands() override {}
  void RegisterAppCommands() override {}
  void SetHelpFooter(const std::string&) override {}
  void StartReader(std::function<std::string(const std::string&)>) override {}

 private:
  void Print(const std::string& AText, TShellColor AColor, bool ALineEnd) {
    std::lock_guard<std::mutex> guard(fLock);
    const bool colour = AColor != scDefault && StdoutIsTerminal();
    std::string text = colour ? AnsiColor(AColor) + AText + "\033[0m" : AText;
    if (ALineEnd) text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0) std::clearerr(stdout);
  }
  std::mutex fLock;
};

std::atomic<IShellConsole*> gShellConsole{nullptr};

}  // namespace

void SetShellConsole(IShellConsole* AConsole) { gShellConsole = AConsole; }

IShellConsole& ShellConsole() {
  static TPlainConsole* plain = new TPlainConsole;  // used until _exit
  IShellConsole* console = gShellConsole;
  return console ? *console : *plain;
}

// --- process-wide run state of the application ---

namespace {

struct TAppState {
  std::mutex lock;  // serialises Startup (service main thread) with Reinit (console)
  bool firstStart = true;
  std::atomic<bool> configured{false};  // a configuration has been loaded and applied
  TInstanceGuard guard;
  TKivoMsgHandlerFactory kernelHandlers;
  TKivoMsgHandler kernelAtOnce;
  TControlSocket control;  // service mode, once ready
  const TManagerEnvironment* manager = nullptr;
  TServiceMonitor* monitor = nullptr;
  TLinkCounters* linkCounters = nullptr;
};

TAppState& App() {
  static TAppState* state = new TAppState;  // used by the exit path until _exit
  return *state;
}

void OnExit() {
  if (TLog::Exists()) TLog::Info("Останов...");
  VentarApp::Running = false;
  App().control.Close();
}

}  // namespace

void InitializeApplication(const TManagerEnvironment& AManager, TServiceMonitor& AMonitor,
                           TLinkCounters& ALinkCounters, TKivoMsgHandlerFactory AKernelHandlers,
                           TKivoMsgHandler AKernelAtOnce) {
  VentarApp::Initialize();
  App().manager = &AManager;
  App().monitor = &AMonitor;
  App().linkCounters = &ALinkCounters;
  App().firstStart = true;
  App().kernelHandlers = std::move(AKernelHandlers);
  App().kernelAtOnce = std::move(AKernelAtOnce);
  SetExitHook(OnExit);
}

void FinalizeApplication() {
  App().guard.Release();
  VentarApp::Finalize();
}

// --- command line ---

namespace {

// PCRE2 match of ASubject; the captured groups (group 0 = whole match) or none.
std::optional<std::vector<std::string>> MatchOnce(const std::string& APattern,
                                                  const std::string& ASubject,
                                                  uint32_t AOptions) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, void (*)(pcre2_code*)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(APattern.c_str()), PCRE2_ZERO_TERMINATED,
                    AOptions | PCRE2_UTF, &err, &offset, nullptr),
      pcre2_code_free);
  if (!code) throw Exception("Некорректный шаблон " + APattern);
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
  int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(ASubject.data()),
                       ASubject.size(), 0, 0, data.get(), nullptr);
  if (rc <= 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  std::vector<std::string> groups;
  for (int i = 0; i < rc; ++i)
    groups.push_back(ov[2 * i] == PCRE2_UNSET
                         ? std::string()
                         : ASubject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
  return groups;
}

// The switch characters in ascending order, joined with "|" and wrapped in "[...]".
std::string KeyPattern() {
  std::string chars = "/-";
  std::sort(chars.begin(), chars.end());
  std::string cls;
  for (char c : chars) cls += (cls.empty() ? "" : "|") + std::string(1, c);
  return "[" + cls + "](\\w+)(?:=(.+)){0,1}";
}

}  // namespace

std::string ParseKey(const std::string& AParam) {
  auto groups = MatchOnce(KeyPattern(), AParam, PCRE2_CASELESS);
  return groups && groups->size() > 1 ? (*groups)[1] : std::string();
}

int TelemetryPeriod(std::string* AWarning) {
  const TSwitchNumber key = SwitchNumber("telemetry", 0, INT32_MAX, 0, "0 (выключено)");
  if (AWarning) *AWarning = key.fWarning;
  return static_cast<int>(key.fValue);
}

std::string ServiceCommandLine() {
  std::string line = "\"" + ExePath() + "\" sc@RUN";
  for (size_t i = 1; i < Params().size(); ++i) line += " " + Params()[i];
  return line;
}

std::string ServiceExeFolder(const std::string& ACommandLine) {
  if (ACommandLine.empty()) return {};
  auto groups = MatchOnce("\"([\\w\\W]+)\" sc@RUN", ACommandLine, 0);
  if (!groups || groups->size() < 2) return {};
  const std::string& path = (*groups)[1];
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// --- keys ---

namespace {

constexpr int kExitStrict = 11;

void Say(const std::string& AText, TShellColor AColor = scDefault) {
  ShellConsole().WriteLn(AText, AColor);
}

// A program below /usr is an installed package's: its service keeps to the package's
// folders and user. Any other writes beside its program and in its configuration's
// folder (and below /tmp, which the unit leaves writable).
TServiceSandbox InstallSandbox(std::string& ACommandLine) {
  TServiceSandbox sandbox;
  if (ExePath().starts_with("/usr/")) {
    sandbox.Packaged = true;
    if (getpwnam(PackageName())) sandbox.User = PackageName();
    if (!FindSwitchValue("config")) ACommandLine += " -config:/var/lib/" + std::string(PackageName());
    return sandbox;
  }
  sandbox.Writable = {ServiceExeFolder(ACommandLine)};
  // The configuration's folder (ventar.ini is replaced through a file beside it); a
  // relative one lies below the program's folder.
  const std::string config = TConfig::LocationFromCommandLine();
  std::error_code ec;
  if (config.starts_with("/"))
    sandbox.Writable.push_back(config.ends_with("/") || std::filesystem::is_directory(config, ec)
                                   ? config
                                   : std::filesystem::path(config).parent_path().string());
  return sandbox;
}

void InstallService() {
  if (!IsSilent()) ShellConsole().Write("Установка службы...", scDefault);
  std::string line = ServiceCommandLine();
  const TServiceSandbox sandbox = InstallSandbox(line);
  Service::Install(VentarApp::Alias(), Format("Ventar-3.8 (%s)", {"Сервер сценариев"}),
                   " Выполняет сценарии системы", line, 2, {}, 1, sandbox);
  if (!IsSilent()) Say("Готово", scGreen);
}

void UninstallService() {
  if (!IsSilent()) ShellConsole().Write("Удаление службы...", scDefault);
  bool removed = Service::Remove(VentarApp::Alias());
  if (!IsSilent()) removed ? Say("Готово", scGreen) : Say("Служба не найдена", scRed);
}

void InitConfigOnly() {
  InitLogAndConfig();
  TLog::Info("Инициализация параметров конфигурации...");
  TConfig::Instance()->Load(true);
  OrderlyExit(0);
}

// How long "-reload" waits for the running service's answer; within the manager's
// own time for ExecReload=.
constexpr std::chrono::seconds kReloadWait{60};

// "-reload": asks the running service to reload and tells its outcome: 0 when the
// new settings apply, 1 when they were refused or no service answered.
int AskReload() {
  const std::string path = ControlSocketPath(App().manager->RuntimeDir());
  int err = 0;
  const auto answer = AskControlSocket(path, "reload", kReloadWait, err);
  if (!answer) {
    Say(Format("Служба не ответила (%s): %s", {path, std::system_category().message(err)}), scRed);
    return 1;
  }
  if (*answer == "ok") {
    Say("Настройки перечитаны", scGreen);
    return 0;
  }
  Say(*answer, scRed);
  return 1;
}

// Evaluates the first parameter as a key; clears ARun for install and uninstall.
void EvaluateKey(bool& ARun) {
  const std::string key = ParseKey(ParamStr(1));
  if (key.empty()) return;
  VentarApp::SetRunMode("param:" + key);
  if (key == "cfginit") {
    InitConfigOnly();
  } else if (key == "alias") {
    Say(VentarApp::Alias());
    OrderlyExit(0);
  } else if (key == "version") {
    int major, minor, release, build;
    BundleInfo::Version(major, minor, release, build);
    Say(Format("%d.%d.%d.%d", {major, minor, release, build}));
    OrderlyExit(0);
  } else if (key == "package") {
    Say(BundleInfo::PackageOwner() + "\\" + BundleInfo::PackageName());
    OrderlyExit(0);
  } else if (key == "info") {
    Say(BundleInfo::CompanyName());
    Say(Format("%s-%s", {BundleInfo::ProductName(), VentarApp::Version()}));
    if (BundleInfo::HasReleaseNotes()) Say(BundleInfo::ReleaseNotes());
    OrderlyExit(0);
  } else if (key == "help") {
    Say(CommandLineHelp());
    OrderlyExit(0);
  } else if (key == "reload") {
    OrderlyExit(AskReload());
  } else if (key == "install") {
    InstallService();
    ARun = false;
  } else if (key == "uninstall") {
    UninstallService();
    ARun = false;
  } else {
    VentarApp::SetRunMode("");
    if (IsStrict()) {
      if (!IsSilent()) Say(Format("Не найдена команда: %s", {key}), scRed);
      OrderlyExit(kExitStrict);
    }
  }
}

bool IsServiceMarker(const std::string& AParam) {
  return AParam.size() == 6 && strncasecmp(AParam.c_str(), "sc@RUN", 6) == 0;
}

// A second instance says so, waits for Enter and ends; the exit code tells a
// supervisor that starting again cannot help.
void TakeInstanceGuard() {
  if (App().guard.Acquire(TInstanceGuard::DefaultPath(App().manager->RuntimeDir()))) return;
  if (!IsSilent()) {
    Say("Приложение уже запущено", scRed);
    ReadStdinLine();
  }
  OrderlyExit(kExitInstanceRunning);
}

// What the control socket answers: "ok", or "refused: " and the reason.
std::string AnswerControl(const std::string& ARequest) {
  if (ARequest != "reload") return "refused: unknown request";
  const std::string refusal = Service::Reload();
  return refusal.empty() ? "ok" : "refused: " + refusal;
}

// Service mode, once ready: "-reload" (the unit's ExecReload=) asks here and waits.
void OpenControlSocket(const std::string& APath) {
  const int err = APath.empty() ? ENOENT : App().control.Open(APath, AnswerControl);
  if (err)
    TLog::Warn(Format("Канал управления службой не открыт (%s): %s", {APath, std::system_category().message(err)}));
}

// Service mode: the server's own lines go to the journal through one sender.
void JournalOutput(const std::string&, const std::string& AText, TLoggerChannel AChannel) {
  if (const auto line = JournalLineOf(AText, AChannel))
    JournalSend(static_cast<TJournalPriority>(line->fPriority), AText, line->fRun);
}

// Under a unit that names them, the manager's folders; else the folder of the
// program that the installed unit starts. False when neither is there.
bool TakeServiceFolders() {
  if (const auto folders = App().manager->Folders()) {
    VentarApp::UseManagerFolders(folders->State, folders->Logs);
    return true;
  }
  const std::string folder = ServiceExeFolder(Service::GetPath(VentarApp::Alias()));
  if (folder.empty()) return false;
  SetWorkDir(folder);
  return true;
}

// Service mode: true when the service host reported the service running.
bool StartServiceMode() {
  if (!TakeServiceFolders()) return false;
  VentarApp::SetRunMode("service");
  TLogger::SetOutput(JournalOutput);
  JournalSend(jpNotice, VentarApp::Info(true));
  JournalSend(jpNotice, VentarApp::Session());
  Service::SetReload([] { return VentarApp::Reinit(); });
  TServiceMonitor& monitor = *App().monitor;
  monitor.Start();
  // Found before Python runs: the lock folder may come from the environment.
  const std::string control = ControlSocketPath(App().manager->RuntimeDir());
  return Service::Run(
      VentarApp::Alias(),
      [&monitor, control] {
        try {
          Startup();
          // Configuration and Python are loaded (a failure ended the process).
          monitor.SetReady();
          Service::ReportReady();
          OpenControlSocket(control);
        } catch (const std::exception& E) {
          FatalStop(E, "VentarApp.Startup");
        }
      },
      [] { VentarApp::Running = false; }, *App().manager);
}

// --- console mode ---

void ConsoleOutput(const std::string& AAlias, const std::string& AText, TLoggerChannel AChannel) {
  switch (AChannel) {
    case lchDefault: return Say("\r" + AAlias + "> " + AText, scCyan);
    case lchError: return Say("\r" + AText, scRed);
    case lchTerm: return Say("\r" + AText, scGreen);
    default: return Say("\r" + AText, scDefault);
  }
}

std::string AnswerUnknownLine(const std::string&) {
  return "Неизвестная команда\nВведите \"" + Format("%s", {"?"}) +
         "\" для просмотра списка доступных команд";
}

void StartConsoleMode() {
  VentarApp::SetRunMode("console");
  ShellConsole().SetTitle("Ventar-А: " + VentarApp::Info(false));
  if (!IsSilent()) {
    TLogger::SetOutput(ConsoleOutput);
    Say(VentarApp::Info(true), scYellow);
    Say(VentarApp::Session(), scYellow);
    Say(Format("*** %s ***", {"Сервер сценариев"}), scMagenta);
  }
  InstallConsoleSignals([](int) { OrderlyExit(0); });
  Startup();
  ShellConsole().RegisterAppCommands();
  ShellConsole().SetHelpFooter("\nДля просмотра формата выполнения команды введите: \"" +
                               Format("<команда> %s", {"?"}) + "\"");
  ShellConsole().StartReader(AnswerUnknownLine);
}

// --- main loop ---

// Written only into a working folder no other user can change, never through a link;
// each new reason it cannot be written is told once.
class TAliveFile {
 public:
  void WriteLine() {
    if (fFd < 0) {
      std::string problem = PrepareConfiguredFolder(WorkDir(), kSharedFolderMode);
      if (problem.empty())
        fFd = OpenFileForWrite(AT_FDCWD, WorkDir() + "/" + AliveFileName(),
                               TOpenWrite::kNewOrExisting, O_TRUNC, kSharedFileMode, &problem);
      if (fFd < 0) {
        if (problem != fProblem && TLog::Exists()) TLog::Warn("Файл контроля работы не записан: %s", {problem});
        fProblem = problem;
        return;
      }
    }
    const std::string line = FormatDateTime("dd.mm.yyyy hh:mm:ss", Now()) + "\r\n";
    if (write(fFd, line.data(), line.size()) < 0) Close();
  }
  void Close() {
    if (fFd >= 0) close(fFd);
    fFd = -1;
  }

 private:
  int fFd = -1;
  std::string fProblem;
};

// More than ASeconds whole seconds since ALast (a zero ALast is always due).
bool Due(TDateTime ALast, int ASeconds) {
  return ALast == 0 || DurationToMs(Now() - ALast) / 1000 > ASeconds;
}

void WriteTelemetry() {
  std::string line = TelemetryLine(ReadMemoryStatus());
  if (!line.empty() && TLog::Exists()) TLog::Info(line);
}

void MainLoop(int ATelemetry, bool AAlive, TAliveFile& AFile) {
  TDateTime lastTelemetry = 0, lastAlive = 0;
  while (VentarApp::Running) {
    App().monitor->Beat();
    if (ATelemetry > 0 && Due(lastTelemetry, ATelemetry)) {
      lastTelemetry = Now();
      try {
        WriteTelemetry();
      } catch (...) {
      }
    }
    if (AAlive && VentarApp::InitTime() != 0 && Due(lastAlive, 10)) {
      lastAlive = Now();
      try {
        AFile.WriteLine();
      } catch (...) {
      }
    }
    ServiceMainThreadQueue(100);
  }
}

// Shows the fatal text on the console and waits for Enter (console mode only).
bool ConsoleFatalHook(bool AConsole, const std::string& AText) {
  if (!AConsole) return false;
  ShellConsole().WriteLn(AText, IsSilent() ? scDefault : scRed);
  ReadStdinLine();
  return true;
}

}  // namespace

namespace {

// The decimal number at AAt (at most nine digits), 0 when there is none.
int NumberAt(const std::string& AText, size_t AAt) {
  int number = 0;
  for (size_t i = AAt; i < AText.size() && i < AAt + 9 && std::isdigit(static_cast<unsigned char>(AText[i])); ++i)
    number = number * 10 + (AText[i] - '0');
  return number;
}

// The run a line tells of: "py@<thread>#<run> ..." at its start, or "сценарий #<run>"
// in it; 0 when it names none.
int RunNumberOf(const std::string& AText) {
  const size_t py = AText.find("py@");
  if (py != std::string::npos && py < 80) {
    const size_t hash = AText.find('#', py);
    if (hash != std::string::npos && hash < AText.find(' ', py)) return NumberAt(AText, hash + 1);
  }
  for (const std::string marker : {"сценарий #", "сценария #"})
    if (const size_t at = AText.find(marker); at != std::string::npos)
      return NumberAt(AText, at + marker.size());
  return 0;
}

}  // namespace

std::optional<TJournalLine> JournalLineOf(const std::string& AText, TLoggerChannel AChannel) {
  if (AChannel == lchError) return TJournalLine{jpError, RunNumberOf(AText)};
  if (AChannel != lchMain) return std::nullopt;
  if (AText.starts_with("[!] ")) return TJournalLine{jpWarning, RunNumberOf(AText)};
  if (AText == "Завершение работы..." || AText == "Останов...") return TJournalLine{jpNotice, 0};
  return std::nullopt;
}

std::string TelemetryLine(const TMemoryStatus& AStatus) {
  auto size = [](uint64_t AValue) { return DataSizeToStr(static_cast<int64_t>(AValue), 4); };
  std::vector<std::string> items;
  if (AStatus.WorkingSet) items.push_back("раб=" + size(*AStatus.WorkingSet));
  if (AStatus.PhysAvail && AStatus.PhysTotal)
    items.push_back("физ.своб=" + size(*AStatus.PhysAvail) + "/" + size(*AStatus.PhysTotal));
  if (AStatus.PageAvail && AStatus.PageTotal)
    items.push_back("фп.своб=" + size(*AStatus.PageAvail) + "/" + size(*AStatus.PageTotal));
  if (AStatus.VirtAvail && AStatus.VirtTotal)
    items.push_back("вирт.своб=" + size(*AStatus.VirtAvail) + "/" + size(*AStatus.VirtTotal));
  if (items.empty()) return {};
  std::string line = "ПАМЯТЬ | ";
  for (size_t i = 0; i < items.size(); ++i) line += (i ? "; " : "") + items[i];
  return line;
}

std::string AliveFileName() {
  return Format("%s_%s_%d.alive", {VentarApp::Name(),
                                   FormatDateTime("ddmmyyhhnnss", VentarApp::InitTime()),
                                   ProcessId()});
}

// --- working phase ---

namespace {

// The keys read before the log was up, or read only when first needed, whose values
// cannot be used (the logging keys tell their own, the preparation key at its start).
void WarnOfUnusableKeys() {
  std::vector<std::string> warnings;
  std::string telemetry;
  TelemetryPeriod(&telemetry);
  if (!telemetry.empty()) warnings.push_back(telemetry);
  RunWatchSettingsFromCommandLine(&warnings);
  for (const std::string& warning : warnings) TLog::Warn(warning);
}

}  // namespace

void InitLogAndConfig() {
  TLog::Create(VentarApp::Name() + "-" + VentarApp::Version() + "\\", VentarApp::InitTime());
  TConfig::Create(TConfig::LocationFromCommandLine());
}

void Startup() {
  {
    std::lock_guard<std::mutex> guard(App().lock);
    if (App().firstStart) {
      VentarApp::SetInitTime(Now());
      InitLogAndConfig();
      InstallCrashReport();
      FlushDeferInitialization();
      WarnOfUnusableKeys();
      // An earlier server that ended without a word (killed, or ended by a script)
      // leaves its temporary folder behind: the only trace it has.
      for (uint32_t pid : EndedWithoutExitPath())
        TLog::Warn("Предыдущий процесс сервера (pid %u) завершился без останова", {pid});
      if (const std::string warning = TempRootWarning(); !warning.empty()) TLog::Warn(warning);
      ShellConsole().RegisterStartupCommands();
      App().firstStart = false;
    }
  }
  VentarApp::Reinit();
}

std::string VentarApp::Reinit() {
  try {
    TConfig* config = TConfig::Instance();
    if (!config) throw Exception("Конфигурация не создана");
    if (!config->Load(false)) {
      TLog::Warn(
          "Программа будет завершена после преобразования конфигурации. Проверьте "
          "настройки и повторите запуск...");
      OrderlyExit(0);
    }
    TParamStrList list("да", "нет");
    list.SetOffset(2);
    config->AsStrings(list);
    TLog::Info("Конфигурация:\r\n" + list.Joined("\r\n"));
    RecreateKernelClient(App().kernelHandlers, App().kernelAtOnce, App().linkCounters);
    App().configured = true;
    return {};
  } catch (const std::exception& E) {
    TLog::Err(E, "Config.Load");
    TLog::Info(
        "Ошибка при чтении конфигурации или применении прочитанных параметров (см. лог "
        "ошибок). Возможно приложению не удается интерпретировать некоторые параметры. "
        "Пожалуйста, проверьте правильность установки параметров и повторите запуск...");
    // A typing error in the settings must not take a running alarm server down; at
    // start there is nothing to keep, and the failure must show in the exit code.
    if (App().configured) {
      TLog::Warn("Настройки не изменены: сервер продолжает работу с прежними настройками");
      // The reason goes into one status line and one answer line.
      std::string reason = E.what();
      for (char& c : reason)
        if (c == '\r' || c == '\n') c = ' ';
      return reason.empty() ? "ошибка конфигурации" : reason;
    }
    OrderlyExit(kExitConfig);
  }
}

int VentarApp::Run() {
  TLogger::SetHeader(&VentarApp::WriteLogHeader);
  const int telemetry = TelemetryPeriod();
  const bool alive = FindSwitch("alivectrl");
  bool console = true, run = true;
  TAliveFile aliveFile;
  try {
    EvaluateKey(run);
    if (run) TakeInstanceGuard();
    if (run && IsServiceMarker(ParamStr(1))) {
      console = false;
      run = false;
      // Set before the host starts, so that a stop arriving while it reports
      // running cannot be overwritten afterwards.
      Running = true;
      if (!StartServiceMode()) Running = false;
    }
    if (!Running) Running = run;
    if (!Running) return 0;
    if (console) StartConsoleMode();
    MainLoop(telemetry, alive, aliveFile);
    if (TLog::Exists()) TLog::Info("Завершение работы...");
    aliveFile.Close();
    if (!run) Service::Terminate(0);
  } catch (const std::exception& E) {
    FatalStop(E, "VentarApp.Run", "",
              [console](const std::string& AText) { return ConsoleFatalHook(console, AText); });
  }
  return 0;
}

}  // namespace ostrel
