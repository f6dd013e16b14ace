// Installs, removes and runs the built ss as a service in a private unit folder, with
// the test in the role of systemd: it binds the notification socket and sends the
// signals. The executable is linked into the test's folder because service mode
// makes the executable's folder the working folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::test;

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

  void Start(const std::vector<std::string>& AArgs, const std::string& ANotify = "") {
    TChildSpec child;
    child.Exe = fExe;
    child.Args = AArgs;
    child.WorkDir = fDir / "work";
    child.Output = fDir / "out";
    child.Env = {{"TMPDIR", (fDir / "tmp").string()},
                {"SS_SYSTEMD_UNIT_DIR", fUnitDir.empty() ? Units().string() : fUnitDir},
                {"NOTIFY_SOCKET", ANotify.empty() ? std::nullopt : std::optional(ANotify)}};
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

  std::string AppLog() const {
    auto logs = FindFiles(fDir / "logs", R"(app_\d{8}\.log)");
    return logs.empty() ? std::string() : ReadAll(logs.front());
  }

  fs::path fDir, fExe;
  std::string fUnitDir;
  pid_t fPid = -1;
  TNotifySocket fNotify;
};

TEST_F(ServiceProcess, InstallWritesTheUnitAndReinstallRewritesIt) {
  ASSERT_EQ(Run({"-install", ConfigSwitch(), "-telemetry:5"}), 0) << Output();
  EXPECT_EQ(Output(), "Установка службы...Готово\n");
  const std::string exec = "ExecStart=\"" + fExe.string() + "\" sc@RUN " + ConfigSwitch();
  EXPECT_EQ(Lines(ReadAll(UnitFile())),
            (std::vector<std::string>{"#  Выполняет сценарии системы", "[Unit]",
                                      "Description=Ventar-3.8 (Сервер сценариев)", "",
                                      "[Service]", "Type=notify", exec + " -telemetry:5",
                                      "Restart=always", "RestartSec=5", "", "[Install]",
                                      "WantedBy=multi-user.target"}));

  // A parameter with a line break stays inside ExecStart.
  ASSERT_EQ(Run({"/install", ConfigSwitch(), "-x\nExecStartPre=/bin/false"}), 0) << Output();
  const auto lines = Lines(ReadAll(UnitFile()));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[6], exec + " -x\\nExecStartPre=/bin/false");
  EXPECT_EQ(std::distance(fs::directory_iterator(Units()), {}), 1);

  if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
    std::cout << "systemd-analyze is not installed: the unit is not verified\n";
    return;
  }
  const std::string command =
      "/usr/bin/systemd-analyze verify '" + UnitFile().string() + "' >'" + (fDir / "verify").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadAll(fDir / "verify");
  EXPECT_EQ(ReadAll(fDir / "verify"), "");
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
  EXPECT_EQ(Receive(), "READY=1") << Output();
  ASSERT_TRUE(WaitFor([&] { return AppLog().find("Конфигурация:") != std::string::npos; }))
      << Output();
  // The executable's folder is the working folder: the alive file lands there.
  EXPECT_TRUE(WaitFor([&] { return !FindFiles(fDir / "bin", R"(ss_.*\.alive)").empty(); }));
  EXPECT_TRUE(fs::is_empty(fDir / "work"));

  kill(fPid, SIGUSR1);
  EXPECT_EQ(Receive(), "READY=1");
  kill(fPid, SIGTERM);
  EXPECT_EQ(Receive(), "STOPPING=1");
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
  // The stop is reported again by the exit path's own log line: a file each.
  EXPECT_GE(FindFiles(fDir / "bin", "!FATAL!ss" + std::to_string(pid) + R"(_\d{8}_\d{9})").size(), 1u);
  EXPECT_EQ(Output(), "");
}

}  // namespace
