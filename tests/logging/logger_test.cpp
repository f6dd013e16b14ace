// Tests of the file logger against real files in a temporary folder.
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <iostream>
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

using test::ReadAll;

// The 80-character rule that forms the separator written into a part that already existed when it
// was reopened.
const std::string kRule(80, '=');

struct TCaptured {
  std::string Alias, Text;
  TLoggerChannel Channel;
};

// A listener that records each text it is given; the texts arrive without the time stamp and line
// end that the file gets.
class TTextListener : public ILogger {
 public:
  void Write(const std::string& AText) override { Texts.push_back(AText); }
  std::vector<std::string> Texts;
};

class LoggerTest : public ::testing::Test {
 protected:
  // The clock is fixed at 2024-04-11 14:43:09.123, so stamps and file dates are predictable. The
  // size limit is static and shared by all loggers, so it is reset to its default of 104857600
  // bytes.
  void SetUp() override {
    fDir = test::MakeTempDir("ss-logger-");
    ASSERT_FALSE(fDir.empty());
    SetTime(2024, 4, 11, 14, 43, 9, 123);
    // The clock hook loads fClock atomically, so SetTime changes the stamp of the next line, and
    // the threads in the many-threads test can read it together.
    SetClockForTesting([this] { return fClock.load(); });
    TLogger::SetSizeLimit(104857600);
  }
  // SetOutput, SetHeader and SetSizeLimit are static, so each hook and the limit are put back
  // here; otherwise a later test would inherit this test's capture or limit.
  void TearDown() override {
    SetClockForTesting({});
    TLogger::SetOutput({});
    TLogger::SetHeader({});
    TLogger::SetSizeLimit(104857600);
    fs::remove_all(fDir);
  }

  void SetTime(int y, int mo, int d, int h, int mi, int s, int ms) {
    fClock = EncodeDateTime(y, mo, d, h, mi, s, ms);
  }
  std::string Dir() const { return fDir.string(); }
  void CaptureConsole() {
    // Replaces console output with a recorder of alias, text and channel; TearDown's SetOutput({})
    // undoes it.
    TLogger::SetOutput([this](const std::string& AAlias, const std::string& AText,
                              TLoggerChannel AChannel) {
      fConsole.push_back({AAlias, AText, AChannel});
    });
  }

  fs::path fDir;
  std::atomic<TDateTime> fClock{0};
  std::vector<TCaptured> fConsole;
};

// --- file names, folders and the line format ---

struct TNameCase {
  std::string Name;
  bool PrependDate;
  std::string File;  // relative to the log folder
};

