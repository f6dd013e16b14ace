/*
 * Tests the process root: the temporary root under TMPDIR/Ostrel/<exe base name>, the per-process
 * folder with its locked keep file and run info, cleanup of stale folders, and refusal of unsafe
 * roots. It also covers the upper-case switches, deferred initialisations run by priority, and
 * work handed to the main thread. The process end through FatalStop and OrderlyExit is checked in
 * death-test children. The fixture gives each test its own TMPDIR and working folder. It sets the
 * command line before InitializeRoot and the working folder after it, and finalises the root
 * before restoring the environment.
 */
#include "foundation/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "foundation/command_line.h"
#include "foundation/exceptions.h"
#include "foundation/utils.h"
#include "tests/support/process_test_util.h"
#include "tests/support/wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using test::ReadAll;

// Creates or truncates the file and writes the text in binary mode, so CRLF and empty content are
// kept exactly.
void Touch(const fs::path& APath, const std::string& AText = "") {
  std::ofstream(APath, std::ios::binary) << AText;
}

// Each test gets its own system temporary folder and working folder.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A death-test child (re-run of this binary) works in its parent's folder.
    if (const char* inherited = std::getenv("ROOT_TEST_DIR")) {
      // Reusing the parent's folder lets the parent read the fatal files and logs the child wrote
      // before it exited.
      fDir = inherited;
    } else {
      // The pid and test name keep concurrent runs and tests apart, and remove_all clears
      // leftovers of an earlier run with the same name.
      fDir = fs::temp_directory_path() /
             ("root_test_" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
      fs::remove_all(fDir);
      // Exported so the re-run child of a death test inherits the folder.
      setenv("ROOT_TEST_DIR", fDir.c_str(), 1);
    }
    fs::create_directories(fDir / "tmp");
    fs::create_directories(fDir / "work");
    // The old value is kept so TearDown can restore TMPDIR or unset it if there was none.
    fOldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    // TMPDIR has to point at the test folder before InitializeRoot, otherwise the root would land
    // in the real system temporary folder.
    setenv("TMPDIR", (fDir / "tmp").c_str(), 1);
    const char* argv[] = {"test"};
    SetCommandLine(1, argv);
    InitializeRoot();
    SetWorkDir((fDir / "work").string());
  }
  void TearDown() override {
    // The root is finalised first, while TMPDIR still points at the test folder, and only then is
    // the environment restored and the folder removed.
    FinalizeRoot();
    unsetenv("ROOT_TEST_DIR");
    if (fOldTmp.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", fOldTmp.c_str(), 1);
    fs::remove_all(fDir);
  }
  fs::path Root() const { return fDir / "tmp" / "Ostrel" / ExeBaseName(); }
  // rfind with position 0 is a prefix test, so only names that start with "!FATAL!" are collected.
  std::vector<fs::path> FatalFiles() const {
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(fDir / "work"))
      if (e.path().filename().string().rfind("!FATAL!", 0) == 0) files.push_back(e.path());
    return files;
  }

  fs::path fDir;
  std::string fOldTmp;
};

TEST_F(RootTest, TempRootIsBelowSystemTemp) {
  EXPECT_EQ(TempRoot(), Root().string());
}

