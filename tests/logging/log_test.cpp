// Tests of the logger registry: its texts, levels, keys and files. The registry is a
// process-wide singleton, so one registry serves every test of this program.
#include "logging/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/command_line.h"
#include "foundation/date_time.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "tests/support/process_test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Passed to Create. The part before the backslash names the subfolder of the day folder (see
// DayFolder).
const std::string kPrefix = "ss-3.8.0.100\\";
// Prefix of the keys of run loggers; its digits follow the time passed to Create in SetUp.
const std::string kRun = "!run!110424144309";

using test::ReadAll;

// The size check comes first so that compare never gets a start position beyond the text.
bool EndsWith(const std::string& AText, const std::string& AEnd) {
  return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
}

class TTextListener : public ILogger {
 public:
  void Write(const std::string& AText) override { Texts.push_back(AText); }
  std::vector<std::string> Texts;
};

// The defaulted == lets whole vectors of console lines be compared in the echo test.
struct TConsoleLine {
  std::string Alias, Text;
  TLoggerChannel Channel;
  bool operator==(const TConsoleLine&) const = default;
};

// One registry for the whole program, in a temporary folder, at a fixed time.
class TRegistryEnvironment : public ::testing::Environment {
 public:
  // Static because gtest owns the environment object; the tests reach the folder and console lines
  // through the class.
  static fs::path Dir;
  static std::vector<TConsoleLine> Console;

  void SetUp() override {
    Dir = test::MakeTempDir("ss-log-");
    ASSERT_FALSE(Dir.empty());
    // Every log line is stamped 14:43:09.123, which makes file contents exact.
    SetClockForTesting([] { return EncodeDateTime(2024, 4, 11, 14, 43, 9, 123); });
    // Console echo goes into Console instead of the real console.
    TLogger::SetOutput([](const std::string& AAlias, const std::string& AText,
                          TLoggerChannel AChannel) {
      Console.push_back({AAlias, AText, AChannel});
    });
    // Create comes before Init; a later Init with another folder is ignored (see
    // SecondInitChangesNothing).
    TLog::Create(kPrefix, EncodeDateTime(2024, 4, 11, 14, 43, 9));
    TLog::Init(Dir.string());
  }
  void TearDown() override {
    // Output and clock are reset before the folder is removed.
    TLogger::SetOutput({});
    SetClockForTesting({});
    fs::remove_all(Dir);
  }
};
fs::path TRegistryEnvironment::Dir;
std::vector<TConsoleLine> TRegistryEnvironment::Console;

// Registered during static initialisation so the environment is set up before any test; gtest
// takes ownership of the pointer.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TRegistryEnvironment);

// The date folder, then the prefix without its trailing backslash.
fs::path DayFolder() { return TRegistryEnvironment::Dir / "20240411" / "ss-3.8.0.100"; }

// Catches what the registry hands to "app" and "err".
class LogTest : public ::testing::Test {
 protected:
  // The loggers live in the shared registry while the listeners are fixture members. TearDown
  // detaches them so that no logger keeps a pointer to a destroyed listener.
  void SetUp() override {
    TLog::SetLevel(llRelease);
    TLog::New("app")->SetListener(&fApp);
    TLog::New("err")->SetListener(&fErr);
  }
  void TearDown() override {
    TLog::New("app")->SetListener(nullptr);
    TLog::New("err")->SetListener(nullptr);
    TLog::SetLevel(llRelease);
  }
  TTextListener fApp, fErr;
};