TEST_F(LoggerTest, WritesStampedLineIntoTheNamedFile) {
  // A backslash in the name becomes a folder level, with the date folder first when PrependDate is
  // set. Each of | " < > and control characters becomes one underscore, so "pipe|quote\"lt<gt>"
  // gives pipe_quote_lt_gt_. The file name ends in _YYYYMMDD.log.
  const TNameCase cases[] = {
      {"app", true, "20240411/app_20240411.log"},
      {"ss-3.8.0.100\\err", true, "20240411/ss-3.8.0.100/err_20240411.log"},
      {"ss\\!run!110424144309\\py", true, "20240411/ss/!run!110424144309/py_20240411.log"},
      {"flat", false, "flat_20240411.log"},
      {"pipe|quote\"lt<gt>", false, "pipe_quote_lt_gt__20240411.log"},
      {"tab\tbell\x07nl\n", false, "tab_bell_nl__20240411.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TLogger logger(c.Name, Dir(), c.PrependDate, lchDefault, lmTerm);
    logger.Write("hello, мир");
    // A line is HH:MM:SS.mmm, a space, the text byte for byte and CR LF.
    EXPECT_EQ(ReadAll(fDir / c.File), "14:43:09.123 hello, мир\r\n");
  }
}

TEST_F(LoggerTest, PathWithoutTrailingDelimiterIsCreated) {
  const std::string path = Dir() + "/a/b";
  TLogger logger("app", path, false, lchDefault, lmTerm);
  // The folder exists right after construction, before any line is written.
  EXPECT_TRUE(fs::is_directory(path));
  SetTime(2024, 1, 2, 3, 4, 5, 6);
  logger.Write("x");
  EXPECT_EQ(ReadAll(path + "/app_20240102.log"), "03:04:05.006 x\r\n");
}

TEST_F(LoggerTest, NoFileBeforeTheFirstLine) {
  TLogger logger("app", Dir(), true, lchDefault, lmTerm);
  // Empty texts are skipped by default, and the file is opened only for the first real line, so
  // the folder stays empty.
  logger.Write("");  // skipped: empty
  EXPECT_TRUE(fs::is_empty(fDir));
}

TEST_F(LoggerTest, AliasIsUpperLastSegmentAfterTilde) {
  // The alias is the last backslash segment, cut after its first tilde and upper-cased. A tilde at
  // the start is kept ("~lead" gives "~LEAD"), only the first tilde cuts ("a~b~c" gives "B~C"),
  // and only ASCII letters change case.
  const std::pair<std::string, std::string> cases[] = {
      {"app", "APP"},          {"ss-1.0\\err", "ERR"}, {"ss\\4711~term", "TERM"},
      {"~lead", "~LEAD"},      {"a~b~c", "B~C"},       {"mixed-ärger", "MIXED-äRGER"},
      {"x\\y\\Zz", "ZZ"},
  };
  for (const auto& [name, alias] : cases) {
    TLogger logger(name, Dir(), true, lchDefault, lmOff);
    EXPECT_EQ(logger.Alias(), alias) << name;
  }
}

TEST_F(LoggerTest, HashCodeRotatesAndXorsUtf16Units) {
  TLogger abc("abc", "", true, lchDefault, lmOff);
  // Traced as a left shift by 5 and an XOR per unit: 0x61, then (0x61<<5)^0x62 = 0xC42, then
  // (0xC42<<5)^0x63 = 0x18840^0x63 = 0x18823.
  EXPECT_EQ(abc.HashCode(), 0x18823);
  TLogger upper("ABC", "", true, lchDefault, lmOff);  // case-sensitive
  EXPECT_NE(upper.HashCode(), abc.HashCode());
  TLogger cyr("ж", "", true, lchDefault, lmOff);  // U+0436 is one unit
  // A name of one UTF-16 unit hashes to that unit's value.
  EXPECT_EQ(cyr.HashCode(), 0x436);
}

// Identity is folder plus name. A trailing slash on the folder, another PrependDate, channel or
// mute still counts as the same identity, and the message is folder/name. The name becomes free
// again once the first logger is destroyed.
TEST_F(LoggerTest, DuplicateIdentityIsRefusedUntilTheFirstIsGone) {
  auto first = std::make_unique<TLogger>("app", Dir(), true, lchDefault, lmOff);
  try {
    TLogger second("app", Dir() + "/", false, lchMain, lmTerm);
    FAIL() << "duplicate accepted";
  } catch (const EDuplicateLoggerDefinitionException& e) {
    EXPECT_EQ(e.Message(), Dir() + "/app");
    EXPECT_EQ(e.ClassName(), "EDuplicateLoggerDefinitionException");
  }
  EXPECT_THROW(TLogger("app", Dir(), true, lchDefault, lmOff),
               EDuplicateLoggerDefinitionException);
  first.reset();
  EXPECT_NO_THROW(TLogger("app", Dir(), true, lchDefault, lmOff));
}

// --- day change, size limit, reopening ---

TEST_F(LoggerTest, FirstLineAfterMidnightOpensTheNewDaysFile) {
  // Size worked through: "23:59:59.998 one\r\n" is 13 + 3 + 2 = 18 bytes. Before "two" the file
  // holds 18, which is within 20, so "two" joins it at 36. Before "three" 36 is over 20, so part
  // ~00001 is opened. The new day starts again at part 0 in its own date folder.
  TLogger::SetSizeLimit(20);
  TLogger logger("ss\\app", Dir(), true, lchDefault, lmTerm);
  SetTime(2024, 12, 31, 23, 59, 59, 998);
  logger.Write("one");
  logger.Write("two");  // 18 bytes in part 0: within the limit
  logger.Write("three");
  SetTime(2025, 1, 1, 0, 0, 0, 1);
  logger.Write("four");

  EXPECT_EQ(ReadAll(fDir / "20241231/ss/app_20241231.log"),
            "23:59:59.998 one\r\n23:59:59.998 two\r\n");
  EXPECT_EQ(ReadAll(fDir / "20241231/ss/app_20241231~00001.log"), "23:59:59.998 three\r\n");
  EXPECT_EQ(ReadAll(fDir / "20250101/ss/app_20250101.log"), "00:00:00.001 four\r\n");
}

TEST_F(LoggerTest, LinePassingTheLimitIsWrittenWholeAndTheNextGoesToTheNextPart) {
  TLogger::SetSizeLimit(1000);
  TLogger logger("app", Dir(), false, lchDefault, lmTerm);
  // The limit is checked before a line, not after it. First is 485 + 15 = 500 bytes. Second is
  // written whole into the same file because 500 is within 1000, which brings the file to 1500.
  // Then "c" finds 1500 over 1000 and opens part 1.
  const std::string first(500 - 15, 'a');  // line = stamp (13) + text + CR LF
  const std::string second(1000 - 15, 'b');
  logger.Write(first);
  logger.Write(second);  // 500 <= 1000 before it: same file, which ends at 1500
  logger.Write("c");
  logger.Write("d");

  const std::string part0 = ReadAll(fDir / "app_20240411.log");
  EXPECT_EQ(part0.size(), 1500u);
  EXPECT_EQ(part0, "14:43:09.123 " + first + "\r\n14:43:09.123 " + second + "\r\n");
  EXPECT_EQ(ReadAll(fDir / "app_20240411~00001.log"),
            "14:43:09.123 c\r\n14:43:09.123 d\r\n");
}

TEST_F(LoggerTest, HeaderOnEveryNewFileAndSeparatorOnReopenedOnes) {
  std::vector<int> parts;
  // The header hook gets the part number and a writer, and WriteLine ends each line with CR LF.
  TLogger::SetHeader([&parts](int APart, TLogTextWriter& AWriter) {
    parts.push_back(APart);
    AWriter.WriteLine("/* ");
    AWriter.WriteLine(" */");
  });
  TLogger::SetSizeLimit(100);
  // A restart: part 0 is over the limit, part 1 within it.
  const std::string big(150, 'x');
  { std::ofstream(fDir / "app_20240411.log", std::ios::binary) << big; }
  { std::ofstream(fDir / "app_20240411~00001.log", std::ios::binary) << "old\r\n"; }

  TLogger logger("app", Dir(), false, lchDefault, lmTerm);
  logger.Write("new");
  const std::string header = "/* \r\n */\r\n";
  const std::string separator = "\r\n" + kRule + "\r\n";
  // Part 0 is reopened even though it is over the limit, and gets the separator and header before
  // the logger moves on. So every part opened gets the header: parts 0, 1 and 2.
  EXPECT_EQ(ReadAll(fDir / "app_20240411.log"), big + separator + header);
  EXPECT_EQ(ReadAll(fDir / "app_20240411~00001.log"),
            "old\r\n" + separator + header + "14:43:09.123 new\r\n");

  // The check sees part 1 now past 100 bytes, so part 2 is created, with the header but no
  // separator because the part is new.
  logger.Write("next");  // part 1 has passed the limit with "new"
  EXPECT_EQ(ReadAll(fDir / "app_20240411~00002.log"), header + "14:43:09.123 next\r\n");
  EXPECT_EQ(parts, (std::vector<int>{0, 1, 2}));
}

TEST_F(LoggerTest, PartThatCannotBeOpenedIsSkipped) {
  // A folder where part 0 would go cannot be opened as a file, so the line goes to part 1.
  fs::create_directory(fDir / "app_20240411.log");  // a folder where part 0 would go
  TLogger logger("app", Dir(), false, lchDefault, lmTerm);
  logger.Write("x");
  EXPECT_EQ(ReadAll(fDir / "app_20240411~00001.log"), "14:43:09.123 x\r\n");
}

// SIGKILL runs no destructors and flushes no buffers, so the kept line shows that Write has put it
// into the file before returning.
TEST_F(LoggerTest, EveryLineReachesTheFileBeforeWriteReturns) {
  const std::string folder = Dir();
  EXPECT_EXIT(
      {
        TLogger logger("app", folder, false, lchDefault, lmTerm);
        logger.Write("kept");
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(ReadAll(fDir / "app_20240411.log"), "14:43:09.123 kept\r\n");
}

// A folder that cannot be created ends the process with code 1. The error report gets
// "!FATAL!EReturnException (TLogger.Write): Printer failed //" followed by the cause.
TEST_F(LoggerTest, FolderThatCannotBeCreatedEndsInPrinterFailed) {
  { std::ofstream(fDir / "plain-file") << "x"; }
  const std::string folder = Dir() + "/plain-file/logs";
  const std::string work = Dir();
  EXPECT_EXIT(
      {
        SetWorkDir(work);
        SetErrorReport([](const std::string& AText) { std::cerr << AText << std::endl; });
        TLogger logger("app", folder, true, lchDefault, lmTerm);
        logger.Write("lost");
      },
      ::testing::ExitedWithCode(1),
      "!FATAL!EReturnException \\(TLogger.Write\\): Printer failed //Cannot use folder "
      ".*plain-file/logs: Not a directory");
}

TEST_F(LoggerTest, FileThatTakesNoMoreEndsInPrinterFailedWithoutTryingFurtherParts) {
  // An existing part that may not grow: its separator cannot be written (the limit
  // leaves room for the death test's own capture of standard error).
  constexpr size_t kFull = 64 * 1024;
  { std::ofstream(fDir / "app_20240411.log") << std::string(kFull, 'x'); }
  const std::string work = Dir();
  // The file-size limit equals the existing part's size, and SIGXFSZ is ignored, so the separator
  // write fails with File too large instead of the signal killing the child.
  rlimit none{};
  none.rlim_cur = kFull;
  none.rlim_max = RLIM_INFINITY;
  EXPECT_EXIT(
      {
        setrlimit(RLIMIT_FSIZE, &none);
        signal(SIGXFSZ, SIG_IGN);
        SetWorkDir(work);
        SetErrorReport([](const std::string& AText) { std::cerr << AText << std::endl; });
        TLogger logger("app", work, false, lchDefault, lmTerm);
        logger.Write("lost");
      },
      ::testing::ExitedWithCode(1),
      "!FATAL!EReturnException \\(TLogger.Write\\): Printer failed //.*app_20240411.log.*"
      "File too large");
  // A failed write ends the process; the logger does not try part 1.
  EXPECT_FALSE(fs::exists(fDir / "app_20240411~00001.log"));
}

// What another user may have put in place of a part, or of the log folder, is never
// followed: a part is skipped, a folder ends in the failure of a log that cannot be
// written. New parts and folders are readable by the group alone.
TEST_F(LoggerTest, LinksAndForeignFoldersAreNotFollowed) {
  { std::ofstream(fDir / "target") << "root only\n"; }
  // A symlink at part 0 and a FIFO at part 1 are both skipped: the link target stays untouched and
  // the line lands in part 2 with mode 0640.
  fs::create_symlink(fDir / "target", fDir / "app_20240411.log");
  mkfifo((fDir / "app_20240411~00001.log").c_str(), 0666);
  {
    TLogger logger("app", Dir(), false, lchDefault, lmTerm);
    logger.Write("kept");
  }
  EXPECT_EQ(ReadAll(fDir / "target"), "root only\n");
  EXPECT_NE(ReadAll(fDir / "app_20240411~00002.log").find("kept"), std::string::npos);
  EXPECT_EQ(fs::status(fDir / "app_20240411~00002.log").permissions() & fs::perms::all,
            fs::perms(0640));

  fs::create_directories(fDir / "open");
  // A world-writable folder, and a link owned by uid 65534, are both refused as log parents with
  // Cannot use folder.
  fs::permissions(fDir / "open", fs::perms(0777));
  fs::create_directories(fDir / "elsewhere");
  fs::create_symlink(fDir / "elsewhere", fDir / "dated");
  lchown((fDir / "dated").c_str(), 65534, 65534);  // another user's link
  const std::string work = Dir();
  for (const std::string& folder : {Dir() + "/open", Dir() + "/dated"}) {
    EXPECT_EXIT(
        {
          SetWorkDir(work);
          SetErrorReport([](const std::string& AText) { std::cerr << AText << std::endl; });
          TLogger logger("app", folder + "/logs", true, lchDefault, lmTerm);
          logger.Write("lost");
        },
        ::testing::ExitedWithCode(1), "Printer failed //Cannot use folder .*" + folder)
        << folder;
  }
  // Nothing was created through the refused link.
  EXPECT_TRUE(fs::is_empty(fDir / "elsewhere"));
  // Made by the logger: the group may read, nobody else.
  {
    TLogger logger("app", Dir() + "/made/logs", true, lchDefault, lmTerm);
    logger.Write("kept");
  }
  // Folders the logger makes get mode 0750.
  EXPECT_EQ(fs::status(fDir / "made" / "logs" / "20240411").permissions() & fs::perms::all,
            fs::perms(0750));
}

// --- outputs and suppression ---

struct TMuteCase {
  TLoggerMute Mute;
  bool Console, File;
};

TEST_F(LoggerTest, SuppressionStateChoosesTheOutputs) {
  const TMuteCase cases[] = {
      {lmOff, true, true}, {lmTerm, false, true}, {lmFile, true, false}, {lmFull, false, false}};
  CaptureConsole();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Mute));
    fConsole.clear();
    // A distinct name per case gives each case its own file to check.
    const std::string name = "log" + std::to_string(n++);
    TLogger logger(name, Dir(), false, lchCh2, c.Mute);
    logger.Write("text");
    if (c.Console) {
      ASSERT_EQ(fConsole.size(), 1u);
      EXPECT_EQ(fConsole[0].Alias, "LOG" + std::to_string(n - 1));
      EXPECT_EQ(fConsole[0].Text, "text");
      EXPECT_EQ(fConsole[0].Channel, lchCh2);
    } else {
      EXPECT_TRUE(fConsole.empty());
    }
    EXPECT_EQ(fs::exists(fDir / (name + "_20240411.log")), c.File);
  }
}

