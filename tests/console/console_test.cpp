/*
 * Tests the console's line splitting, reply formatting, command table, help list and file-fed
 * reader. The splitting and formatting tests feed tables of inputs to the two pure functions.
 * `ConsoleTest` builds a fresh table with the reader off and calls `DispatchConsoleLine` or
 * `RunConsoleLine` directly. `ConsoleReaderTest` starts the real reader in this process and writes
 * commands through the `@<exe>._stdin_` link in a temporary work folder. Both fixtures set the
 * command line before `InitializeConsole`, and both call `FinalizeConsole` in `TearDown`;
 * `ConsoleReaderTest` also waits for the reader's link to go before it calls `FinalizeRoot` and
 * deletes the folder.
 */
#include "console/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/command_line.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "tests/support/process_test_util.h"
#include "tests/support/wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using TWords = std::vector<std::string>;

// Blank input gives no words, and spaces, tabs, CR and LF all separate words. A quoted run keeps
// its spaces and its quote marks, and a quote inside a word carries that word on, so `a"b c"d`
// stays one word. An unclosed quote takes the rest of the line, double spaces included.
TEST(ConsoleSplit, WordsAndQuotedRuns) {
  struct {
    std::string line;
    TWords words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"log  mute app\r\n", {"log", "mute", "app"}},
      {"a\tb", {"a", "b"}},
      {"say \"hello world\" x", {"say", "\"hello world\"", "x"}},
      {"say 'it\"s here' x", {"say", "'it\"s here'", "x"}},
      {"a\"b c\"d e", {"a\"b c\"d", "e"}},
      {"open \"never closed  here", {"open", "\"never closed  here"}},
      {"\"\" ''", {"\"\"", "''"}},
  };
  // The input line is streamed with any failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(SplitConsoleLine(c.line), c.words) << c.line;
}

// Every reply line, even for empty text, starts with `> `. CRLF and LF both end a line, and one
// trailing line end is dropped, so `a\r\n\r\n` keeps one empty line and gives `> a\n> `. A lone CR
// stays inside its line.
TEST(ConsoleFormat, EveryLineBeginsWithTheMark) {
  struct {
    std::string text, out;
  } cases[] = {
      {"", "> "},
      {"a\r\nb\r\n", "> a\n> b"},
      {"a\nb", "> a\n> b"},
      {"a\r\n\r\n", "> a\n> "},
      {"\r\n list", "> \n>  list"},
      {"x\ry", "> x\ry"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatConsoleReply(c.text), c.out) << c.text;
}

// A fresh command table for each test (the console's state is process-wide).
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With `-coff` the reader is not started and no line handler is installed, so unmatched lines
    // get an empty reply.
    const char* argv[] = {"ss", "-coff"};  // no reader is started
    SetCommandLine(2, argv);
    InitializeConsole();
    // This comes after `InitializeConsole` so the help command lands in this test's fresh table.
    RegisterHelpCommand();
  }
  void TearDown() override {
    // The footer is cleared before finalizing so the next test's help list ends without it.
    SetConsoleHelpFooter(nullptr);
    FinalizeConsole();
  }
};

// A handler gets every word, its own name first, with quotes kept. A `?` as the second word
// returns the name and format string instead of running the handler. With no format given, the
// name is followed by a bare space.
TEST_F(ConsoleTest, CommandsGetTheirWordsAndFormatsFollowQuestionMark) {
  TWords seen;
  RegisterConsoleCommand("echo", "Повтор", [&](const TWords& A) {
    seen = A;
    return std::string("first\r\nsecond\r\n");
  }, "<text>");
  RegisterConsoleCommand("quit", "Выход", [](const TWords&) { return std::string(); });
  EXPECT_EQ(DispatchConsoleLine("echo 'a b' c"), "> first\n> second");
  EXPECT_EQ(seen, (TWords{"echo", "'a b'", "c"}));
  EXPECT_EQ(DispatchConsoleLine("echo ?"), "> echo <text>");
  EXPECT_EQ(DispatchConsoleLine("quit ?"), "> quit ");
  EXPECT_EQ(DispatchConsoleLine("quit"), "> ");
  EXPECT_EQ(DispatchConsoleLine("echo x ?"), "> first\n> second");  // "?" counts as word 1 only
}

// Matching is case-sensitive: `Quit` finds no command, falls through to the missing line handler
// and gets an empty reply.
TEST_F(ConsoleTest, OtherLinesGoWholeToTheLineHandler) {
  RegisterConsoleCommand("quit", "Выход", [](const TWords&) { return std::string("bye"); });
  // -coff: the handler is not installed, and without one the reply is empty.
  EXPECT_EQ(DispatchConsoleLine("Quit"), "> ");
  EXPECT_EQ(DispatchConsoleLine("quit"), "> bye");
}