TEST_F(LogTest, InformationalTexts) {
  // liAttn prefixes "[*] " and liWarn prefixes "[!] ".
  EXPECT_EQ(TLog::Info("%d items", {3}, liAttn), "[*] 3 items");
  EXPECT_EQ(TLog::Info("%d items", {4}, liWarn), "[!] 4 items");
  EXPECT_EQ(TLog::Info("%s=%d", {"a", 5}), "a=5");
  // With empty format data the % is left as it stands; text given without data is also kept
  // verbatim.
  EXPECT_EQ(TLog::Info("100% done", TFormatData{}), "100% done");
  TLog::Info("plain 100%");
  TLog::Attn("look 50%");
  TLog::Warn("%s failed", {"step"});
  TLog::Warn("careful 10%");
  // Cfg lines drop the directory from the file name, then give a letter for the access (a space
  // for ldaAny, R, W, D), then the bracketed section and key=value.
  TLog::Cfg(ldaAny, llRelease, "/etc/ss/ventar.ini", "Host", "10.0.0.1", "KRN");
  TLog::Cfg(ldaRead, llRelease, "ventar.ini", "Port", "6000", "KRN");
  TLog::Cfg(ldaWrite, llRelease, "/a/b.ini", "___Writer", "ss", "SS\\1");
  TLog::Cfg(ldaDelete, llRelease, "c.ini", "Old", "", "MIGRATION");

  const std::vector<std::string> expected = {
      "[*] 3 items",
      "[!] 4 items",
      "a=5",
      "100% done",
      "plain 100%",
      "[*] look 50%",
      "[!] step failed",
      "[!] careful 10%",
      "ventar.ini| : [KRN] Host=10.0.0.1",
      "ventar.ini|R: [KRN] Port=6000",
      "b.ini|W: [SS\\1] ___Writer=ss",
      "c.ini|D: [MIGRATION] Old=",
  };
  EXPECT_EQ(fApp.Texts, expected);
  EXPECT_TRUE(fErr.Texts.empty());
}

TEST_F(LogTest, ErrorTexts) {
  // A place is written before the text. An exception becomes "class on place: message", and a
  // two-part place is joined with a dot.
  const EReadError error("bad frame");
  TLog::Err("plain");
  TLog::Err("lost 5%", "TKivo.Send");
  TLog::Err(error, "TKivo.Send");
  TLog::Err(error, "TKivo", "Send");
  const std::vector<std::string> expected = {
      "plain",
      "TKivo.Send lost 5%",
      "EReadError on TKivo.Send: bad frame",
      "EReadError on TKivo.Send: bad frame",
  };
  EXPECT_EQ(fErr.Texts, expected);
  EXPECT_TRUE(fApp.Texts.empty());
}

TEST_F(LogTest, LevelsFilterInformationalLinesButNeverErrors) {
  // names is indexed by level value, so this assumes llRelease, llDebug and llTrace are 0, 1 and
  // 2.
  const TLogLevel levels[] = {llRelease, llDebug, llTrace};
  const char* names[] = {"release", "debug", "trace"};
  for (TLogLevel current : levels) {
    fApp.Texts.clear();
    TLog::SetLevel(current);
    EXPECT_EQ(TLog::Level(), names[current]);
    for (TLogLevel line : levels) {
      EXPECT_EQ(TLog::IsLevel(line), current >= line);
      const std::string text = std::string("at ") + names[line];
      EXPECT_EQ(TLog::Info(text, {}, line), current >= line ? text : "");
      TLog::Cfg(ldaRead, line, "x.ini", "k", "v", "S");
    }
    // Each allowed level adds one Info and one Cfg line, so debug (1) gives 2 * 2 = 4 lines.
    EXPECT_EQ(fApp.Texts.size(), 2u * (current + 1)) << names[current];
  }
  TLog::SetLevel(llRelease);
  // Errors are delivered even at release level.
  TLog::Err("always");
  EXPECT_EQ(fErr.Texts, std::vector<std::string>{"always"});
  // IfThen gives its first level when the condition holds and its second otherwise.
  EXPECT_EQ(TLog::IfThen(true, llTrace, llDebug), llTrace);
  EXPECT_EQ(TLog::IfThen(false, llTrace, llDebug), llDebug);
}