TEST_F(LoggerTest, MuteChangesTakeEffectWithTheNextWrite) {
  // The mute state is read at each Write, so a change takes effect at once.
  TLogger logger("app", Dir(), false, lchMain, lmOff);
  EXPECT_EQ(logger.Mute(), lmOff);
  logger.SetMute(lmFull);
  EXPECT_EQ(logger.Mute(), lmFull);
  logger.Write("silent");
  logger.SetMute(lmTerm);
  logger.Write("heard");
  EXPECT_EQ(ReadAll(fDir / "app_20240411.log"), "14:43:09.123 heard\r\n");
}

TEST_F(LoggerTest, ListenerReplacesConsoleAndFileButNotFullSuppression) {
  // A listener takes the place of both console and file, and sees empty texts despite SkipEmtpy.
  // lmFull still silences it, and clearing it with nullptr restores the normal outputs.
  CaptureConsole();
  TTextListener listener;
  TLogger logger("app", Dir(), false, lchMain, lmOff);
  logger.SetListener(&listener);
  logger.Write("to listener");
  logger.Write("");  // the listener sees empty texts too
  logger.SetMute(lmFull);
  logger.Write("nowhere");
  logger.SetMute(lmOff);
  logger.SetListener(nullptr);
  logger.Write("back");
  EXPECT_EQ(listener.Texts, (std::vector<std::string>{"to listener", ""}));
  ASSERT_EQ(fConsole.size(), 1u);
  EXPECT_EQ(fConsole[0].Text, "back");
  EXPECT_EQ(ReadAll(fDir / "app_20240411.log"), "14:43:09.123 back\r\n");
}

