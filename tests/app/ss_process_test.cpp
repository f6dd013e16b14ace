// Runs the built ss executable in a folder of its own and checks what an operator or
// a supervisor sees: outputs, exit codes and the files the process leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::test;

const char* kGuardName = "Global_{63FD9EDA-AC08-484A-8781-B000C0AAE585}.lock";

class SsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fExe = BuiltProgram("app/ss");
    ASSERT_FALSE(fExe.empty()) << "SS_BINARY_DIR is not set";
    ASSERT_TRUE(fs::exists(fExe)) << fExe;
    fDir = MakeTempDir("ss_process_");
    ASSERT_FALSE(fDir.empty());
    for (const char* sub : {"tmp", "work", "cfg"}) fs::create_directories(fDir / sub);
    std::ofstream(fDir / "file") << "a file, not a folder";
    // Logs go to a folder of their own so that the working folder shows only what
    // the shell itself writes there.
    std::ofstream(fDir / "cfg" / "ventar.ini") << "[LOGS]\nALL_LOGS_PATH=" << (fDir / "logs").string() << "\n";
    fConfig = ReadAll(fDir / "cfg" / "ventar.ini");
  }

  void TearDown() override {
    KillChild(fPid);
    fs::remove_all(fDir);
  }

  fs::path Tmp() const { return fDir / "tmp"; }
  fs::path Work() const { return fDir / "work"; }
  fs::path TempRoot() const { return Tmp() / "Ostrel" / "ss"; }
  std::string Output() const { return ReadAll(fDir / "out"); }
  std::string ConfigSwitch() const { return "-config:" + (fDir / "cfg").string(); }

  // Starts ss with AArgs in the working folder; stdin is /dev/null (end of input).
  // AUser >= 0 runs it under that user id (and group id) when the test runs as root.
  void Start(const std::vector<std::string>& AArgs, int AUser = -1) {
    TChildSpec child;
    child.Exe = fExe;
    child.Args = AArgs;
    child.WorkDir = Work();
    child.Output = fDir / "out";
    child.Env = {{"TMPDIR", Tmp().string()},
                {"SS_SYSTEMD_UNIT_DIR", (fDir / "file" / "units").string()}};
    child.Env.insert(child.Env.end(), fEnv.begin(), fEnv.end());
    child.User = AUser;
    fPid = StartChild(child);
    ASSERT_GE(fPid, 0);
  }

  // Exit code of the started process; -1 on a time-out or a death by signal.
  int Wait() { return WaitChild(fPid); }

  int Run(const std::vector<std::string>& AArgs) {
    Start(AArgs);
    return Wait();
  }

  std::string AppLog() const {
    auto logs = FindFiles(fDir / "logs", R"(app_\d{8}\.log)");
    return logs.empty() ? std::string() : ReadAll(logs.front());
  }
  bool WorkFolderEmpty() const { return fs::is_empty(Work()); }

  // Waits until the working phase wrote its alive file (the main loop is running).
  bool WaitForMainLoop() {
    return WaitFor([&] { return !FindFiles(Work(), R"(ss_.*\.alive)").empty(); });
  }

  fs::path fExe, fDir;
  std::string fConfig;
  pid_t fPid = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> fEnv;  // added by Start
};

