// Installs, removes and runs the built ss as a service in a private unit folder, with
// the test in the role of systemd: it binds the notification socket and sends the
// signals. The executable is linked into the test's folder because service mode
// makes the executable's folder the working folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens in binary mode so the server's "\r\n" line ends reach the comparisons unchanged; a file
// that cannot be opened gives an empty string, which the callers treat as "nothing written".
std::string ReadAll(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at '\n' only, so a "\r" stays on its line and a final newline adds no empty element:
// "a\n\nb\n" gives {"a", "", "b"}, which is how the unit file's blank lines are counted.
std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  std::stringstream s(AText);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Polls every 20 ms and returns true as soon as the condition holds; it gives up with false only
// after the 30 s deadline has passed with the condition still false.
bool WaitFor(const std::function<bool()>& ACondition) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Each test gets a fresh folder from mkdtemp holding bin, tmp, work, cfg and units. The server
// runs from bin with work as its starting folder, so files that land in bin rather than work show
// that service mode switched folders.
class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("SS_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "SS_BINARY_DIR is not set";
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "ss_service_process_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fDir = tmpl;
    for (const char* sub : {"bin", "tmp", "work", "cfg", "units"}) fs::create_directories(fDir / sub);
    fExe = fDir / "bin" / "ss";
    std::error_code ec;
    // The error_code form keeps a failed link, as across file systems, from throwing, and the copy
    // takes its place.
    fs::create_hard_link(fs::path(bin) / "app" / "ss", fExe, ec);
    if (ec) fs::copy_file(fs::path(bin) / "app" / "ss", fExe);
    std::ofstream(fDir / "cfg" / "ventar.ini") << "[LOGS]\nALL_LOGS_PATH=" << (fDir / "logs").string() << "\n";
  }

  void TearDown() override {
    // Wait sets fPid to -1 once the child is reaped; a child still running here is killed and
    // reaped so none outlives the test.
    if (fPid > 0) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
    if (fNotify >= 0) close(fNotify);
    fs::remove_all(fDir);
  }

  fs::path Units() const { return fDir / "units"; }
  fs::path UnitFile() const { return Units() / "vtr_ScriptingServer.service"; }
  std::string ConfigSwitch() const { return "-config:" + (fDir / "cfg").string(); }
  std::string Output() const { return ReadAll(fDir / "out"); }

  // Only the forked child runs the setup below; the parent returns at once with fPid. An empty
  // ANotify removes NOTIFY_SOCKET so the server cannot see one inherited from the test runner, and
  // a set fUnitDir replaces the private unit folder.
  void Start(const std::vector<std::string>& AArgs, const std::string& ANotify = "") {
    fPid = fork();
    ASSERT_GE(fPid, 0);
    if (fPid == 0) {
      setenv("TMPDIR", (fDir / "tmp").c_str(), 1);
      setenv("SS_SYSTEMD_UNIT_DIR", fUnitDir.empty() ? Units().c_str() : fUnitDir.c_str(), 1);
      if (ANotify.empty())
        unsetenv("NOTIFY_SOCKET");
      else
        setenv("NOTIFY_SOCKET", ANotify.c_str(), 1);
      // Codes 120 and 121 tell a failed chdir or execv apart from the server's own exit codes.
      if (chdir((fDir / "work").c_str()) != 0) _exit(120);
      int in = open("/dev/null", O_RDONLY);
      // O_TRUNC empties the output on every start, so Output shows only the latest run; stdout and
      // stderr share the file.
      int out = open((fDir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv{const_cast<char*>(fExe.c_str())};
      for (const std::string& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(fExe.c_str(), argv.data());
      _exit(121);
    }
  }

  // Exit code; -1 on a time-out or a death by signal.
  int Wait() {
    // On a time-out fPid is kept, so TearDown still kills the child.
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(fPid, &status, WNOHANG) == fPid; });
    if (!ended) return -1;
    fPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int Run(const std::vector<std::string>& AArgs) {
    Start(AArgs);
    return Wait();
  }

  // The notification socket systemd would pass; returns its path.
  std::string BindNotify() {
    // A datagram socket like the one systemd passes. The 30 s receive time-out makes Receive
    // return "" instead of blocking when no message comes.
    fNotify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    setsockopt(fNotify, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (fDir / "notify").string();
    // No terminator is copied; the zeroed addr supplies it.
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(bind(fNotify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return path;
  }
  // The next state message; "" when none came within the time-out.
  std::string Receive(int AFlags = 0) {
    char buf[256];
    // With MSG_DONTWAIT the call returns at once, so an empty result means nothing was queued.
    ssize_t n = recv(fNotify, buf, sizeof buf, AFlags);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  std::vector<fs::path> Files(const fs::path& ADir, const std::string& ARegex) const {
    std::vector<fs::path> found;
    std::error_code ec;
    // Matches the whole file name at any depth. An error, such as a missing folder, ends the walk
    // and keeps what was found, so no logs folder yields an empty list.
    for (fs::recursive_directory_iterator it(ADir, ec), end; !ec && it != end; it.increment(ec))
      if (std::regex_match(it->path().filename().string(), std::regex(ARegex)))
        found.push_back(it->path());
    return found;
  }
  std::string AppLog() const {
    auto logs = Files(fDir / "logs", R"(app_\d{8}\.log)");
    return logs.empty() ? std::string() : ReadAll(logs.front());
  }

  fs::path fDir, fExe;
  // When set, it replaces the units folder passed in SS_SYSTEMD_UNIT_DIR.
  std::string fUnitDir;
  pid_t fPid = -1;
  int fNotify = -1;
};

TEST_F(ServiceProcess, InstallWritesTheUnitAndReinstallRewritesIt) {
  ASSERT_EQ(Run({"-install", ConfigSwitch(), "-telemetry:5"}), 0) << Output();
  EXPECT_EQ(Output(), "Установка службы...Готово\n");
  // The path is quoted, followed by the sc@RUN marker and the switches given at install.
  const std::string exec = "ExecStart=\"" + fExe.string() + "\" sc@RUN " + ConfigSwitch();
  EXPECT_EQ(Lines(ReadAll(UnitFile())),
            (std::vector<std::string>{"#  Выполняет сценарии системы", "[Unit]",
                                      "Description=Ventar-3.8 (Сервер сценариев)", "",
                                      "[Service]", "Type=notify", exec + " -telemetry:5", "",
                                      "[Install]", "WantedBy=multi-user.target"}));

  // A parameter with a line break stays inside ExecStart.
  ASSERT_EQ(Run({"/install", ConfigSwitch(), "-x\nExecStartPre=/bin/false"}), 0) << Output();
  const auto lines = Lines(ReadAll(UnitFile()));
  ASSERT_EQ(lines.size(), 10u);
  // The break is written as the two characters "\n", so no ExecStartPre line appears and the file
  // keeps 10 lines.
  EXPECT_EQ(lines[6], exec + " -x\\nExecStartPre=/bin/false");
  // The reinstall overwrote the one unit file rather than adding another.
  EXPECT_EQ(std::distance(fs::directory_iterator(Units()), {}), 1);

  // Verification needs systemd-analyze; without it the test ends after the checks above.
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
  // A second removal still exits with 0 and reports that the service was not found.
  EXPECT_EQ(Run({"-uninstall"}), 0);
  EXPECT_EQ(Output(), "Удаление службы...Служба не найдена\n");
  EXPECT_EQ(Run({"-uninstall", "-SILENT"}), 0);
  EXPECT_EQ(Output(), "");
}

TEST_F(ServiceProcess, UnwritableUnitFolderIsFatal) {
  std::ofstream(fDir / "file") << "not a folder";
  // A regular file as a parent makes the path fail with ENOTDIR, code 20 on Linux, even for root.
  fUnitDir = (fDir / "file" / "units").string();  // root may write anywhere but here
  EXPECT_EQ(Run({"-install", ConfigSwitch()}), 255);
  const std::string out = Output();
  EXPECT_EQ(out.rfind("Установка службы...!FATAL!EOSError#255 (VentarApp.Run): System Error.  Code: 20.", 0), 0u)
      << out;
}

TEST_F(ServiceProcess, ServiceRunReportsReadyAndStopsOnSigterm) {
  ASSERT_EQ(Run({"-install", ConfigSwitch()}), 0) << Output();
  Start({"sc@RUN", ConfigSwitch(), "-alivectrl"}, BindNotify());
  EXPECT_EQ(Receive(), "READY=1") << Output();
  ASSERT_TRUE(WaitFor([&] { return AppLog().find("Конфигурация:") != std::string::npos; }))
      << Output();
  // The executable's folder is the working folder: the alive file lands there.
  EXPECT_TRUE(WaitFor([&] { return !Files(fDir / "bin", R"(ss_.*\.alive)").empty(); }));
  EXPECT_TRUE(fs::is_empty(fDir / "work"));

  // SIGUSR1 makes the server report READY=1 again; SIGTERM is announced with STOPPING=1 before the
  // exit.
  kill(fPid, SIGUSR1);
  EXPECT_EQ(Receive(), "READY=1");
  kill(fPid, SIGTERM);
  EXPECT_EQ(Receive(), "STOPPING=1");
  EXPECT_EQ(Wait(), 0) << Output();
  EXPECT_EQ(Output(), "");  // no console in service mode
  const std::string log = AppLog();
  // The stop line must follow the shutdown line, not merely appear somewhere in the log.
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
  // One socket serves every case; MSG_DONTWAIT below checks that no case sent anything, READY
  // included.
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
  // No socket is bound at this path, so reporting the state fails; the fatal file lands in bin,
  // the working folder in service mode.
  Start({"sc@RUN", ConfigSwitch()}, (fDir / "nobody-listens").string());
  const pid_t pid = fPid;
  EXPECT_EQ(Wait(), 255) << Output();
  auto files = Files(fDir / "bin", "!FATAL!ss" + std::to_string(pid) + R"(_\d{8}_\d{9})");
  ASSERT_EQ(files.size(), 1u) << Output();
  EXPECT_NE(ReadAll(files[0]).find("\r\nVentarApp.Run\r\nEOSError\r\nCannot report the service state"),
            std::string::npos)
      << ReadAll(files[0]);
  EXPECT_EQ(Output(), "");
}

TEST_F(ServiceProcess, FatalStopInServiceModeWritesTheFatalFile) {
  ASSERT_EQ(Run({"-install", ConfigSwitch()}), 0) << Output();
  // A regular file where the temporary root folder must be created makes the start fail after
  // READY=1 was sent.
  std::ofstream(fDir / "tmp" / "Ostrel") << "the temporary root cannot be created";
  Start({"sc@RUN", ConfigSwitch()}, BindNotify());
  const pid_t pid = fPid;
  EXPECT_EQ(Receive(), "READY=1");
  EXPECT_EQ(Wait(), 148) << Output();
  EXPECT_EQ(Files(fDir / "bin", "!FATAL!ss" + std::to_string(pid) + R"(_\d{8}_\d{9})").size(), 1u);
  EXPECT_EQ(Output(), "");
}

}  // namespace
