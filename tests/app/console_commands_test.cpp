// Drives the running ss through its command file link "@ss._stdin_" in its working
// folder and checks the operator's view: the echo, every command's reply, the "?"
// listing, bad input, the re-created command file, and quit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::test;
using TLines = std::vector<std::string>;

// Minutes since the epoch of a "ddmmyyyyhhnn" text, its zone taken as UTC.
long Minutes(const std::string& ADigits) {
  std::tm tm{};
  tm.tm_mday = std::stoi(ADigits.substr(0, 2));
  tm.tm_mon = std::stoi(ADigits.substr(2, 2)) - 1;
  tm.tm_year = std::stoi(ADigits.substr(4, 4)) - 1900;
  tm.tm_hour = std::stoi(ADigits.substr(8, 2));
  tm.tm_min = std::stoi(ADigits.substr(10, 2));
  return static_cast<long>(timegm(&tm) / 60);
}

size_t CountOf(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++n;
  return n;
}

// A private folder for ss (own TMPDIR, configuration and working folder), with no
// kernel host configured.
class SsConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    fExe = BuiltProgram("app/ss");
    ASSERT_FALSE(fExe.empty()) << "SS_BINARY_DIR is not set";
    ASSERT_TRUE(fs::exists(fExe)) << fExe;
    fDir = MakeTempDir("ss_console_");
    ASSERT_FALSE(fDir.empty());
    for (const char* sub : {"tmp", "work", "cfg"}) fs::create_directories(fDir / sub);
    std::ofstream(fDir / "cfg" / "ventar.ini")
        << "[LOGS]\nALL_LOGS_PATH=" << (fDir / "logs").string() << "\n";
    std::ofstream(fDir / "file") << "a file, not a folder";
  }

  void TearDown() override {
    KillChild(fPid);
    if (!HasFailure()) fs::remove_all(fDir);
  }

  fs::path Work() const { return fDir / "work"; }
  fs::path Link() const { return Work() / "@ss._stdin_"; }
  std::string Output() const { return ReadAll(fDir / "out"); }

  // Starts ss with its output in a file; standard input is /dev/null (at its end)
  // unless a terminal is named.
  void Start(const std::string& ASwitch = "", const std::string& ATerminal = "") {
    TChildSpec child;
    child.Exe = fExe;
    child.Args = {"-config:" + (fDir / "cfg").string()};
    if (!ASwitch.empty()) child.Args.push_back(ASwitch);
    child.WorkDir = Work();
    child.Output = fOutput.empty() ? fDir / "out" : fOutput;
    child.Env = {{"TMPDIR", (fDir / "tmp").string()}};
    if (!ATerminal.empty()) {
      child.Input = ATerminal;
      child.NewSession = true;
    }
    fPid = StartChild(child);
    ASSERT_GE(fPid, 0);
    if (ASwitch != "-coff") {
      ASSERT_TRUE(WaitFor([&] { return fs::exists(Link()); })) << Output();
    }
  }

  // Exit code of the process; -1 on a time-out or a death by signal.
  int Wait() { return WaitChild(fPid); }

  // Writes ABytes into the command file through the link, once the previous command
  // has been taken (the file is empty again).
  void Write(const std::string& ABytes) {
    ASSERT_TRUE(WaitFor([&] {
      std::error_code ec;
      return fs::exists(Link(), ec) && fs::file_size(Link(), ec) == 0 && !ec;
    })) << Output();
    std::ofstream(Link(), std::ios::binary | std::ios::trunc) << ABytes;
  }

  // The output of one pass: from the echo of AEcho to the empty line that ends it.
  std::string Pass(const std::string& ABytes, const std::string& AEcho) {
    const size_t from = Output().size();
    Write(ABytes);
    const std::string echo = "_stdin_> " + AEcho + "\n";
    static const std::regex end(R"((^|\n)> [^\n]*\n\n)");
    std::string pass;
    const bool done = WaitFor([&] {
      const std::string out = Output();
      const size_t at = out.find(echo, from);
      if (at == std::string::npos) return false;
      pass = out.substr(at + echo.size());
      std::smatch m;
      if (!std::regex_search(pass, m, end)) return false;
      pass.resize(m.position(0) + m.length(0) - 1);
      return true;
    });
    EXPECT_TRUE(done) << "no reply to " << AEcho << " in:\n" << Output().substr(from);
    return pass;
  }

  // The reply lines (log lines of other threads left out).
  TLines Reply(const std::string& ACommand) {
    TLines lines;
    std::istringstream in(Pass(ACommand + "\n", ACommand));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("> ")) lines.push_back(line);
    return lines;
  }

  std::string AppLog() const {
    std::string text;
    for (const fs::path& log : FindFiles(fDir / "logs", R"(app_\d{8}\.log)")) text += ReadAll(log);
    return text;
  }

  fs::path fExe, fDir;
  fs::path fOutput;  // standard output and error when not the file "out"
  pid_t fPid = -1;
};