TEST_F(LogTest, MuteReadsAndChangesARegisteredLogger) {
  EXPECT_EQ(TLog::Mute("app"), lmOff);
  EXPECT_EQ(TLog::Mute("err"), lmOff);
  TLog::Mute("app", lmFull);
  EXPECT_EQ(TLog::Mute("app"), lmFull);
  TLog::Info("silenced");
  // Unmuted again because the registry, and so this setting, is shared by all later tests.
  TLog::Mute("app", lmOff);
  TLog::Info("heard");
  EXPECT_EQ(fApp.Texts, std::vector<std::string>{"heard"});
}

TEST_F(LogTest, MuteOfAnUnknownKeyRaisesWithTheKey) {
  try {
    TLog::Mute("no such");
    FAIL() << "no exception";
  } catch (const ELoggerNotFoundException& e) {
    EXPECT_EQ(e.Message(), "no such");
    EXPECT_EQ(e.ClassName(), "ELoggerNotFoundException");
  }
  // The console alias is "APP", but the key is "app": keys are case-sensitive.
  EXPECT_THROW(TLog::Mute("APP", lmTerm), ELoggerNotFoundException);  // keys are case-sensitive
}

TEST_F(LogTest, FreeIsForbidden) {
  try {
    TLog::Free();
  } catch (const EIllegalInvocationException& e) {
    // The exception's message names "TLog.Free".
    EXPECT_EQ(e.Message(), "TLog.Free");
  }
}

std::set<std::string> Keys() {
  std::set<std::string> keys;
  // Duplicates would collapse in the set, so the "\r\n" list is checked separately for empty
  // entries.
  std::stringstream list(TLog::List("\n"));
  for (std::string key; std::getline(list, key);) keys.insert(key);
  return keys;
}

TEST(LogRegistry, NewReturnsOneLoggerPerKeyAndListShowsEachKeyOnce) {
  TLogger* first = TLog::New("py");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TLog::New("py"), first);
  // true makes a run logger: distinct from the plain "script" and keyed kRun + "\\script".
  TLogger* run = TLog::New("script", true);
  ASSERT_NE(run, nullptr);
  EXPECT_NE(run, TLog::New("script"));
  EXPECT_EQ(TLog::New("script", true), run);

  const std::string list = TLog::List("\r\n");
  EXPECT_EQ(list.find("\r\n\r\n"), std::string::npos);
  EXPECT_FALSE(EndsWith(list, "\r\n"));
  const std::set<std::string> keys = Keys();
  for (const std::string& key : {std::string("app"), std::string("err"), std::string("py"),
                                 std::string("script"), kRun + "\\script"}) {
    EXPECT_EQ(keys.count(key), 1u) << key;
  }
  // A run logger starts at lmTerm.
  EXPECT_EQ(TLog::Mute(kRun + "\\script"), lmTerm);
}

TEST(LogRegistry, NewLoggersWriteOnlyToTheirFiles) {
  auto& console = TRegistryEnvironment::Console;
  console.clear();
  // New loggers do not echo to the console. Files are named key_yyyymmdd.log, run loggers sit
  // under the kRun folder, and the "/" in the key makes a subfolder.
  TLog::New("tool")->Write("to file");
  TLog::New("sub/leaf", true)->Write("in run folder");
  EXPECT_TRUE(console.empty());
  EXPECT_EQ(ReadAll(DayFolder() / "tool_20240411.log"), "14:43:09.123 to file\r\n");
  EXPECT_EQ(ReadAll(DayFolder() / kRun / "sub" / "leaf_20240411.log"),
            "14:43:09.123 in run folder\r\n");
  EXPECT_EQ(TLog::Mute(kRun + "\\sub/leaf"), lmTerm);  // the key keeps its "/"
}