TEST_F(RootTest, ProcessTempFolderHoldsLockedKeepFileAndRunInfo) {
  // The flush comes before the checks below, which expect the process folder already created with
  // its files.
  FlushDeferInitialization();
  const fs::path dir = ProcessTempDir();
  EXPECT_EQ(dir.string().back(), '/');
  EXPECT_EQ(dir.parent_path().parent_path(), Root());
  // The process folder sits in a subfolder of the root whose name is 32 characters long.
  EXPECT_EQ(dir.parent_path().filename().string().size(), 32u);
  EXPECT_EQ(ReadAll(dir / ".vtrruninfo"),
            std::to_string(getpid()) + "\r\n" + UserName() + "\r\n");
  int fd = open((dir / ".vtrkeeptmp").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so a fresh descriptor in this same process
  // still conflicts with the hold on the keep file.
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "keep-temp file is not held";
  close(fd);
}

TEST_F(RootTest, DeletedTempFolderIsCreatedAgain) {
  const std::string dir = ProcessTempDir();
  fs::remove_all(dir);
  // Asking again rebuilds the folder at the same path, together with its keep file and run info.
  EXPECT_EQ(ProcessTempDir(), dir);
  EXPECT_TRUE(fs::exists(fs::path(dir) / ".vtrkeeptmp"));
  EXPECT_TRUE(fs::exists(fs::path(dir) / ".vtrruninfo"));
}

// Cleanup keeps HELD, whose keep file the test locks, and removes UNLOCKED with everything below
// it. EMPTY is removed too. FOREIGN has no keep file and is left alone.
TEST_F(RootTest, StaleFoldersAreRemovedHeldOnesSurvive) {
  fs::create_directories(Root() / "HELD");
  Touch(Root() / "HELD" / ".vtrkeeptmp");
  int held = open((Root() / "HELD" / ".vtrkeeptmp").c_str(), O_RDWR);
  // The lock must be taken before the flush, which is when cleanup runs.
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  fs::create_directories(Root() / "UNLOCKED" / "sub");
  Touch(Root() / "UNLOCKED" / ".vtrkeeptmp");
  Touch(Root() / "UNLOCKED" / "sub" / "data");
  fs::create_directories(Root() / "EMPTY");
  fs::create_directories(Root() / "FOREIGN");
  Touch(Root() / "FOREIGN" / "data");

  FlushDeferInitialization();

  EXPECT_TRUE(fs::exists(Root() / "HELD" / ".vtrkeeptmp"));
  EXPECT_FALSE(fs::exists(Root() / "UNLOCKED"));
  EXPECT_FALSE(fs::exists(Root() / "EMPTY"));
  EXPECT_TRUE(fs::exists(Root() / "FOREIGN" / "data"));
  close(held);
}

// What another user may have made where the temporary root goes is never used: the
// run gets a private folder beside it and says so.
TEST_F(RootTest, TempRootThatFailsItsCheckIsReplacedByAPrivateFolder) {
  const fs::path tmp = fDir / "tmp";
  // Each case plants something before the flush. The expected warning then begins with the refused
  // folder and the reason, and the replacement root begins with the refused path plus ".".
  struct TCase {
    std::string name;
    std::function<void()> plant;
    std::string refused;  // the folder named as refused
    std::string reason;
  } cases[] = {
      {"file in place of the root", [&] { fs::create_directories(tmp / "Ostrel"); Touch(Root()); },
       Root().string(), "не папка"},
      {"link in place of the root",
       [&] {
         fs::create_directories(tmp / "Ostrel");
         fs::create_directories(fDir / "V" / "empty");
         fs::create_symlink(fDir / "V", Root());
       },
       Root().string(), "символическая ссылка"},
      {"folder of another user",
       [&] {
         fs::create_directories(tmp / "Ostrel");
         // Handing the folder to uid 65534 needs root, which is why the loop skips this case for
         // other users.
         ASSERT_EQ(chown((tmp / "Ostrel").c_str(), 65534, 65534), 0);
       },
       (tmp / "Ostrel").string(), "принадлежит другому пользователю (uid 65534)"},
      {"folder open to others",
       [&] {
         fs::create_directories(Root());
         fs::permissions(tmp / "Ostrel", fs::perms(0777));
       },
       (tmp / "Ostrel").string(), "доступна на запись группе или другим пользователям"},
  };
  for (const auto& c : cases) {
    if (c.name == "folder of another user" && geteuid() != 0) continue;
    // Each case starts from a finalised root and an empty tmp, so nothing from the previous case's
    // private folder carries over. The plant comes after InitializeRoot and before the flush, by
    // which time the check has run.
    FinalizeRoot();
    fs::remove_all(tmp);
    fs::remove_all(fDir / "V");
    fs::create_directories(tmp);
    InitializeRoot();
    c.plant();
    FlushDeferInitialization();
    const std::string warning = TempRootWarning();
    EXPECT_EQ(warning.rfind("Папка " + c.refused + " не используется: " + c.reason + "; ", 0), 0u)
        << c.name << ": " << warning;
    const fs::path dir = ProcessTempDir();
    const fs::path root = dir.parent_path().parent_path();
    EXPECT_EQ(root.string(), TempRoot()) << c.name;
    EXPECT_EQ(root.string().rfind(c.refused + ".", 0), 0u) << c.name << ": " << root;
    struct stat info {};
    ASSERT_EQ(lstat(root.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.name;
    // Masking with 07777 also keeps the setuid, setgid and sticky bits, so the mode must be
    // exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << c.name;
    EXPECT_TRUE(fs::is_regular_file(dir / ".vtrkeeptmp")) << c.name;
    // The planted folder is left alone.
    EXPECT_TRUE(fs::exists(fDir / "V" / "empty") || c.name != "link in place of the root");
    FinalizeRoot();
    EXPECT_FALSE(fs::exists(root)) << c.name << ": the private folder goes with the run";
    // Initialising again gives the next case, or TearDown's FinalizeRoot, a live root to work on.
    InitializeRoot();
  }
}

// Old process folders are examined and deleted through descriptors: a FIFO is never
// opened (the start would hang), a link is removed and not followed.
TEST_F(RootTest, CleanUpOpensNoFifoAndFollowsNoLink) {
  // FIFO has a keep file that is no regular file, so it must survive. RUNINFO has a regular keep
  // file and a FIFO as run info, and must be removed without hanging. LINKED has a link to an
  // outside folder, which must go while the outside data stays. TOLINK, a link standing in the
  // root itself, must stay a link.
  fs::create_directories(Root() / "FIFO");
  ASSERT_EQ(mkfifo((Root() / "FIFO" / ".vtrkeeptmp").c_str(), 0600), 0);
  fs::create_directories(Root() / "RUNINFO");
  Touch(Root() / "RUNINFO" / ".vtrkeeptmp");
  ASSERT_EQ(mkfifo((Root() / "RUNINFO" / ".vtrruninfo").c_str(), 0600), 0);
  fs::create_directories(fDir / "V" / "full");
  Touch(fDir / "V" / "full" / "data");
  fs::create_directories(Root() / "LINKED");
  Touch(Root() / "LINKED" / ".vtrkeeptmp");
  fs::create_symlink(fDir / "V" / "full", Root() / "LINKED" / "sub");
  fs::create_symlink(fDir / "V", Root() / "TOLINK");

  std::atomic<bool> done{false};
  // The flush runs on its own thread so a hang shows up as a WaitFor time-out instead of blocking
  // the test.
  std::thread start([&] {
    FlushDeferInitialization();
    done = true;
  });
  const bool ended = test::WaitFor([&] { return done.load(); });
  if (!ended) {  // let the hung start go before failing
    for (const char* dir : {"FIFO", "RUNINFO"})
      close(open((Root() / dir / ".vtrruninfo").c_str(), O_WRONLY | O_NONBLOCK));
  }
  start.join();
  ASSERT_TRUE(ended) << "the start hung on a FIFO";
  EXPECT_TRUE(fs::exists(Root() / "FIFO")) << "a keep-temp file that is no file proves nothing";
  EXPECT_FALSE(fs::exists(Root() / "RUNINFO"));
  EXPECT_FALSE(fs::exists(Root() / "LINKED"));
  EXPECT_TRUE(fs::exists(fDir / "V" / "full" / "data"));
  EXPECT_TRUE(fs::is_symlink(Root() / "TOLINK"));
  EXPECT_TRUE(EndedWithoutExitPath().empty());
}

TEST_F(RootTest, FinalizeDeletesTheProcessTempFolder) {
  const std::string dir = ProcessTempDir();
  FinalizeRoot();
  EXPECT_FALSE(fs::exists(dir));
}

// Only the exact upper-case words count, after '-' or '/'; lower case, mixed case and longer words
// are not switches. InitializeRoot reads the switches again on each call. The last lines reset the
// command line and close the root for the tests that follow.
TEST(RootSwitches, SilentAndStrictAreUpperCaseOnly) {
  struct Case {
    const char* param;
    bool silent, strict;
  } cases[] = {
      {"-SILENT", true, false}, {"/SILENT", true, false}, {"-silent", false, false},
      {"-STRICT", false, true}, {"/Strict", false, false}, {"-SILENTX", false, false},
  };
  for (const Case& c : cases) {
    const char* argv[] = {"test", "x", c.param};
    SetCommandLine(3, argv);
    InitializeRoot();
    EXPECT_EQ(IsSilent(), c.silent) << c.param;
    EXPECT_EQ(IsStrict(), c.strict) << c.param;
  }
  const char* argv[] = {"test"};
  SetCommandLine(1, argv);
  InitializeRoot();
  FlushDeferInitialization();
  FinalizeRoot();
}

TEST_F(RootTest, DeferredInitialisationsRunOnceByPriority) {
  std::string order;
  DeferInitialization("low", [&] { order += "L"; }, 0);
  DeferInitialization("high", [&] { order += "H"; }, 1000);
  DeferInitialization("mid", [&] { order += "M"; }, 999);
  // Higher priority runs first, so INT_MAX comes before 1000, then 999, then 0; the second flush
  // runs nothing again.
  DeferInitialization("first", [&] { order += "F"; }, 2147483647);
  FlushDeferInitialization();
  FlushDeferInitialization();
  EXPECT_EQ(order, "FHML");
}

// The test thread serves as main thread and services the queue until the worker returns or ten
// seconds pass. With true, RunOnMainThread keeps the worker waiting until the work has run.
TEST_F(RootTest, MainThreadQueueRunsWorkOnTheMainThreadAndWaits) {
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    RunOnMainThread([&] { ranOnMain = IsMainThread(); }, true);
    returned = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned && std::chrono::steady_clock::now() < deadline) ServiceMainThreadQueue(100);
  worker.join();
  EXPECT_TRUE(ranOnMain);
}

TEST_F(RootTest, MainThreadWorkErrorReachesTheWaiter) {
  std::atomic<bool> caught{false}, returned{false};
  std::thread worker([&] {
    try {
      // The exception thrown on the main thread is expected to reach the waiting worker with its
      // message intact.
      RunOnMainThread([] { throw Exception("boom"); }, true);
    } catch (const Exception& e) {
      caught = e.Message() == "boom";
    }
    returned = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned && std::chrono::steady_clock::now() < deadline) ServiceMainThreadQueue(100);
  worker.join();
  EXPECT_TRUE(caught);
}

// --- the process end (in child processes) ---

using RootDeathTest = RootTest;

TEST_F(RootDeathTest, ExitCodeRules) {
  // The "threadsafe" style re-runs this binary for each death test, which is why SetUp picks up
  // ROOT_TEST_DIR.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int code, expected;
  } cases[] = {{-5, 5}, {1000, 255}, {148, 148}, {0, 0}};
  for (const Case& c : cases)
    EXPECT_EXIT(FatalStop(EReturnException("x", c.code), "Loc"),
                ::testing::ExitedWithCode(c.expected), "")
        << c.code;
  EXPECT_EXIT(FatalStop(Exception("plain"), "Loc"), ::testing::ExitedWithCode(255), "");
}

TEST_F(RootDeathTest, FatalFileInWorkingFolderWithoutHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without a hook the report goes to a file in the working folder named "!FATAL!" plus the exe
  // name and containing '_'. It lists location, class, message, detail and "#7", each ending in
  // CRLF.
  EXPECT_EXIT(FatalStop(EReturnException("disk gone", 7), "Here", "detail"),
              ::testing::ExitedWithCode(7), "");
  auto files = FatalFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_EQ(name.rfind("!FATAL!" + ExeName(), 0), 0u) << name;
  EXPECT_NE(name.find('_'), std::string::npos);
  const std::string text = ReadAll(files[0]);
  EXPECT_NE(text.find("\r\nHere\r\nEReturnException\r\ndisk gone\r\ndetail\r\n#7\r\n"),
            std::string::npos)
      << text;
}

TEST_F(RootDeathTest, HookThatShowsTheTextSuppressesTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path seen = fDir / "seen";
  auto stop = [&] {
    // A hook that returns true has shown the text, so no fatal file is written. The text starts
    // with class, code, location in brackets and message.
    FatalStop(EReturnException("bad", 3), "VentarApp.Run", "", [&](const std::string& AText) {
      Touch(seen, AText);
      return true;
    });
  };
  EXPECT_EXIT(stop(), ::testing::ExitedWithCode(3), "");
  EXPECT_TRUE(FatalFiles().empty());
  EXPECT_EQ(ReadAll(seen).rfind("!FATAL!EReturnException#3 (VentarApp.Run): bad\r\n", 0), 0u)
      << ReadAll(seen);
}

TEST_F(RootDeathTest, NofatalEndsWithoutAnyReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path seen = fDir / "seen";
  auto stop = [&] {
    SetErrorReport([&](const std::string& AText) { Touch(seen, AText); });
    // An ENofatalException only sets the exit code, here 9; neither a file nor the error report is
    // produced.
    FatalStop(ENofatalException("quiet", 9), "Loc");
  };
  EXPECT_EXIT(stop(), ::testing::ExitedWithCode(9), "");
  EXPECT_TRUE(FatalFiles().empty());
  EXPECT_FALSE(fs::exists(seen));
}

TEST_F(RootDeathTest, ErrorReportGetsTheFatalLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path seen = fDir / "seen";
  auto stop = [&] {
    SetErrorReport([&](const std::string& AText) { Touch(seen, AText); });
    // The detail follows the message after " //", and a plain Exception shows no "#code" after its
    // class.
    FatalStop(Exception("oops"), "Place", "more");
  };
  EXPECT_EXIT(stop(), ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(ReadAll(seen).rfind("!FATAL!Exception (Place): oops //more", 0), 0u);
}

TEST_F(RootDeathTest, FailingDeferredInitialisationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    // A failing deferred initialisation is fatal with location FlushDeferInitialization, and its
    // name "App.Test" follows the message. The exit code 148 comes from the exception.
    DeferInitialization("App.Test", [] { throw EReturnException("no folder", 148); }, 5);
    FlushDeferInitialization();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(148), "");
  auto files = FatalFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadAll(files[0]).find("FlushDeferInitialization\r\nEReturnException\r\nno folder\r\nApp.Test"),
            std::string::npos);
}

// Exit hook first, then finalisers in reverse order, once, even when two threads end
// the process at the same time.
TEST_F(RootDeathTest, OrderlyExitRunsHookAndFinalisersOnceInReverse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path log = fDir / "order";
  auto run = [&] {
    auto note = [&](const char* AText) {
      std::ofstream(log, std::ios::app) << AText;
    };
    // InitializeModules runs the initialisers in registration order (A, B; c has none). The exit
    // runs the hook, then c, b, a, and c's exception does not stop a or b.
    RegisterModule("a", [&] { note("A"); }, [&] { note("a"); });
    RegisterModule("b", [&] { note("B"); }, [&] { note("b"); });
    RegisterModule("c", {}, [&] {
      note("c");
      throw Exception("finaliser errors do not stop the exit");
    });
    SetExitHook([&] { note("h"); });
    InitializeModules();
    // A second thread ends the process at the same moment, yet the log must show a single pass.
    std::thread other([] { OrderlyExit(4); });
    OrderlyExit(4);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(4), "");
  EXPECT_EQ(ReadAll(log), "ABhcba");
}

TEST_F(RootDeathTest, OrderlyExitFlushesBufferedOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path out = fDir / "out";
  auto run = [&] {
    FILE* f = std::fopen(out.c_str(), "w");
    // OrderlyExit has to flush stdio buffers before the process ends, or this text would be lost.
    std::fputs("flushed", f);  // still in the stream's buffer
    OrderlyExit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadAll(out), "flushed");
}

}  // namespace
}  // namespace ostrel