// One ss process, started plainly, per test.
class ConsoleCommands : public SsConsole {
 protected:
  void SetUp() override {
    SsConsole::SetUp();
    if (!HasFatalFailure()) Start();
  }
};

TEST_F(ConsoleCommands, IdentityUptimeHostsRunsAndConfig) {
  const TLines version = Reply("version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0], "> 3.8.0 (100-1)");
  const TLines build = Reply("build");
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(Reply("info"), TLines{"> #15 ss/3.8.0 (100-1)/" + build[0].substr(2)});
  EXPECT_EQ(Reply("info more words"), TLines{"> #15 ss/3.8.0 (100-1)/" + build[0].substr(2)});

  const TLines uptime = Reply("uptime");
  ASSERT_EQ(uptime.size(), 1u);
  EXPECT_TRUE(std::regex_match(uptime[0], std::regex(R"(> 00:00:\d\d:::\d{3})"))) << uptime[0];

  EXPECT_EQ(Reply("hosts"), TLines{"> "});
  // No run yet: nothing listed, every total zero.
  EXPECT_EQ(Reply("runs"),
            (TLines{"> Выполняется: 0, в очереди: 0",
                    "> С запуска: запущено 0, завершено 0, с ошибкой 0; дольше всех в очереди "
                    "00:00:00:::000, дольше всех выполнялся 00:00:00:::000"}));

  const TLines config = Reply("config");
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(config[0], "> [Общие]");
  EXPECT_NE(std::find(config.begin(), config.end(), "> | - Путь к рабочей директории=" +
                                                        Work().string()),
            config.end());
  EXPECT_EQ(Reply("config bogus"), TLines{"> Некорректное значение параметра: bogus"});
  const auto ini = fDir / "cfg" / "ventar.ini";
  fs::remove(ini);
  EXPECT_EQ(Reply("config save"), TLines{"> "});
  EXPECT_NE(ReadAll(ini).find("RequestTimeout=120"), std::string::npos);
}

TEST_F(ConsoleCommands, HelpListingAndFormats) {
  const TLines list = Reply("?");
  const std::set<std::string> expected = {
      "> quit - выход",
      "> info - полная информация",
      "> version - версия приложения",
      "> build - информация о сборке",
      "> config - конфигурация",
      "> hosts - серверные подключения",
      "> log - управление протоколированием",
      "> uptime - время беспрерывной работы",
      "> runs - выполняемые сценарии и очередь запуска",
      "> preserve - вкл/выкл сохранение сценариев перед выполнением на диск",
      "> module - просмотр модулей",
  };
  ASSERT_EQ(list.size(), expected.size() + 2) << testing::PrintToString(list);
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end() - 2), expected);
  EXPECT_EQ(list[list.size() - 2], "> ________");  // as long as "preserve"
  EXPECT_EQ(list.back(), "> Для просмотра формата выполнения команды введите: \"<команда> ?\"");

  EXPECT_EQ(Reply("quit ?"), TLines{"> quit "});
  EXPECT_EQ(Reply("config ?"), TLines{"> config [save]"});
  EXPECT_EQ(Reply("preserve ?"), TLines{"> preserve [on <каталог> | off]"});
  EXPECT_EQ(Reply("module ?"), TLines{"> module [list, methods <name>]"});
  const TLines runs = Reply("runs ?");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), "> runs ");
  EXPECT_EQ(runs.back(),
            ">  С запуска: запущено, завершено, с ошибкой; дольше всех в очереди, дольше всех "
            "выполнялся");
  EXPECT_EQ(Reply("log ?"),
            (TLines{"> log ",
                    ">  list - cписок регистраторов",
                    ">  mute <наименование> <off | term | file | full> - подавление вывода",
                    ">  level <release | debug | trace> - уровень протоколирования"}));

  const TLines unknown = {"> Неизвестная команда",
                          "> Введите \"?\" для просмотра списка доступных команд"};
  EXPECT_EQ(Reply("Quit"), unknown);
  EXPECT_EQ(Reply("reinit ?"), TLines{"> reinit "});
}