TEST(LogRegistry, AppAndErrEchoToTheConsoleAndWriteTheirFiles) {
  auto& console = TRegistryEnvironment::Console;
  console.clear();
  TLog::Info("echo line");
  TLog::Err("error line");
  // Only app and err echo, under an upper-case alias and their own channel.
  const std::vector<TConsoleLine> expected = {{"APP", "echo line", lchMain},
                                              {"ERR", "error line", lchError}};
  EXPECT_EQ(console, expected);
  // EndsWith is used because earlier tests wrote to the same files.
  EXPECT_TRUE(EndsWith(ReadAll(DayFolder() / "app_20240411.log"), "14:43:09.123 echo line\r\n"));
  EXPECT_TRUE(EndsWith(ReadAll(DayFolder() / "err_20240411.log"), "14:43:09.123 error line\r\n"));
}

TEST(LogRegistry, SecondInitChangesNothing) {
  const fs::path other = TRegistryEnvironment::Dir / "other";
  // A second Init is ignored: nothing is created in the other folder and new files still go to the
  // day folder.
  TLog::Init(other.string());
  TLog::New("after-second-init")->Write("x");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(DayFolder() / "after-second-init_20240411.log"));
}

TEST(LogRegistry, FatalStopReportsThroughTheErrorLog) {
  const std::string work = TRegistryEnvironment::Dir.string();
  // The body runs in a child process, so SetWorkDir and the fatal exit do not affect this process;
  // the child writes to the shared err file.
  EXPECT_EXIT(
      {
        SetWorkDir(work);
        FatalStop(EReadError("broken"), "Test.Run", "detail");
      },
      ::testing::ExitedWithCode(255), "");
  // The format is "!FATAL!class (place): message //detail".
  EXPECT_THAT(ReadAll(DayFolder() / "err_20240411.log"),
              ::testing::HasSubstr("14:43:09.123 !FATAL!EReadError (Test.Run): broken //detail"));
}

TEST(LogRegistry, ConcurrentNewOfOneKeyGivesOneLogger) {
  constexpr int kThreads = 4;
  // Sized before the threads start so that each thread writes only its own slot and the vector is
  // never reallocated.
  std::vector<TLogger*> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] { got[t] = TLog::New("raced"); });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(got[0], nullptr);
  for (TLogger* logger : got) EXPECT_EQ(logger, got[0]);
}

// A value that names no level leaves release, and the warning Init writes says so.
TEST(LogRegistry, LevelSwitchIsCaseSensitiveInItsValue) {
  // Init's warning template, filled with the rejected value through Format.
  const std::string bad = "Неверное значение ключа -loglevel: %s (допустимо release, debug, trace), "
                          "принято release";
  struct Case {
    const char* arg;
    const char* level;
    const char* value;  // the value named in the warning; nullptr: no warning
  } cases[] = {
      {"-loglevel:debug", "debug", nullptr},     {"/LOGLEVELtrace", "trace", nullptr},
      {"-loglevel:Debug", "release", "Debug"},   {"-loglevel:release", "release", nullptr},
      {"-other", "release", nullptr},            {"-loglevel:", "release", "пусто"},
      {"-loglevel:verbose", "release", "verbose"},
  };
  // The switch accepts "-" or "/" and a key in any case, with or without a colon, but the value is
  // case-sensitive. An empty value is named with the word shown in the cases, and an unrelated
  // switch gives no warning.
  for (const Case& c : cases) {
    const char* argv[] = {"ss", c.arg};
    SetCommandLine(2, argv);
    TLog::ReadSwitches();
    EXPECT_EQ(TLog::Level(), c.level) << c.arg;
    const std::vector<std::string> warnings = TLog::SwitchWarnings();
    if (c.value)
      EXPECT_EQ(warnings, std::vector<std::string>{Format(bad, {c.value})}) << c.arg;
    else
      EXPECT_TRUE(warnings.empty()) << c.arg;
  }
  // Restores a plain command line and release level so that later tests are unaffected.
  const char* plain[] = {"ss"};
  SetCommandLine(1, plain);
  TLog::SetLevel(llRelease);
}

}  // namespace
}  // namespace ostrel