// Only commands with a non-empty description are listed, as `name - description` with the
// description's first letter lowered, each ending in CRLF. Registering a name again replaces the
// old entry, and help's own `?` is never listed.
TEST_F(ConsoleTest, HelpListsDescribedCommandsWithLoweredFirstLetter) {
  auto none = [](const TWords&) { return std::string(); };
  RegisterConsoleCommand("quit", "Выход", none);
  RegisterConsoleCommand("preserve", "Вкл/выкл сохранение", none);
  RegisterConsoleCommand("reinit", "", none);
  RegisterConsoleCommand("quit", "Выход", none);  // replaced, listed once
  const std::string list = ConsoleCommandList();
  EXPECT_NE(list.find("quit - выход\r\n"), std::string::npos) << list;
  EXPECT_NE(list.find("preserve - вкл/выкл сохранение\r\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("reinit"), std::string::npos) << list;
  EXPECT_EQ(list.find("? -"), std::string::npos) << list;
  EXPECT_TRUE(list.ends_with("\r\n________")) << list;

  // The footer callback edits the finished list text. Through dispatch, each of its lines gets the
  // `> ` mark as well.
  SetConsoleHelpFooter([](std::string& AText) { AText += "\nhint"; });
  EXPECT_TRUE(ConsoleCommandList().ends_with("________\nhint"));
  EXPECT_TRUE(DispatchConsoleLine("?").ends_with("\n> ________\n> hint"));
}

// With only the help command from `SetUp`, which is never listed, the list is a single underscore
// rather than the underscore line that ends a non-empty list.
TEST_F(ConsoleTest, EmptyTableListsOneUnderscore) { EXPECT_EQ(ConsoleCommandList(), "_"); }

// `DispatchConsoleLine` lets a handler's exception escape. `RunConsoleLine` prints no reply for
// it, only the empty line that ends each run, the same as for an empty input line.
TEST_F(ConsoleTest, RunningALineWithoutHandlerPrintsOnlyTheEmptyLine) {
  RegisterConsoleCommand("boom", "Сбой", [](const TWords&) -> std::string {
    throw std::runtime_error("boom");
  });
  EXPECT_THROW(DispatchConsoleLine("boom"), std::runtime_error);
  testing::internal::CaptureStdout();
  RunConsoleLine("boom");
  RunConsoleLine("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\n");
}

// The reader in this process, with the command file in a private temporary folder.
class ConsoleReaderTest : public ::testing::Test {
 protected:
  // `TMPDIR` points into the test folder so the reader's command file is made there, while the
  // link goes into the work folder. No `-coff` is given, so `InitializeConsole` starts the reader.
  void SetUp() override {
    fDir = test::MakeTempDir("console_reader_test_");
    ASSERT_FALSE(fDir.empty());
    fs::create_directories(fDir / "tmp");
    fs::create_directories(fDir / "work");
    setenv("TMPDIR", (fDir / "tmp").c_str(), 1);
    const char* argv[] = {"ss"};
    SetCommandLine(1, argv);
    InitializeRoot();
    SetWorkDir((fDir / "work").string());
    InitializeConsole();
    fLink = fDir / "work" / ("@" + ExeBaseName() + "._stdin_");
  }
  void TearDown() override {
    // A failed wait leaves the output captured, with the failure texts in it.
    if (fCapturing) std::fputs(testing::internal::GetCapturedStdout().c_str(), stderr);
    // This stops the reader. Its link must vanish before `FinalizeRoot` and `remove_all` run, so
    // the folder is not removed under a running reader.
    FinalizeConsole();
    // The stopped reader removes its link when its loop ends.
    test::WaitFor([&] { return !fs::exists(fs::symlink_status(fLink)); });
    FinalizeRoot();
    fs::remove_all(fDir);
  }

  // Writes through the link once it points to an existing file.
  void Command(const std::string& AText) {
    // The link appears after startup and again after the file is deleted, so each write first
    // waits for it. Truncating replaces any earlier text.
    ASSERT_TRUE(test::WaitFor([&] { return fs::exists(fLink); }));
    std::ofstream(fLink, std::ios::binary | std::ios::trunc) << AText;
  }
  // Handlers run on the reader thread while the test thread polls `Calls`, so both go through
  // `fSync`.
  void Record(const TWords& AWords) {
    std::lock_guard lock(fSync);
    fCalls.push_back(AWords);
  }
  size_t Calls() {
    std::lock_guard lock(fSync);
    return fCalls.size();
  }

  fs::path fDir, fLink;
  bool fCapturing = false;
  std::mutex fSync;
  std::vector<TWords> fCalls;
};

TEST_F(ConsoleReaderTest, RunsCommandsWrittenThroughTheLink) {
  RegisterConsoleCommand("ping", "Проверка", [this](const TWords& A) {
    Record(A);
    return std::string("pong");
  });
  testing::internal::CaptureStdout();
  fCapturing = true;
  // Every line here names `ping`, so the `unknown` reply is never expected in the output.
  SetConsoleLineHandler([](const std::string&) { return std::string("unknown"); });

  Command("ping a \"b c\"\nping second\n");
  ASSERT_TRUE(test::WaitFor([&] { return Calls() == 2; }));
  // After both lines have run, the file behind the link has been emptied.
  const fs::path target = fs::read_symlink(fLink);
  EXPECT_EQ(fs::file_size(target), 0u);

  // Deleted: a new empty file appears behind a fresh link, and works.
  fs::remove(target);
  ASSERT_TRUE(test::WaitFor([&] { return fs::exists(fLink); }));
  Command("ping again\n");
  ASSERT_TRUE(test::WaitFor([&] { return Calls() == 3; }));
  // A pass ends with its empty line before the next one starts: wait for one more.
  Command("ping last\n");
  ASSERT_TRUE(test::WaitFor([&] { return Calls() == 4; }));
  const std::string out = testing::internal::GetCapturedStdout();
  fCapturing = false;

  EXPECT_EQ(fCalls[0], (TWords{"ping", "a", "\"b c\""}));
  EXPECT_EQ(fCalls[1], (TWords{"ping", "second"}));
  EXPECT_EQ(fCalls[2], (TWords{"ping", "again"}));
  // `rfind` at position 0 matches only a prefix, so the output must begin with the file
  // announcement.
  EXPECT_EQ(out.rfind("_stdin_ = " + target.string() + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("_stdin_> ping a \"b c\"\n> pong\n\n_stdin_> ping second\n> pong\n\n"
                     "_stdin_> ping again\n> pong\n\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace ostrel