TEST_F(ConsoleCommands, LogListMuteAndLevel) {
  const TLines list = Reply("log list");
  EXPECT_NE(std::find(list.begin(), list.end(), "> app"), list.end());
  EXPECT_NE(std::find(list.begin(), list.end(), "> err"), list.end());

  struct {
    std::string command;
    TLines reply;
  } cases[] = {
      {"log", {"> Недостаточно параметров"}},
      {"log mute", {"> Недостаточно параметров"}},
      {"log mute err term", {"> [err] Подавление вывода: терминал"}},
      {"log mute err", {"> [err] Подавление вывода: терминал"}},
      {"log mute err loud", {"> Некорректное значение параметра: loud"}},
      {"log mute err", {"> [err] Подавление вывода: терминал"}},
      {"log mute err file", {"> [err] Подавление вывода: файл"}},
      {"log mute err full", {"> [err] Подавление вывода: полное"}},
      {"log mute err off", {"> [err] Подавление вывода: выключено"}},
      {"log mute nosuch", {"> Журнал \"nosuch\" не найден"}},
      {"log mute nosuch term", {"> Журнал \"nosuch\" не найден"}},
      {"log level", {"> Уровень протоколирования: release"}},
      {"log level debug", {"> Уровень протоколирования: debug"}},
      {"log levels trace", {"> Уровень протоколирования: trace"}},
      {"log level verbose", {"> Некорректное значение параметра: verbose"}},
      {"log level", {"> Уровень протоколирования: trace"}},
      {"log Level", {"> Некорректное значение параметра: Level"}},
      {"log level release", {"> Уровень протоколирования: release"}},
      {"log \"mute err\" off", {"> Некорректное значение параметра: \"mute err\""}},
      {"log bogus", {"> Некорректное значение параметра: bogus"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Reply(c.command), c.reply) << c.command;
}

TEST_F(ConsoleCommands, PreserveAndModule) {
  const std::string work = Work().string();
  EXPECT_EQ(Reply("preserve"), TLines{"> preserve=off"});
  EXPECT_EQ(Reply("preserve maybe"), TLines{"> Некорректное значение параметра: maybe"});
  EXPECT_EQ(Reply("preserve on scripts"), TLines{"> preserve=on (" + work + "/scripts/)"});
  EXPECT_TRUE(fs::is_directory(Work() / "scripts"));
  EXPECT_EQ(Reply("preserve on"), TLines{"> preserve=on (" + work + "/)"});
  // Below a file: no folder can be made there, and the setting stays.
  const std::string bad = (fDir / "file" / "sub").string() + "/";
  EXPECT_EQ(Reply("preserve on " + (fDir / "file" / "sub").string()),
            TLines{"> Ошибка доступа к директории: " + bad});
  EXPECT_EQ(Reply("preserve maybe"), TLines{"> Некорректное значение параметра: maybe"});
  EXPECT_EQ(Reply("preserve"), TLines{"> preserve=on (" + work + "/)"});
  EXPECT_EQ(Reply("preserve off"), TLines{"> preserve=off"});

  EXPECT_EQ(Reply("module"), TLines{"> Недостаточно параметров"});
  EXPECT_EQ(Reply("module foo"), TLines{"> Недостаточно параметров"});
  EXPECT_EQ(Reply("module list"), TLines{"> VentarModule"});
  EXPECT_EQ(Reply("module list x"), TLines{"> Некорректное значение параметра"});
  EXPECT_EQ(Reply("module methods ventarmodule"), TLines{"> Некорректное значение параметра"});
  const TLines methods = Reply("module methods VentarModule");
  EXPECT_EQ(methods.size(), 26u);
  for (const std::string& line : methods)
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(> \w+ #.*)"))) << line;
}

TEST_F(ConsoleCommands, BadInputGetsARepliesAndTheReaderGoesOn) {
  const TLines unknown = {"> Неизвестная команда",
                          "> Введите \"?\" для просмотра списка доступных команд"};
  // UTF-16 with a byte-order mark.
  const std::string utf16("\xFF\xFEv\0e\0r\0s\0i\0o\0n\0\r\0\n\0", 20);
  EXPECT_NE(Pass(utf16, "version").find("> 3.8.0 (100-1)\n"), std::string::npos);
  // Binary data: shown masked, answered as an unknown line; the next line follows,
  // once its line end comes or the next command replaces the file.
  const std::string binary("\x01\x1B\x00\xFF\xFE\x80 z\nrest", 13);
  EXPECT_NE(Pass(binary, "?????? z").find("> Неизвестная команда\n"), std::string::npos);
  EXPECT_EQ(Output().find("_stdin_> rest\n"), std::string::npos);
  // A very long line is cut, not lost.
  const std::string longLine(200000, 'x');
  EXPECT_NE(Pass(longLine + "\n", std::string(65536, 'x')).find("> Неизвестная команда\n"),
            std::string::npos);
  EXPECT_NE(Output().find("_stdin_> rest\n"), std::string::npos);
  // An empty line prints nothing; the lines after it in the same write run, in order.
  const size_t from = Output().size();
  Write("\nversion\n");
  EXPECT_EQ(Reply("uptime").size(), 1u);
  const size_t version = Output().find("_stdin_> version", from);
  EXPECT_NE(version, std::string::npos);
  EXPECT_LT(version, Output().find("_stdin_> uptime", from));
  EXPECT_EQ(Reply("   "), unknown);
  EXPECT_EQ(Reply("version"), TLines{"> 3.8.0 (100-1)"});
}

TEST_F(ConsoleCommands, DeletedCommandFileComesBackAndQuitEndsTheProcess) {
  const fs::path target = fs::read_symlink(Link());
  EXPECT_EQ(Reply("version"), TLines{"> 3.8.0 (100-1)"});
  fs::remove(target);
  fs::remove(Link());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Link()) && fs::exists(target); })) << Output();
  EXPECT_EQ(fs::read_symlink(Link()), target);
  EXPECT_EQ(Reply("version"), TLines{"> 3.8.0 (100-1)"});
  EXPECT_EQ(Reply("version"), TLines{"> 3.8.0 (100-1)"});  // the same command again

  Write("quit\n");
  EXPECT_EQ(Wait(), 0) << Output();
  EXPECT_NE(Output().find("_stdin_> quit\n"), std::string::npos);
  EXPECT_NE(AppLog().find("Останов..."), std::string::npos);
  // The link goes with the reader; the command file stays in the temporary folder.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link())));
}