TEST_F(LoggerTest, EmptyTextsAreSkippedUnlessAskedFor) {
  CaptureConsole();
  TLogger logger("app", Dir(), false, lchMain, lmOff);
  // Skipping empty texts is on by default; the spelling of SkipEmtpy is as declared.
  EXPECT_TRUE(logger.SkipEmtpy());
  logger.Write("");
  EXPECT_TRUE(fConsole.empty());
  EXPECT_FALSE(fs::exists(fDir / "app_20240411.log"));
  logger.SetSkipEmtpy(false);
  logger.Write("");
  EXPECT_EQ(fConsole.size(), 1u);
  EXPECT_EQ(ReadAll(fDir / "app_20240411.log"), "14:43:09.123 \r\n");
}

// --- overloads ---

struct TWithHash {
  // -2 shows up as 0xFFFFFFFE, its 32-bit pattern in hex.
  int32_t HashCode() const { return -2; }
};

// A sender appears as [0x%08X] of its HashCode and a thread id as ten zero-padded decimal digits,
// joined by a colon when both are given. With an argument list, Write returns the formatted text,
// and an empty list leaves % as is. A null exception prints <nil> for both class and message.
TEST_F(LoggerTest, OverloadsBuildTheirTexts) {
  TLogger logger("app", Dir(), false, lchMain, lmOff);
  TTextListener listener;
  logger.SetListener(&listener);
  const TWithHash sender;
  const EReadError error("bad data");
  const std::exception* nil = nullptr;
  const uint32_t tid = 4711;

  logger.Write("plain 100%");
  logger.Write(std::vector<std::string>{"a", "b"}, "> ");
  EXPECT_EQ(logger.Write("keeps 100%", {}), "keeps 100%");
  EXPECT_EQ(logger.Write("%d%%", {50}), "50%");
  logger.Write("Pre", "[%s] %s=%s", {"S", "k", "v"});
  logger.Write(&error, "Load");
  logger.Write(nil, "Load");
  logger.Write(&error, "TCfg", "Load");
  logger.Write(&sender, "TCfg", "Load");
  logger.Write(&sender, "TCfg", "Load", "done");
  logger.Write(&sender, &error, "TCfg", "Load");
  logger.Write(tid, "TCfg", "Load");
  logger.Write(tid, "TCfg", "Load", "done");
  logger.Write(tid, nil, "TCfg", "Load");
  logger.Write(&sender, tid, "TCfg", "Load");
  logger.Write(&sender, tid, "TCfg", "Load", "done");
  logger.Write(&sender, tid, &error, "TCfg", "Load");

  const std::vector<std::string> expected = {
      "plain 100%",
      "> a",
      "> b",
      "keeps 100%",
      "50%",
      "Pre: [S] k=v",
      "EReadError on Load: bad data",
      "<nil> on Load: <nil>",
      "EReadError on TCfg.Load: bad data",
      "[0xFFFFFFFE] TCfg.Load",
      "[0xFFFFFFFE] TCfg.Load: done",
      "[0xFFFFFFFE] Exception (EReadError) on TCfg.Load: bad data",
      "[0000004711] TCfg.Load",
      "[0000004711] TCfg.Load: done",
      "[0000004711] Exception (<nil>) on TCfg.Load: <nil>",
      "[0xFFFFFFFE:0000004711] TCfg.Load",
      "[0xFFFFFFFE:0000004711] TCfg.Load: done",
      "[0xFFFFFFFE:0000004711] Exception (EReadError) on TCfg.Load: bad data",
  };
  EXPECT_EQ(listener.Texts, expected);
}

// A sender without HashCode shows eight hex digits tied to its identity: the same object gives the
// same text and another object a different one.
TEST_F(LoggerTest, SenderWithoutHashCodeShowsEightHexDigitsOfItsIdentity) {
  TLogger logger("app", Dir(), false, lchMain, lmOff);
  TTextListener listener;
  logger.SetListener(&listener);
  int a = 0, b = 0;
  logger.Write(&a, "C", "M");
  logger.Write(&a, "C", "M");
  logger.Write(&b, "C", "M");
  ASSERT_EQ(listener.Texts.size(), 3u);
  EXPECT_TRUE(std::regex_match(listener.Texts[0], std::regex("\\[0x[0-9A-F]{8}\\] C\\.M")))
      << listener.Texts[0];
  EXPECT_EQ(listener.Texts[0], listener.Texts[1]);
  EXPECT_NE(listener.Texts[0], listener.Texts[2]);
}

// The condition is checked first, and the text lambdas run only when it holds. Four of the twelve
// calls take a lambda, so evaluated ends at 4 after the true pass.
TEST_F(LoggerTest, WriteIfEvaluatesNothingWhenTheConditionFails) {
  TLogger logger("app", Dir(), false, lchMain, lmOff);
  TTextListener listener;
  logger.SetListener(&listener);
  int evaluated = 0;
  auto text = [&evaluated] {
    ++evaluated;
    return std::string("msg");
  };
  const TWithHash sender;
  const uint32_t tid = 7;
  for (bool cond : {false, true}) {
    auto when = [cond] { return cond; };
    logger.WriteIf(when, text);
    logger.WriteIf(when, "%d", {1});
    logger.WriteIf(when, nullptr, "M");
    logger.WriteIf(when, &sender, "C", "M");
    logger.WriteIf(when, &sender, "C", "M", text);
    logger.WriteIf(when, &sender, nullptr, "C", "M");
    logger.WriteIf(when, tid, "C", "M");
    logger.WriteIf(when, tid, "C", "M", text);
    logger.WriteIf(when, tid, nullptr, "C", "M");
    logger.WriteIf(when, &sender, tid, "C", "M");
    logger.WriteIf(when, &sender, tid, "C", "M", text);
    logger.WriteIf(when, &sender, tid, nullptr, "C", "M");
    if (!cond) {
      EXPECT_EQ(evaluated, 0);
      EXPECT_TRUE(listener.Texts.empty());
    }
  }
  EXPECT_EQ(evaluated, 4);
  const std::vector<std::string> expected = {
      "msg",
      "1",
      "<nil> on M: <nil>",
      "[0xFFFFFFFE] C.M",
      "[0xFFFFFFFE] C.M: msg",
      "[0xFFFFFFFE] Exception (<nil>) on C.M: <nil>",
      "[0000000007] C.M",
      "[0000000007] C.M: msg",
      "[0000000007] Exception (<nil>) on C.M: <nil>",
      "[0xFFFFFFFE:0000000007] C.M",
      "[0xFFFFFFFE:0000000007] C.M: msg",
      "[0xFFFFFFFE:0000000007] Exception (<nil>) on C.M: <nil>",
  };
  EXPECT_EQ(listener.Texts, expected);
}

