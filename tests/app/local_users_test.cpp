// What another local user ("nobody") can do to a server started by root: plant folders,
// links, FIFOs, command files and libraries where the server works, each as one case
// run against the built ss; and the modes of what the server writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::test;

constexpr int kNobody = 65534;

// Runs a shell command as "nobody" (no supplementary groups).
void AsNobody(const std::string& ACommand) {
  const std::string line = "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '" + ACommand + "'";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

mode_t ModeOf(const fs::path& APath) {
  struct stat info {};
  return lstat(APath.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

uid_t OwnerOf(const fs::path& APath) {
  struct stat info {};
  return lstat(APath.c_str(), &info) == 0 ? info.st_uid : uid_t(-1);
}

class SsLocalUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    fExe = BuiltProgram("app/ss");
    ASSERT_TRUE(fs::exists(fExe)) << fExe;
    fDir = MakeTempDir("ss_users_");
    ASSERT_FALSE(fDir.empty());
    // Reachable by nobody; the temporary folder and the drop folders are open to
    // everyone without the sticky bit, so fs.protected_* settings play no part.
    fs::permissions(fDir, fs::perms(0755));
    for (const char* sub : {"tmp", "work", "cfg"}) fs::create_directories(fDir / sub);
    fs::permissions(Tmp(), fs::perms(0777));
    MakeRootsFiles();
    WriteConfig((fDir / "logs").string());
  }
  // Root's files that a plant could make the server touch.
  void MakeRootsFiles() {
    fs::remove_all(V());
    fs::create_directories(V() / "empty");
    fs::create_directories(V() / "full");
    std::ofstream(V() / "full" / "data") << "root's";
    std::ofstream(V() / "target") << "root only\n";
    fs::permissions(V() / "target", fs::perms(0644));
  }
  void TearDown() override {
    KillChild(fPid);
    if (!HasFailure() && !fDir.empty()) fs::remove_all(fDir);
  }

  fs::path Tmp() const { return fDir / "tmp"; }
  fs::path Work() const { return fDir / "work"; }
  fs::path V() const { return fDir / "V"; }
  std::string Output() const { return ReadAll(fDir / "out"); }
  void WriteConfig(const std::string& ALogs) {
    std::ofstream(fDir / "cfg" / "ventar.ini") << "[LOGS]\nALL_LOGS_PATH=" << ALogs << "\n";
  }
  // The application and error logs.
  std::string AppLog() const {
    std::string text;
    for (const auto& log : FindFiles(fDir / "logs", R"((app|err)_\d{8}\.log)")) text += ReadAll(log);
    return text;
  }

  void Start(std::vector<std::string> AArgs = {}) {
    TChildSpec child;
    child.Exe = fExe;
    child.Args = {"-config:" + (fDir / "cfg").string(), "-alivectrl"};
    child.Args.insert(child.Args.end(), AArgs.begin(), AArgs.end());
    child.WorkDir = Work();
    child.Output = fDir / "out";
    child.Env = {{"TMPDIR", Tmp().string()},
                 {"SS_LOCK_DIR", fDir.string()},
                 {"SS_TEST_PLANTED_MARK", (V() / "planted-ran").string()}};
    fPid = StartChild(child);
    ASSERT_GE(fPid, 0);
  }
  // The main loop runs once the alive file is there.
  bool Running() {
    return WaitFor([&] { return !FindFiles(Work(), R"(ss_.*\.alive)").empty() || fPid < 0; });
  }
  int Stop() {
    if (fPid > 0) kill(fPid, SIGTERM);
    return WaitChild(fPid);
  }
  // The command file the server reads: "_stdin_ = <path>".
  std::string CommandFile() {
    std::smatch m;
    std::string out;
    WaitFor([&] { out = Output(); return std::regex_search(out, m, std::regex("_stdin_ = (\\S+)")); });
    return std::regex_search(out, m, std::regex("_stdin_ = (\\S+)")) ? m[1].str() : std::string();
  }
  // Writes ACommand into the server's own command file and waits for its echo.
  bool Command(const std::string& ACommand) {
    const std::string file = CommandFile();
    if (file.empty()) return false;
    std::ofstream(file, std::ios::app) << ACommand << "\n";
    return WaitFor([&] { return Output().find("_stdin_> " + ACommand) != std::string::npos; });
  }

  fs::path fExe, fDir;
  pid_t fPid = -1;
};

// Each finding as nobody tried it; what the server must do instead.
TEST_F(SsLocalUsers, AnotherUsersPlantsAreNeverUsed) {
  const std::string tmp = Tmp().string(), v = V().string(), work = Work().string();
  struct TCase {
    std::string name;
    std::string plant;  // run as nobody before the start
    std::vector<std::string> args;
    std::function<void()> whileRunning;  // as nobody, then checks
    std::string logLine;                              // expected in the application log
  } cases[] = {
      {"file in place of the temporary root", "mkdir " + tmp + "/Ostrel && : > " + tmp + "/Ostrel/ss", {},
       nullptr, "Папка " + tmp + "/Ostrel не используется: принадлежит другому пользователю"},
      {"link in place of the temporary root",
       "mkdir " + tmp + "/Ostrel && ln -s " + v + " " + tmp + "/Ostrel/ss", {}, nullptr,
       "Папка " + tmp + "/Ostrel не используется"},
      {"FIFO in an old process folder",
       "mkdir -p " + tmp + "/Ostrel/ss/OLD && : > " + tmp + "/Ostrel/ss/OLD/.vtrkeeptmp && mkfifo " + tmp +
           "/Ostrel/ss/OLD/.vtrruninfo",
       {}, nullptr, "Папка " + tmp + "/Ostrel не используется"},
      {"commands put in a swapped temporary root", "mkdir -m 0777 " + tmp + "/Ostrel", {},
       [&] {
         // The folder names are readable: rename the root aside and make one's own
         // with a command file of the expected name.
         const std::string file = CommandFile();
         ASSERT_GT(file.size(), tmp.size()) << Output();
         const std::string rel = file.substr(tmp.size() + 1);  // may be a private folder
         if (rel.rfind("Ostrel/ss/", 0) == 0) {
           AsNobody("mv " + tmp + "/Ostrel/ss " + tmp + "/Ostrel/aside; mkdir -p $(dirname " + file +
                    ") && echo \"preserve on " + v + "/pwn\" > " + file);
         }
         ASSERT_TRUE(Command("uptime")) << Output();
       },
       "Папка " + tmp + "/Ostrel не используется"},
      {"library in an open subfolder of the working folder",
       "mkdir -m 0777 " + work + "/drop && mkdir -p " + work + "/drop/x/python3.14 && : > " + work +
           "/drop/x/python3.14/os.py && cp " + BuiltProgram("tests/app/libplanted_library.so").string() +
           " " + work + "/drop/x/libpython3.14.so.1.0",
       {}, nullptr, work + "/drop/x/libpython3.14.so.1.0 отклонена: " + work + "/drop: "},
      {"library in a folder of another user",
       "mkdir -p " + work + "/mine/python3.14 && : > " + work + "/mine/python3.14/os.py && cp " +
           BuiltProgram("tests/app/libplanted_library.so").string() + " " + work + "/mine/libpython3.14.so.1.0",
       {}, nullptr, "отклонена: " + work + "/mine: принадлежит другому пользователю (uid 65534)"},
      {"link as the -fcinfile command file", "ln -s " + v + "/target " + tmp + "/cmd",
       {"-fcinfile:" + tmp + "/cmd"}, nullptr, "Командный файл не используется: " + tmp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeRootsFiles();
    // Nobody may create in the working folder only for the library cases.
    fs::permissions(Work(), fs::perms(c.name.find("library") != std::string::npos ? 0777 : 0755));
    AsNobody(c.plant);
    fs::permissions(Work(), fs::perms(0755));
    Start(c.args);
    const bool running = Running();
    EXPECT_TRUE(running) << Output();
    if (running && c.whileRunning) c.whileRunning();
    EXPECT_EQ(Stop(), 0) << Output();
    KillChild(fPid);  // one that hangs
    EXPECT_NE(AppLog().find(c.logLine), std::string::npos) << AppLog();
    // Nothing of root's was touched, nothing planted ran or was created.
    EXPECT_TRUE(fs::exists(V() / "empty"));
    EXPECT_TRUE(fs::exists(V() / "full" / "data"));
    EXPECT_EQ(ReadAll(V() / "target"), "root only\n");
    EXPECT_EQ(ModeOf(V() / "target"), 0644u);
    EXPECT_FALSE(fs::exists(V() / "pwn"));
    EXPECT_FALSE(fs::exists(V() / "planted-ran"));
    for (const auto& e : fs::directory_iterator(V()))
      EXPECT_TRUE(e.path().filename() == "empty" || e.path().filename() == "full" ||
                  e.path().filename() == "target")
          << e.path();
    // A private folder went with the run; nobody's plants are left as they were, and
    // the server's own root is its alone.
    for (const auto& e : fs::directory_iterator(Tmp())) {
      if (OwnerOf(e.path()) == uid_t(kNobody) || e.path().filename().string().rfind("Global_", 0) == 0)
        continue;
      EXPECT_EQ(e.path().filename(), "Ostrel");
      EXPECT_EQ(ModeOf(e.path()), 0700u) << e.path();
    }
    // Clean slate for the next case.
    for (const auto& e : fs::directory_iterator(Tmp())) fs::remove_all(e.path());
    for (const char* sub : {"drop", "mine"}) fs::remove_all(Work() / sub);
    for (const auto& e : fs::directory_iterator(Work())) fs::remove_all(e.path());
    fs::remove_all(fDir / "logs");
  }
}

// A log folder another user can write: a link of theirs in place of the day's log would
// make root append to any file. The server refuses the folder: the log failure path.
TEST_F(SsLocalUsers, LogFolderOfOthersIsRefused) {
  fs::create_directories(fDir / "open");
  fs::permissions(fDir / "open", fs::perms(0777));
  AsNobody("mkdir -p " + (fDir / "open" / "logs").string() + " && ln -s " + (V() / "target").string() + " " +
           (fDir / "open" / "logs" / "link").string());
  WriteConfig((fDir / "open" / "logs").string());
  Start();
  EXPECT_EQ(WaitChild(fPid), 1) << Output();
  EXPECT_NE(Output().find("Printer failed"), std::string::npos) << Output();
  EXPECT_EQ(ReadAll(V() / "target"), "root only\n");
  EXPECT_TRUE(FindFiles(fDir / "open", R"(.*\.log)").empty());
}

// Under umask 022 what the server writes is readable by its group at most.
TEST_F(SsLocalUsers, ModesOfWhatTheServerWrites) {
  fs::create_directories(fDir / "cmds");
  Start({"-fcinfile:" + (fDir / "cmds" / "cmd").string()});
  ASSERT_TRUE(Running()) << Output();
  fs::create_directories(fDir / "kept");
  ASSERT_TRUE(Command("preserve on " + (fDir / "kept" / "scripts").string()));
  // The process's own folders while it runs.
  const auto keep = FindFiles(Tmp(), R"(\.vtrkeeptmp)");
  ASSERT_EQ(keep.size(), 1u);
  EXPECT_EQ(Stop(), 0);
  struct TCase {
    fs::path path;
    mode_t mode;
  } cases[] = {
      {Tmp() / "Ostrel", 0700},
      {Tmp() / "Ostrel" / "ss", 0700},
      {fDir / "cmds" / "cmd", 0600},
      {fDir / "kept" / "scripts", 0750},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(c.path), c.mode) << c.path;
  const auto alive = FindFiles(Work(), R"(ss_.*\.alive)");
  ASSERT_FALSE(alive.empty());
  EXPECT_EQ(ModeOf(alive.front()), 0640u);
  size_t logs = 0;
  for (fs::recursive_directory_iterator it(fDir / "logs"), end; it != end; ++it) {
    EXPECT_EQ(ModeOf(it->path()), it->is_directory() ? 0750u : 0640u) << it->path();
    logs += it->is_regular_file();
  }
  EXPECT_GE(logs, 1u);
}

}  // namespace