// Someone holds an exclusive flock on APath.
bool Held(const fs::path& APath) {
  const int fd = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

TEST_F(SsProcess, InformationalKeysPrintAndEnd) {
  struct Case {
    const char* key;
    const char* out;
  } cases[] = {
      {"-alias", "vtr_ScriptingServer\n"},  {"|alias", "vtr_ScriptingServer\n"},
      {"-version", "3.8.0.100\n"},          {"/version", "3.8.0.100\n"},
      {"-version=x", "3.8.0.100\n"},        {"x-version", "3.8.0.100\n"},
      {"-package", "ostrel\\ventara\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run({c.key, "-STRICT"}), 0) << c.key;
    EXPECT_EQ(Output(), c.out) << c.key;
  }
  // The help names the switches, the serialised-wait and preparation keys among them.
  EXPECT_EQ(Run({"-help", "-STRICT"}), 0);
  for (const char* item : {"-config:", "-loglevel:", "-pyhome:", "3.3 - 3.14", "-pyserialwait", "-pyprepare:",
                           "-pyparallel", "-runqueuewarn:", "-runlongwarn:", "-runlimit:"})
    EXPECT_NE(Output().find(item), std::string::npos) << item;
  // What the operator must know of them: the range of the preparation, that the
  // queue threshold's 0 turns off both of its warnings, that the limit only asks a
  // call into C to stop, and that a bad value is told.
  for (const char* item : {"(0..16;", "0 - выключены\n                         оба предупреждения",
                           "вызов кода на C\n                         прерывается, когда он вернёт",
                           "Неверное значение ключа записывается в журнал"})
    EXPECT_NE(Output().find(item), std::string::npos) << item;
  EXPECT_EQ(Run({"-info", "-SILENT"}), 0);
  std::istringstream lines(Output());
  std::string company, product, notes;
  std::getline(lines, company);
  std::getline(lines, product);
  std::getline(lines, notes);
  EXPECT_FALSE(company.empty());
  EXPECT_EQ(product, "Сервер сценариев-3.8.0 (100-1)");
  EXPECT_FALSE(notes.empty());
  // No log, configuration or instance guard.
  EXPECT_TRUE(WorkFolderEmpty());
  EXPECT_TRUE(fs::is_empty(Tmp()));
  EXPECT_FALSE(fs::exists(fDir / "logs"));
  EXPECT_EQ(ReadAll(fDir / "cfg" / "ventar.ini"), fConfig);
}

TEST_F(SsProcess, UnknownKeyWithStrictEndsWithEleven) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"-bogus", "-STRICT"}, "Не найдена команда: bogus\n"},
      {{"-VERSION", "/STRICT"}, "Не найдена команда: VERSION\n"},
      {{"-bogus", "-STRICT", "-SILENT"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), 11) << c.args[0];
    EXPECT_EQ(Output(), c.out) << c.args[0];
  }
  EXPECT_TRUE(WorkFolderEmpty());
}

TEST_F(SsProcess, SignalsTakeTheOrderlyExitPath) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (auto& f : FindFiles(Work(), R"(ss_.*\.alive)")) fs::remove(f);
    // An unknown key without the strict switch is ignored: the server starts.
    Start({"-bogus", ConfigSwitch(), "-alivectrl"});
    ASSERT_TRUE(WaitForMainLoop()) << Output();
    kill(fPid, sig);
    EXPECT_EQ(Wait(), 0) << sig;
    EXPECT_NE(AppLog().find("Останов..."), std::string::npos) << sig;
  }
  // The process temporary folder went with the process.
  EXPECT_TRUE(fs::is_empty(TempRoot()));
}

TEST_F(SsProcess, AliveFileNameAndLines) {
  Start({ConfigSwitch(), "-alivectrl"});
  ASSERT_TRUE(WaitForMainLoop()) << Output();
  auto files = FindFiles(Work(), R"(ss_\d{12}_)" + std::to_string(fPid) + R"(\.alive)");
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(WaitFor([&] { return !ReadAll(files[0]).empty(); }));
  EXPECT_TRUE(std::regex_match(ReadAll(files[0]),
                               std::regex(R"((\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\r\n)+)")))
      << ReadAll(files[0]);
  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  EXPECT_TRUE(fs::exists(files[0])) << "the alive file stays on disk";
}

TEST_F(SsProcess, TelemetryLine) {
  Start({ConfigSwitch(), "-alivectrl", "-telemetry:1"});
  ASSERT_TRUE(WaitFor([&] { return AppLog().find("ПАМЯТЬ | ") != std::string::npos; }))
      << Output();
  std::smatch m;
  const std::string log = AppLog();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("ПАМЯТЬ \\| [^\r\n]*")));
  EXPECT_TRUE(std::regex_match(
      m.str(), std::regex("ПАМЯТЬ \\| раб=[0-9.]+[KMGT]?B; физ.своб=[0-9.]+[KMGT]?B/[0-9.]+[KMGT]?B"
                          "; фп.своб=.*; вирт.своб=[0-9.]+[KMGT]?B/[0-9.]+[KMGT]?B")))
      << m.str();
  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
}

TEST_F(SsProcess, MalformedTelemetryMeansOff) {
  Start({ConfigSwitch(), "-alivectrl", "-telemetry:abc"});
  // Telemetry comes before the alive line within a pass.
  ASSERT_TRUE(WaitForMainLoop()) << Output();
  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  EXPECT_NE(AppLog().find("Останов..."), std::string::npos);
  EXPECT_EQ(AppLog().find("ПАМЯТЬ"), std::string::npos);
}

TEST_F(SsProcess, SecondInstanceSaysSoAndEnds) {
  int guard = open((Tmp() / kGuardName).c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(flock(guard, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Run({ConfigSwitch()}), 73);
  EXPECT_EQ(Output(), "Приложение уже запущено\n");
  EXPECT_EQ(Run({ConfigSwitch(), "-SILENT"}), 73);
  EXPECT_EQ(Output(), "");
  EXPECT_TRUE(WorkFolderEmpty());
  EXPECT_FALSE(fs::exists(fDir / "logs"));
  EXPECT_EQ(ReadAll(fDir / "cfg" / "ventar.ini"), fConfig);
  EXPECT_FALSE(fs::exists(TempRoot()));
  close(guard);
}

// Another user cannot keep the server from starting: a start as root locks in
// /run/<package>, which only root and the package's user can write, and another user's
// start in a folder of that user's own. One server as root still excludes another.
TEST_F(SsProcess, LockFileOfAnotherUserDoesNotStopTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  // The temporary folder is shared, as /tmp is; "nobody" creates and holds the lock
  // file where the server used to look for it.
  fs::permissions(fDir, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(Tmp(), fs::perms::all | fs::perms::sticky_bit);
  TChildSpec holder;
  holder.Exe = "/usr/bin/setpriv";
  holder.Args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "flock", "-x",
                 (Tmp() / kGuardName).string(), "sleep", "600"};
  holder.Output = fDir / "holder.out";
  pid_t holderPid = StartChild(holder);
  ASSERT_GE(holderPid, 0);
  ASSERT_TRUE(WaitFor([&] { return Held(Tmp() / kGuardName); })) << ReadAll(fDir / "holder.out");

  fEnv = {{"SS_LOCK_DIR", std::nullopt}, {"RUNTIME_DIRECTORY", std::nullopt}};
  Start({ConfigSwitch(), "-alivectrl"});
  ASSERT_TRUE(WaitForMainLoop()) << Output();
  const pid_t first = fPid;
  fPid = -1;
  EXPECT_EQ(Run({ConfigSwitch(), "-SILENT"}), 73) << "a second server as root";
  fPid = first;
  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0) << Output();

  // As "nobody", with no runtime folder of its own, and the name its lock folder
  // would have in the shared temporary folder taken first by another user.
  for (const auto& e : fs::recursive_directory_iterator(fDir))
    ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  ASSERT_EQ(chown(fDir.c_str(), 65534, 65534), 0);
  fs::create_directories(Tmp() / "ventar-ss-65534");  // root's
  fs::create_directories(fDir / "home");
  ASSERT_EQ(chown((fDir / "home").c_str(), 65534, 65534), 0);
  fs::remove_all(Work());
  fs::create_directories(Work());
  ASSERT_EQ(chown(Work().c_str(), 65534, 65534), 0);
  fEnv = {{"SS_LOCK_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt},
          {"HOME", (fDir / "home").string()}};
  Start({ConfigSwitch(), "-alivectrl"}, 65534);
  ASSERT_TRUE(WaitForMainLoop()) << Output();
  EXPECT_TRUE(Held(fDir / "home" / ".ventar-ss-65534" / kGuardName));
  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0) << Output();
  KillChild(holderPid);
}

TEST_F(SsProcess, StaleTempFoldersAreCleanedAtStart) {
  fs::create_directories(TempRoot() / "HELD");
  std::ofstream(TempRoot() / "HELD" / ".vtrkeeptmp");
  int held = open((TempRoot() / "HELD" / ".vtrkeeptmp").c_str(), O_RDWR);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  fs::create_directories(TempRoot() / "UNLOCKED");
  std::ofstream(TempRoot() / "UNLOCKED" / ".vtrkeeptmp");
  std::ofstream(TempRoot() / "UNLOCKED" / "left");
  fs::create_directories(TempRoot() / "EMPTY");

  Start({ConfigSwitch(), "-alivectrl"});
  ASSERT_TRUE(WaitForMainLoop()) << Output();
  EXPECT_TRUE(fs::exists(TempRoot() / "HELD" / ".vtrkeeptmp"));
  EXPECT_FALSE(fs::exists(TempRoot() / "UNLOCKED"));
  EXPECT_FALSE(fs::exists(TempRoot() / "EMPTY"));
  auto own = FindFiles(TempRoot(), R"(\.vtrruninfo)");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].parent_path().filename().string().size(), 32u);
  EXPECT_EQ(ReadAll(own[0]).rfind(std::to_string(fPid) + "\r\n", 0), 0u);

  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  EXPECT_FALSE(fs::exists(own[0].parent_path()));
  EXPECT_TRUE(fs::exists(TempRoot() / "HELD"));
  close(held);
}

TEST_F(SsProcess, FatalStopWithoutConsoleHookWritesTheFatalFile) {
  // The log cannot be written: its folder is open to others and refused.
  fs::create_directories(fDir / "open");
  fs::permissions(fDir / "open", fs::perms(0777));
  std::ofstream(fDir / "cfg" / "ventar.ini") << "[LOGS]\nALL_LOGS_PATH=" << (fDir / "open" / "logs").string() << "\n";
  Start({ConfigSwitch()});
  const pid_t pid = fPid;
  EXPECT_EQ(Wait(), 1) << Output();
  // The stop is reported again by the exit path's own log line: a file each.
  auto files = FindFiles(Work(), "!FATAL!ss" + std::to_string(pid) + R"(_\d{8}_\d{9})");
  ASSERT_GE(files.size(), 1u) << Output();
  const std::string text = ReadAll(files[0]);
  EXPECT_NE(text.find("\r\nTLogger.Write\r\nEReturnException\r\nPrinter failed\r\nCannot use folder " +
                      (fDir / "open").string() + ": "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\n#1\r\n"), std::string::npos) << text;
  // Readable by the server's group at most.
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(SsProcess, FatalStopInConsoleShowsTheTextInsteadOfAFile) {
  // The unit folder lies below a regular file: installing fails with a system error.
  EXPECT_EQ(Run({"-install", ConfigSwitch()}), 255);
  const std::string out = Output();
  EXPECT_EQ(out.rfind("Установка службы...", 0), 0u) << out;
  EXPECT_NE(out.find("!FATAL!EOSError#255 (VentarApp.Run): "), std::string::npos) << out;
  EXPECT_TRUE(FindFiles(Work(), "!FATAL!.*").empty());
}

TEST_F(SsProcess, CfginitWritesTheConfigurationAndEnds) {
  EXPECT_EQ(Run({"-cfginit", ConfigSwitch()}), 0) << Output();
  EXPECT_NE(ReadAll(fDir / "cfg" / "ventar.ini").find("[KRN]"), std::string::npos);
  EXPECT_TRUE(FindFiles(Work(), R"(.*\.alive)").empty());
  EXPECT_NE(AppLog().find("Инициализация параметров конфигурации..."), std::string::npos);
}

TEST_F(SsProcess, ReadOnlyWorkingFolderGivesNoAliveFileAndNoCrash) {
  // Permissions do not bind the superuser: run the server as "nobody" then.
  const int user = geteuid() == 0 ? 65534 : -1;
  if (user >= 0) {
    for (const auto& e : fs::recursive_directory_iterator(fDir))
      ASSERT_EQ(chown(e.path().c_str(), user, user), 0) << e.path();
    ASSERT_EQ(chown(fDir.c_str(), user, user), 0);
  }
  fs::permissions(Work(), fs::perms::owner_read | fs::perms::owner_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  Start({ConfigSwitch(), "-alivectrl", "-telemetry:1"}, user);
  // The telemetry line shows the main loop runs.
  EXPECT_TRUE(WaitFor([&] { return AppLog().find("ПАМЯТЬ") != std::string::npos; })) << Output();
  kill(fPid, SIGTERM);
  EXPECT_EQ(Wait(), 0);
  fs::permissions(Work(), fs::perms::owner_all);
  EXPECT_TRUE(FindFiles(Work(), R"(.*\.alive)").empty());
}

// The system's own shared Python ("libpython3.11.so.1.0"), or empty.
fs::path SystemPython() {
  const auto libs = FindFiles("/usr/lib/x86_64-linux-gnu", R"(libpython3\.\d+\.so\.1\.0)");
  return libs.empty() ? fs::path() : libs.front();
}

// A Python that cannot be used leaves the reason in the log and the server without
// Python, as when none is found.
TEST_F(SsProcess, UnusablePythonIsRefusedWithItsReason) {
  const fs::path empty = fDir / "nopython", renamed = fDir / "renamed";
  fs::create_directories(empty);
  std::vector<std::string> mismatch;  // switches and expected line, when a library exists
  if (const fs::path real = SystemPython(); !real.empty()) {
    // The real library under the name of a neighbouring version.
    const int minor = std::stoi(real.filename().string().substr(std::string("libpython3.").size()));
    const std::string other = "3." + std::to_string(minor < 14 ? minor + 1 : minor - 1);
    fs::create_directories(renamed / ("python" + other));
    std::ofstream(renamed / ("python" + other) / "os.py") << "";
    fs::copy_file(real, renamed / ("libpython" + other + ".so.1.0"));
    mismatch = {"-pyhome:" + renamed.string(), "-pyver:" + other,
                "libpython" + other + ".so.1.0 сообщает версию \"3." + std::to_string(minor) + "."};
  }
  struct TCase {
    std::vector<std::string> switches;
    std::string line;
  } cases[] = {
      {{"-pyver:3.15"}, "Версия Python \"3.15\" не поддерживается; поддерживаются: 3.14, 3.13, "
                        "3.12, 3.11, 3.10, 3.9, 3.8, 3.7, 3.6, 3.5, 3.4, 3.3"},
      {{"-pyver:3.13", "-pyhome:" + empty.string()},
       "Поиск библиотек Python (3.13)...\r\n  " + empty.string()},
      {{mismatch.begin(), mismatch.end() - (mismatch.empty() ? 0 : 1)},
       mismatch.empty() ? "" : mismatch.back()},
  };
  for (const auto& c : cases) {
    if (c.line.empty()) continue;  // no shared Python on this machine
    fs::remove_all(fDir / "logs");
    std::vector<std::string> args{ConfigSwitch()};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    EXPECT_EQ(Run(args), 69) << c.line;
    const auto errs = FindFiles(fDir / "logs", R"(err_\d{8}\.log)");
    const std::string log = AppLog() + (errs.empty() ? "" : ReadAll(errs.front()));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("Python не загружен"), std::string::npos) << log;
  }
}

}  // namespace