// The stamp in the build line is the time of the link that wrote the program (the
// first twelve digits are the file's own time), not of an earlier configure run.
TEST_F(ConsoleCommands, BuildStampIsTheTimeTheProgramWasLinked) {
  const TLines build = Reply("build");
  ASSERT_EQ(build.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      build[0], m, std::regex(R"(> (\d{12})\d\d\[35\]WIN64@build_3\.8\.0_100_(\d{8})_(\d{4}))")))
      << build[0];
  const long written = Minutes(m[1].str());
  const long stamped = Minutes(m[2].str() + m[3].str());
  EXPECT_LE(stamped, written) << build[0];
  EXPECT_GE(stamped, written - 2) << build[0];
}

TEST_F(ConsoleCommands, ReinitReloadsTheConfiguration) {
  const std::string pass = Pass("reinit\n", "reinit");
  EXPECT_NE(pass.find("Конфигурация:"), std::string::npos) << pass;
  EXPECT_TRUE(pass.ends_with("\n> \n") || pass == "> \n") << pass;
  EXPECT_EQ(Reply("version"), TLines{"> 3.8.0 (100-1)"});
}

// The listing is one entry of a CR LF log: no bare LF inside, no empty line after it,
// and no blank line on the console either.
TEST_F(ConsoleCommands, ConfigurationListingKeepsTheLogLineEnds) {
  Pass("reinit\n", "reinit");
  ASSERT_TRUE(WaitFor([&] { return CountOf(AppLog(), "Конфигурация:\r\n") >= 2; })) << AppLog();
  const std::string log = AppLog();
  for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1))
    ASSERT_TRUE(at > 0 && log[at - 1] == '\r') << "bare LF at " << at << " of\n" << log;
  EXPECT_EQ(log.find("\r\n\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n\r\n"), std::string::npos) << log;
  const std::string out = Output();
  const size_t listing = out.find("Конфигурация:");
  ASSERT_NE(listing, std::string::npos) << out;
  EXPECT_EQ(out.find("\n\n", listing), out.find("\n> \n\n", listing) + 3) << out;
}

TEST_F(SsConsole, TerminalLinesAreTakenAsWellUntilItsEnd) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  Start("", ptsname(master));
  auto type = [&](const std::string& AText) {
    ASSERT_EQ(write(master, AText.data(), AText.size()), static_cast<ssize_t>(AText.size()));
  };
  // Typed lines are not echoed by the reader (the terminal shows them).
  type("version\n");
  ASSERT_TRUE(WaitFor([&] { return Output().find("> 3.8.0 (100-1)\n\n") != std::string::npos; }))
      << Output();
  EXPECT_EQ(Output().find("_stdin_> version"), std::string::npos);
  type("\x04");  // the end of the terminal's input
  EXPECT_EQ(Reply("uptime").size(), 1u);
  type("quit\n");  // no longer read
  EXPECT_EQ(Reply("version"), TLines{"> 3.8.0 (100-1)"});
  Write("quit\n");
  EXPECT_EQ(Wait(), 0) << Output();
  close(master);
}

TEST_F(SsConsole, HostsListsTheKernelConnection) {
  // The kernel simulator on a free port; its standard input stays open while it runs.
  // Both ends close on exec; the child opens the read end anew as its input.
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  const fs::path portFile = fDir / "port";
  TChildSpec child;
  child.Exe = BuiltProgram("tools/kernel-sim");
  child.Args = {"--port", "0", "--port-file", portFile.string(), "--quiet-nop"};
  child.Input = "/proc/self/fd/" + std::to_string(input[0]);
  child.Output = fDir / "sim.out";
  pid_t simPid = StartChild(child);
  ASSERT_GE(simPid, 0);
  close(input[0]);
  std::string port;
  EXPECT_TRUE(WaitFor([&] {
    port = ReadAll(portFile);
    return !port.empty() && port.back() == '\n';
  })) << ReadAll(fDir / "sim.out");
  while (!port.empty() && std::isspace(static_cast<unsigned char>(port.back()))) port.pop_back();
  std::ofstream(fDir / "cfg" / "ventar.ini", std::ios::app)
      << "[KRN]\nKRN_SERVER=127.0.0.1\nKRN_PORT=" << port << "\n";
  Start();
  TLines hosts;
  WaitFor([&] {
    hosts = Reply("hosts");
    return hosts != TLines{"> "};
  });
  ASSERT_EQ(hosts.size(), 1u) << Output();
  EXPECT_TRUE(std::regex_match(hosts[0], std::regex(R"(> \[[0-9A-F]+\] .*127\.0\.0\.1.* - .+)")))
      << hosts[0];
  KillChild(simPid);
  close(input[1]);
}

// Standard output on a pipe whose reader went away: the writes fail, the server goes
// on and still takes its commands.
TEST_F(SsConsole, ClosedOutputPipeDoesNotEndTheServer) {
  fOutput = fDir / "pipe";
  ASSERT_EQ(mkfifo(fOutput.c_str(), 0600), 0);
  const int reader = open(fOutput.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Start();
  close(reader);
  Write("version\n");  // its echo and reply go to the closed pipe
  Write("version\n");
  Write("quit\n");
  EXPECT_EQ(Wait(), 0) << "ended by a signal or with another code";
  EXPECT_TRUE(WaitFor([&] { return AppLog().find("Останов...") != std::string::npos; })) << AppLog();
}

TEST_F(SsConsole, CoffStartsNoReader) {
  Start("-coff");
  ASSERT_TRUE(WaitFor([&] { return Output().find("Конфигурация:") != std::string::npos; }))
      << Output();
  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0) << Output();
  EXPECT_EQ(Output().find("_stdin_"), std::string::npos) << Output();
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link())));
}

}  // namespace
