// Tests of the logger registry before Init: nothing is written, and errors end the
// process through the fatal stop because there is no error log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "foundation/date_time.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "logging/log.h"
#include "tests/support/process_test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Create is called but Init never is. The checks show what that leaves: Exists is true, New
// returns null and the formatting Info returns an empty string. The plain writers and Cfg return
// without effect, List is empty, and Mute throws because no logger named app is registered.
TEST(LogBeforeInit, WritesNothingAndCreatesNoLogger) {
  TLog::Create("ss-1.0\\", EncodeDateTime(2024, 4, 11, 14, 43, 9));
  EXPECT_TRUE(TLog::Exists());
  EXPECT_EQ(TLog::New("py"), nullptr);
  EXPECT_EQ(TLog::Info("%d", {1}), "");
  TLog::Info("x");
  TLog::Attn("x");
  TLog::Warn("x");
  TLog::Cfg(ldaRead, llRelease, "a.ini", "k", "v", "S");
  EXPECT_EQ(TLog::List(","), "");
  EXPECT_THROW(TLog::Mute("app"), ELoggerNotFoundException);
}

// One Err overload to run inside the death test, and the four lines expected after the first line
// of the fatal file that the exit leaves in the work folder.
struct TErrCase {
  const char* Title;
  std::function<void()> Call;
  std::vector<std::string> FatalLines;  // location, class, message, detail
};

// Each case runs in a child process with exit code 255. The error report is set to print REPORTED
// to standard error, and the matcher demands that this text is absent. So Err before Init goes
// straight to the fatal stop without calling the report.
TEST(LogBeforeInit, ErrEndsInTheFatalStopWithoutCallingTheErrorReport) {
  const EReadError error("bad frame");
  const TErrCase cases[] = {
      {"text", [] { TLog::Err("boom"); }, {"-", "Exception", "boom", ""}},
      {"text+method", [] { TLog::Err("boom", "TKivo.Send"); },
       {"TKivo.Send", "Exception", "boom", ""}},
      {"exception", [&] { TLog::Err(error, "TKivo.Send"); },
       {"TKivo.Send", "EReadError", "bad frame", ""}},
      {"exception+comment", [&] { TLog::Err(error, "TKivo", "Send"); },
       {"TKivo", "EReadError", "bad frame", "Send"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Title);
    // A fresh folder per case, so the directory scan below sees only the fatal file of this case.
    const fs::path dir = test::MakeTempDir("ss-log-");
    ASSERT_FALSE(dir.empty());
    EXPECT_EXIT(
        {
          SetWorkDir(dir.string());
          SetErrorReport([](const std::string&) { std::cerr << "REPORTED" << std::endl; });
          c.Call();
        },
        ::testing::ExitedWithCode(255), ::testing::Not(::testing::HasSubstr("REPORTED")));
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // rfind with position 0 is a starts-with test, so every file left in the folder must be a
      // fatal file.
      ASSERT_EQ(entry.path().filename().string().rfind("!FATAL!", 0), 0u);
      std::ifstream in(entry.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);) {
        // The fatal file ends its lines with CR LF, and getline leaves the CR, so it is stripped
        // before comparing.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5), c.FatalLines);
    fs::remove_all(dir);
  }
}

// A regular file stands where a path component of the log folder would be, so making the folder
// fails with Not a directory. The first Info then ends the process with code 1, and the fatal file
// names TLogger.Write, EReturnException and Printer failed.
TEST(LogBadFolder, LogFolderThatCannotBeCreatedEndsInPrinterFailed) {
  const fs::path dir = test::MakeTempDir("ss-log-");
  ASSERT_FALSE(dir.empty());
  { std::ofstream(dir / "plain-file") << "x"; }
  EXPECT_EXIT(
      {
        SetWorkDir(dir.string());
        TLog::Create("ss-1.0\\", EncodeDateTime(2024, 4, 11, 14, 43, 9));
        TLog::Init((dir / "plain-file" / "logs").string());
        TLog::Info("first line");
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Unlike the test above, files that are not fatal files are skipped here instead of failing
    // the test.
    if (entry.path().filename().string().rfind("!FATAL!", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 5u);
  // The CR is not stripped in this test, so each expected line ends in \r.
  EXPECT_EQ(lines[1], "TLogger.Write\r");
  EXPECT_EQ(lines[2], "EReturnException\r");
  EXPECT_EQ(lines[3], "Printer failed\r");
  EXPECT_THAT(lines[4], ::testing::MatchesRegex("Cannot use folder .*/plain-file/logs: Not a directory\r"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel
