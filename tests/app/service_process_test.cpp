// Installs, removes and runs the built ss as a service in a private unit folder, with
// the test in the role of systemd: it binds the notification socket and sends the
// signals. The executable is linked into the test's folder because service mode
// makes the executable's folder the working folder.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::test;
using namespace std::chrono_literals;

// systemd-analyze's exposure of the unit ss -install writes for a program outside
// /usr, in tenths: 2.4 measured with systemd 252 (the test prints it); root, writing
// beside its program, cannot come down to the packaged unit's 2.0.
constexpr int kOwnFolderUnitScore = 30;

// A local port where no kernel listens.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// The state letter of /proc/<pid>/stat ('T' when stopped).
char ProcessState(pid_t APid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(APid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path built = BuiltProgram("app/ss");
    ASSERT_FALSE(built.empty()) << "SS_BINARY_DIR is not set";
    fDir = MakeTempDir("ss_service_process_");
    ASSERT_FALSE(fDir.empty());
    for (const char* sub : {"bin", "tmp", "work", "cfg", "units"}) fs::create_directories(fDir / sub);
    fExe = fDir / "bin" / "ss";
    std::error_code ec;
    fs::create_hard_link(built, fExe, ec);
    if (ec) fs::copy_file(built, fExe);
    std::ofstream(fDir / "cfg" / "ventar.ini") << "[LOGS]\nALL_LOGS_PATH=" << (fDir / "logs").string() << "\n";
  }

  void TearDown() override {
    KillChild(fPid);
    fNotify.Close();
    fs::remove_all(fDir);
  }

  fs::path Units() const { return fDir / "units"; }
  fs::path UnitFile() const { return Units() / "vtr_ScriptingServer.service"; }
  std::string ConfigSwitch() const { return "-config:" + (fDir / "cfg").string(); }
  std::string Output() const { return ReadAll(fDir / "out"); }

  using TEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

  void Start(const std::vector<std::string>& AArgs, const std::string& ANotify = "",
             const TEnv& AEnv = {}) {
    TChildSpec child;
    child.Exe = fExe;
    child.Args = AArgs;
    child.WorkDir = fDir / "work";
    child.Output = fDir / "out";
    child.Env = {{"TMPDIR", (fDir / "tmp").string()},
                {"SS_SYSTEMD_UNIT_DIR", fUnitDir.empty() ? Units().string() : fUnitDir},
                {"NOTIFY_SOCKET", ANotify.empty() ? std::nullopt : std::optional(ANotify)}};
    child.Env.insert(child.Env.end(), AEnv.begin(), AEnv.end());
    fPid = StartChild(child);
    ASSERT_GE(fPid, 0);
  }

  // Exit code; -1 on a time-out or a death by signal.
  int Wait() { return WaitChild(fPid); }

  int Run(const std::vector<std::string>& AArgs) {
    Start(AArgs);
    return Wait();
  }

  // The notification socket systemd would pass; returns its path.
  std::string BindNotify() {
    const std::string path = (fDir / "notify").string();
    EXPECT_TRUE(fNotify.Bind(path));
    return path;
  }
  // The next state message; "" when none came within the time-out.
  std::string Receive(int AFlags = 0) { return fNotify.Receive(AFlags); }
  // Reads state messages into fSeen until one equals AWanted; false when none did in time.
  bool ReceiveUntil(const std::string& AWanted) {
    for (std::string m = Receive(); !m.empty(); m = Receive()) {
      fSeen.push_back(m);
      if (m == AWanted) return true;
    }
    return false;
  }
  std::string Seen() const {
    std::string all;
    for (const std::string& m : fSeen) all += "[" + m + "]";
    return all;
  }

  std::string AppLog() const {
    auto logs = FindFiles(fDir / "logs", R"(app_\d{8}\.log)");
    return logs.empty() ? std::string() : ReadAll(logs.front());
  }

  fs::path fDir, fExe;
  std::string fUnitDir;
  pid_t fPid = -1;
  TNotifySocket fNotify;
  std::vector<std::string> fSeen;
};

TEST_F(ServiceProcess, InstallWritesTheUnitAndReinstallRewritesIt) {
  ASSERT_EQ(Run({"-install", ConfigSwitch(), "-telemetry:5"}), 0) << Output();
  EXPECT_EQ(Output(), "Установка службы...Готово\n");
  const std::string exec = "ExecStart=\"" + fExe.string() + "\" sc@RUN " + ConfigSwitch();
  const auto first = Lines(ReadAll(UnitFile()));
  ASSERT_GT(first.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 8),
            (std::vector<std::string>{"#  Выполняет сценарии системы", "[Unit]",
                                      "Description=Ventar-3.8 (Сервер сценариев)", "",
                                      "[Service]", "Type=notify", "NotifyAccess=main",
                                      exec + " -telemetry:5"}));
  // A program outside /usr writes beside itself and in its configuration's folder.
  for (const fs::path& writable : {fDir / "bin", fDir / "cfg"})
    EXPECT_NE(std::find(first.begin(), first.end(), "ReadWritePaths=\"-" + writable.string() + "\""),
              first.end())
        << writable;
  EXPECT_EQ(std::vector<std::string>(first.end() - 3, first.end()),
            (std::vector<std::string>{"", "[Install]", "WantedBy=multi-user.target"}));

  // A parameter with a line break stays inside ExecStart.
  ASSERT_EQ(Run({"/install", ConfigSwitch(), "-x\nExecStartPre=/bin/false"}), 0) << Output();
  const auto lines = Lines(ReadAll(UnitFile()));
  ASSERT_EQ(lines.size(), first.size());
  EXPECT_EQ(lines[7], exec + " -x\\nExecStartPre=/bin/false");
  EXPECT_EQ(std::distance(fs::directory_iterator(Units()), {}), 1);

  if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
    std::cout << "systemd-analyze is not installed: the unit is not verified\n";
    return;
  }
  const std::string command =
      "/usr/bin/systemd-analyze verify '" + UnitFile().string() + "' >'" + (fDir / "verify").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadAll(fDir / "verify");
  EXPECT_EQ(ReadAll(fDir / "verify"), "");
  // The exposure systemd finds in it (the threshold is in tenths).
  const std::string security = "/usr/bin/systemd-analyze security --offline=true --threshold=" +
                               std::to_string(kOwnFolderUnitScore) + " '" + UnitFile().string() +
                               "' >'" + (fDir / "security").string() + "' 2>&1";
  EXPECT_EQ(std::system(security.c_str()), 0) << ReadAll(fDir / "security");
  const std::string report = ReadAll(fDir / "security");
  std::cout << report.substr(report.rfind("→ Overall") == std::string::npos ? 0 : report.rfind("→ Overall"));
}

TEST_F(ServiceProcess, UninstallTwice) {
  ASSERT_EQ(Run({"-install", ConfigSwitch()}), 0) << Output();
  EXPECT_EQ(Run({"-uninstall"}), 0);
  EXPECT_EQ(Output(), "Удаление службы...Готово\n");
  EXPECT_FALSE(fs::exists(UnitFile()));
  EXPECT_EQ(Run({"-uninstall"}), 0);
  EXPECT_EQ(Output(), "Удаление службы...Служба не найдена\n");
  EXPECT_EQ(Run({"-uninstall", "-SILENT"}), 0);
  EXPECT_EQ(Output(), "");
}

TEST_F(ServiceProcess, UnwritableUnitFolderIsFatal) {
  std::ofstream(fDir / "file") << "not a folder";
  fUnitDir = (fDir / "file" / "units").string();  // root may write anywhere but here
  EXPECT_EQ(Run({"-install", ConfigSwitch()}), 255);
  const std::string out = Output();
  EXPECT_EQ(out.rfind("Установка службы...!FATAL!EOSError#255 (VentarApp.Run): Системная ошибка. Код: 20.", 0), 0u)
      << out;
}

TEST_F(ServiceProcess, ServiceRunReportsReadyAndStopsOnSigterm) {
  ASSERT_EQ(Run({"-install", ConfigSwitch()}), 0) << Output();
  Start({"sc@RUN", ConfigSwitch(), "-alivectrl"}, BindNotify());
  // Ready only once the configuration (and Python before it) is loaded.
  ASSERT_TRUE(ReceiveUntil("READY=1")) << Seen() << Output();
  EXPECT_NE(AppLog().find("Конфигурация:"), std::string::npos) << AppLog();
  EXPECT_EQ(fSeen.front(), "STATUS=Запуск...") << Seen();
  // The executable's folder is the working folder: the alive file lands there.
  EXPECT_TRUE(WaitFor([&] { return !FindFiles(fDir / "bin", R"(ss_.*\.alive)").empty(); }));
  EXPECT_TRUE(fs::is_empty(fDir / "work"));

  kill(fPid, SIGUSR1);
  EXPECT_TRUE(ReceiveUntil("READY=1")) << Seen();
  kill(fPid, SIGTERM);
  EXPECT_TRUE(ReceiveUntil("STOPPING=1")) << Seen();
  EXPECT_EQ(Wait(), 0) << Output();
  EXPECT_EQ(Output(), "");  // no console in service mode
  const std::string log = AppLog();
  const size_t ending = log.find("Завершение работы...");
  ASSERT_NE(ending, std::string::npos) << log;
  EXPECT_NE(log.find("Останов...", ending), std::string::npos) << log;
}

TEST_F(ServiceProcess, StartByHandWithoutMatchingUnitEndsAtOnce) {
  struct Case {
    const char* name;
    const char* unit;  // nullptr: no unit registered
  } cases[] = {
      {"no unit", nullptr},
      {"unquoted path", "[Service]\nType=notify\nExecStart=/opt/ss sc@RUN\n"},
      {"no marker", "[Service]\nType=notify\nExecStart=\"/opt/ss\" -x\n"},
  };
  const std::string notify = BindNotify();
  for (const Case& c : cases) {
    fs::remove(UnitFile());
    if (c.unit) std::ofstream(UnitFile()) << c.unit;
    Start({"sc@RUN", ConfigSwitch()}, notify);
    EXPECT_EQ(Wait(), 0) << c.name << Output();
    EXPECT_EQ(Receive(MSG_DONTWAIT), "") << c.name;
    EXPECT_EQ(AppLog(), "") << c.name;
  }
}

TEST_F(ServiceProcess, UnreachableManagerEndsWithTheFatalFile) {
  ASSERT_EQ(Run({"-install", ConfigSwitch()}), 0) << Output();
  Start({"sc@RUN", ConfigSwitch()}, (fDir / "nobody-listens").string());
  const pid_t pid = fPid;
  EXPECT_EQ(Wait(), 255) << Output();
  auto files = FindFiles(fDir / "bin", "!FATAL!ss" + std::to_string(pid) + R"(_\d{8}_\d{9})");
  ASSERT_EQ(files.size(), 1u) << Output();
  EXPECT_NE(ReadAll(files[0]).find("\r\nVentarApp.Run\r\nEOSError\r\nНе удалось сообщить состояние службы"),
            std::string::npos)
      << ReadAll(files[0]);
  EXPECT_EQ(Output(), "");
}

TEST_F(ServiceProcess, FatalStopInServiceModeWritesTheFatalFile) {
  ASSERT_EQ(Run({"-install", ConfigSwitch()}), 0) << Output();
  // A log folder that others can write is refused: the log cannot be written.
  fs::create_directories(fDir / "open");
  fs::permissions(fDir / "open", fs::perms(0777));
  std::ofstream(fDir / "cfg" / "ventar.ini") << "[LOGS]\nALL_LOGS_PATH=" << (fDir / "open" / "logs").string() << "\n";
  Start({"sc@RUN", ConfigSwitch()}, BindNotify());
  const pid_t pid = fPid;
  EXPECT_EQ(Wait(), 1) << Output();
  // The start never got as far as ready.
  for (std::string m = Receive(MSG_DONTWAIT); !m.empty(); m = Receive(MSG_DONTWAIT))
    EXPECT_NE(m, "READY=1");
  // The stop is reported again by the exit path's own log line: a file each.
  EXPECT_GE(FindFiles(fDir / "bin", "!FATAL!ss" + std::to_string(pid) + R"(_\d{8}_\d{9})").size(), 1u);
  EXPECT_EQ(Output(), "");
}

// Started by a unit that names its folders, the server takes them from the
// environment the manager gives: no unit file of its own is read, and nothing lands
// beside the program.
class ManagedService : public ServiceProcess {
 protected:
  void SetUp() override {
    ServiceProcess::SetUp();
    for (const char* sub : {"state", "logs", "run"}) fs::create_directories(fDir / sub);
  }
  TEnv Manager(const std::string& AWatchdogUsec = "") const {
    return {{"STATE_DIRECTORY", (fDir / "state").string()},
            {"LOGS_DIRECTORY", (fDir / "logs").string()},
            {"RUNTIME_DIRECTORY", (fDir / "run").string()},
            {"SS_LOCK_DIR", std::nullopt},
            {"WATCHDOG_USEC", AWatchdogUsec.empty() ? std::nullopt : std::optional(AWatchdogUsec)}};
  }
  // "ss -reload" as the unit's ExecReload= runs it: the service's environment, its
  // answer on standard output. The exit code.
  int AskReload(std::string& AOutput) {
    TChildSpec child;
    child.Exe = fExe;
    child.Args = {"-reload"};
    child.WorkDir = fDir / "work";
    child.Output = fDir / "reload-out";
    child.Env = {{"TMPDIR", (fDir / "tmp").string()}};
    const TEnv manager = Manager();
    child.Env.insert(child.Env.end(), manager.begin(), manager.end());
    pid_t pid = StartChild(child);
    const int code = WaitChild(pid);
    AOutput = ReadAll(fDir / "reload-out");
    return code;
  }
  int CountInAppLog(const std::string& AText) const {
    const std::string log = AppLog();
    int n = 0;
    for (size_t at = log.find(AText); at != std::string::npos; at = log.find(AText, at + 1)) ++n;
    return n;
  }
};

TEST_F(ManagedService, TellsTheManagerWhatItDoesAndKeepsToItsFolders) {
  const int port = ClosedPort();
  std::ofstream(fDir / "cfg" / "ventar.ini", std::ios::trunc)
      << "[KRN]\nKRN_SERVER=127.0.0.1\nKRN_PORT=" << port << "\n";
  Start({"sc@RUN", ConfigSwitch(), "-alivectrl"}, BindNotify(), Manager("1000000"));
  ASSERT_TRUE(ReceiveUntil("READY=1")) << Seen() << Output();
  EXPECT_EQ(CountInAppLog("Конфигурация:"), 1) << AppLog();
  EXPECT_EQ(fSeen.front(), "STATUS=Запуск...");
  // A first start writes the manager's log folder into the configuration.
  EXPECT_NE(ReadAll(fDir / "cfg" / "ventar.ini").find("ALL_LOGS_PATH=" + (fDir / "logs").string()),
            std::string::npos);

  // No kernel listens: the status says so, and the watchdog is fed all the same.
  ASSERT_TRUE(ReceiveUntil("STATUS=Ожидание подключения к Ядру 127.0.0.1:" + std::to_string(port)))
      << Seen();
  for (int ping = 0; ping < 3; ++ping) ASSERT_TRUE(ReceiveUntil("WATCHDOG=1")) << Seen();

  // SIGHUP is reinit, between RELOADING=1 and READY=1.
  fSeen.clear();
  kill(fPid, SIGHUP);
  ASSERT_TRUE(ReceiveUntil("READY=1")) << Seen();
  EXPECT_TRUE(std::any_of(fSeen.begin(), fSeen.end(),
                          [](const std::string& m) { return m.starts_with("RELOADING=1\nMONOTONIC_USEC="); }))
      << Seen();
  EXPECT_EQ(CountInAppLog("Конфигурация:"), 2) << AppLog();

  // A stopped process feeds no watchdog (the manager then kills it); it feeds it
  // again once it goes on.
  kill(fPid, SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return ProcessState(fPid) == 'T'; }));
  while (!Receive(MSG_DONTWAIT).empty()) {
  }
  for (std::string m = fNotify.ReceiveWithin(3000ms); !m.empty(); m = fNotify.ReceiveWithin(3000ms))
    ADD_FAILURE() << "a stopped process sent " << m;
  kill(fPid, SIGCONT);
  EXPECT_TRUE(ReceiveUntil("WATCHDOG=1")) << Seen();

  // Its files are in the manager's folders; nothing beside the program.
  EXPECT_TRUE(WaitFor([&] { return !FindFiles(fDir / "state", R"(ss_.*\.alive)").empty(); }));
  EXPECT_TRUE(fs::exists(fDir / "run" / "Global_{63FD9EDA-AC08-484A-8781-B000C0AAE585}.lock"));
  EXPECT_FALSE(AppLog().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(fDir / "bin"), {}), 1);
  EXPECT_TRUE(fs::is_empty(fDir / "work"));
  EXPECT_FALSE(fs::exists(UnitFile()));

  kill(fPid, SIGTERM);
  EXPECT_TRUE(ReceiveUntil("STOPPING=1")) << Seen();
  EXPECT_EQ(Wait(), 0) << Output();
}

// A kernel that takes the connection and then neither reads nor answers stalls the
// link, not the server: the watchdog goes on being fed.
TEST_F(ManagedService, SilentKernelKeepsTheWatchdogFed) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  std::ofstream(fDir / "cfg" / "ventar.ini", std::ios::app)
      << "[KRN]\nKRN_SERVER=127.0.0.1\nKRN_PORT=" << ntohs(addr.sin_port) << "\n";
  Start({"sc@RUN", ConfigSwitch()}, BindNotify(), Manager("1000000"));
  ASSERT_TRUE(ReceiveUntil("READY=1")) << Seen() << Output();
  for (int ping = 0; ping < 4; ++ping) ASSERT_TRUE(ReceiveUntil("WATCHDOG=1")) << Seen();
  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0) << Output();
  close(listener);
}

TEST_F(ManagedService, StartThatCannotSucceedEndsWithItsOwnCodeAndIsNeverReady) {
  struct TCase {
    const char* name;
    std::string config;
    std::vector<std::string> switches;
    int code;
  } cases[] = {
      {"broken configuration", "опечатка без знака равенства\n", {}, 78},
      {"no Python", "", {"-pyver:3.13", "-pyhome:" + (fDir / "nopython").string()}, 69},
  };
  fs::create_directories(fDir / "nopython");
  const std::string notify = BindNotify();
  for (const TCase& c : cases) {
    std::ofstream(fDir / "cfg" / "ventar.ini", std::ios::trunc) << c.config;
    std::vector<std::string> args{"sc@RUN", ConfigSwitch()};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    Start(args, notify, Manager());
    EXPECT_EQ(Wait(), c.code) << c.name << Output();
    for (std::string m = Receive(MSG_DONTWAIT); !m.empty(); m = Receive(MSG_DONTWAIT))
      EXPECT_NE(m, "READY=1") << c.name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(fDir / "bin"), {}), 1);
}

// A reload is asked through the control socket and its outcome comes back: a
// configuration that cannot be read is refused (the old settings stay, the status
// says so), a good one is taken; SIGHUP still reloads.
TEST_F(ManagedService, ReloadTellsItsOutcome) {
  const std::string good = "[KRN]\nKRN_SERVER=127.0.0.1\nKRN_PORT=" + std::to_string(ClosedPort()) + "\n";
  std::ofstream(fDir / "cfg" / "ventar.ini", std::ios::trunc) << good;
  std::string out;
  EXPECT_EQ(AskReload(out), 1) << "no service runs yet: " << out;
  EXPECT_NE(out.find("Служба не ответила"), std::string::npos) << out;

  Start({"sc@RUN", ConfigSwitch()}, BindNotify(), Manager());
  ASSERT_TRUE(ReceiveUntil("READY=1")) << Seen() << Output();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(fDir / "run" / "control"); }));
  EXPECT_EQ(fs::status(fDir / "run" / "control").permissions() & fs::perms::all, fs::perms(0600));

  std::ofstream(fDir / "cfg" / "ventar.ini", std::ios::trunc) << "опечатка без знака равенства\n";
  fSeen.clear();
  EXPECT_EQ(AskReload(out), 1) << out;
  EXPECT_EQ(out.rfind("refused: ", 0), 0u) << out;
  EXPECT_TRUE(ReceiveUntil("READY=1")) << Seen();
  bool told = false;
  for (std::string m = fNotify.ReceiveWithin(5000ms); !m.empty() && !told; m = fNotify.ReceiveWithin(5000ms))
    told = m.starts_with("STATUS=") && m.find("; настройки не изменены: ") != std::string::npos;
  EXPECT_TRUE(told) << Seen();
  EXPECT_EQ(CountInAppLog("Настройки не изменены"), 1) << AppLog();

  std::ofstream(fDir / "cfg" / "ventar.ini", std::ios::trunc) << good;
  EXPECT_EQ(AskReload(out), 0) << out;
  EXPECT_EQ(CountInAppLog("Конфигурация:"), 2) << AppLog();
  fSeen.clear();
  kill(fPid, SIGHUP);
  ASSERT_TRUE(ReceiveUntil("READY=1")) << Seen();
  EXPECT_TRUE(WaitFor([&] { return CountInAppLog("Конфигурация:") == 3; })) << AppLog();

  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0) << Output();
  EXPECT_FALSE(fs::exists(fDir / "run" / "control"));
}

TEST_F(ManagedService, OperatorsLogFolderWins) {
  // The fixture's configuration names its own log folder.
  fs::create_directories(fDir / "manager-logs");
  TEnv env = Manager();
  env[1].second = (fDir / "manager-logs").string();
  Start({"sc@RUN", ConfigSwitch()}, BindNotify(), env);
  ASSERT_TRUE(ReceiveUntil("READY=1")) << Seen() << Output();
  EXPECT_FALSE(AppLog().empty());
  EXPECT_TRUE(fs::is_empty(fDir / "manager-logs"));
  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0) << Output();
}

}  // namespace