// --- threads and switches ---

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  // Each line is 13 + 13 + 2 = 28 bytes. A part may pass 4000 by at most the one line written
  // after the check, hence the 30-byte margin.
  TLogger::SetSizeLimit(4000);
  TLogger logger("app", Dir(), false, lchDefault, lmTerm);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) logger.Write("thread " + std::to_string(t) + " line");
    });
  }
  for (auto& thread : threads) thread.join();

  // getline splits on LF and leaves the CR, so the pattern ends in \r. A line interleaved from two
  // threads would fail the match.
  const std::regex kLine("14:43:09\\.123 thread [0-3] line\r");
  int lines = 0;
  for (const auto& entry : fs::directory_iterator(fDir)) {
    const std::string text = ReadAll(entry.path());
    EXPECT_LE(text.size(), 4000u + 30u);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_TRUE(std::regex_match(line, kLine)) << line;
      ++lines;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// A value that is not a usable number keeps the default, with a warning naming it.
TEST(LoggerSwitches, SizeAndBufferComeFromTheCommandLine) {
  struct TCase {
    std::vector<const char*> Args;
    uint32_t Size;
    int32_t Buffer;
    std::vector<std::string> Warnings;
  };
  const TCase cases[] = {
      {{"ss"}, 104857600, 4096, {}},
      {{"ss", "-loggersize:1000", "/LoggerBuffer8192"}, 1000, 8192, {}},
      {{"ss", "/LOGGERSIZE2000", "-loggerbuffer:12"}, 2000, 128, {}},
      {{"ss", "-loggersize:+0", "-loggerbuffer:-5"}, 0, 128, {}},
      {{"ss", "-loggersize:1k", "-loggerbuffer:"}, 104857600, 4096,
       {"Неверное значение ключа -loggersize: 1k (допустимо 0..4294967295), принято 104857600",
        "Неверное значение ключа -loggerbuffer: пусто (допустимо -2147483648..2147483647), "
        "принято 4096"}},
      {{"ss", "-loggersize:-1", "-loggerbuffer:4096.5"}, 104857600, 4096,
       {"Неверное значение ключа -loggersize: -1 (допустимо 0..4294967295), принято 104857600",
        "Неверное значение ключа -loggerbuffer: 4096.5 (допустимо -2147483648..2147483647), "
        "принято 4096"}},
      {{"ss", "-loggersize:4294967296"}, 104857600, 4096,
       {"Неверное значение ключа -loggersize: 4294967296 (допустимо 0..4294967295), "
        "принято 104857600"}},
  };
  for (const auto& c : cases) {
    SetCommandLine(static_cast<int>(c.Args.size()), c.Args.data());
    TLogger::ReadSwitches();
    EXPECT_EQ(TLogger::SizeLimit(), c.Size) << c.Args.back();
    EXPECT_EQ(TLogger::BufferSize(), c.Buffer) << c.Args.back();
    EXPECT_EQ(TLogger::SwitchWarnings(), c.Warnings) << c.Args.back();
  }
  // Reading a plain command line again puts the static size and buffer back to their defaults for
  // later tests.
  const char* plain[] = {"ss"};
  SetCommandLine(1, plain);
  TLogger::ReadSwitches();
}

}  // namespace
}  // namespace ostrel
