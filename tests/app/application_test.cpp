/*
 * Tests the application's free functions: command-line key parsing, the telemetry period and its
 * warning, the service command line and the folder read back from it, the memory telemetry line
 * and which log lines reach the journal. SetArgs replaces the process command line, so every test
 * that sets parameters sets an empty list again before it ends, leaving the next test with no
 * parameters.
 */
#include "app/application.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "foundation/command_line.h"
#include "foundation/root.h"

namespace ostrel {
namespace {

// Takes the list by value so the fixed program path can be put in front as argv[0], and the cases
// then give only the parameters.
void SetArgs(std::vector<const char*> AArgs) {
  AArgs.insert(AArgs.begin(), "/opt/ss/ss");
  SetCommandLine(static_cast<int>(AArgs.size()), AArgs.data());
}

TEST(Application, KeyPattern) {
  struct Case {
    const char* param;
    const char* key;
  } cases[] = {
      {"-version", "version"}, {"/version", "version"}, {"-version=x", "version"},
      {"x-version", "version"}, {"|alias", "alias"},    {"-VERSION", "VERSION"},
      {"version", ""},         {"sc@RUN", ""},          {"-", ""},
      {"", ""},                {"--x=1=2", "x"},
  };
  // The cases show a key after a leading "-", "/", "|" or "x-", ending at the first "=" and
  // keeping its case; a text with none of these prefixes gives an empty key.
  for (const Case& c : cases) EXPECT_EQ(ParseKey(c.param), c.key) << c.param;
}

// Off unless a period above 0 is given; a value that cannot be used is also told.
TEST(Application, TelemetryPeriod) {
  struct Case {
    const char* param;
    int seconds;
    const char* bad;  // the value the warning names; nullptr: no warning
  } cases[] = {
      {"-telemetry:5", 5, nullptr},    {"/telemetry5", 5, nullptr},    {"-TELEMETRY:7", 7, nullptr},
      {"-telemetry:abc", 0, "abc"},    {"-telemetry:0", 0, nullptr},   {"-telemetry:-3", 0, "-3"},
      {"-telemetry", 0, "пусто"},      {"-telemetry:5x", 0, "5x"},
  };
  for (const Case& c : cases) {
    SetArgs({"x", c.param});
    // Starts from a non-empty text, so a case expecting no warning only passes if TelemetryPeriod
    // writes the empty string.
    std::string warning = "not set";
    EXPECT_EQ(TelemetryPeriod(&warning), c.seconds) << c.param;
    EXPECT_EQ(warning, c.bad ? "Неверное значение ключа -telemetry: " + std::string(c.bad) +
                                   " (допустимо 0..2147483647), принято 0 (выключено)"
                             : "")
        << c.param;
  }
  // With no -telemetry key the period is 0, and the warning pointer may be left out.
  SetArgs({});
  EXPECT_EQ(TelemetryPeriod(), 0);
}

TEST(Application, ServiceCommandLineCopiesLaterParameters) {
  SetArgs({"install", "-config:/etc/my cfg", "-telemetry:5"});
  // "install" becomes "sc@RUN" after the quoted program path; later parameters are copied
  // unchanged, spaces and all.
  EXPECT_EQ(ServiceCommandLine(),
            "\"" + ExePath() + "\" sc@RUN -config:/etc/my cfg -telemetry:5");
  SetArgs({});
}

TEST(Application, ServiceExeFolder) {
  struct Case {
    const char* line;
    const char* folder;
  } cases[] = {
      {"\"/opt/ss/ss\" sc@RUN", "/opt/ss"},
      {"\"/opt/my dir/ss\" sc@RUN -telemetry:5", "/opt/my dir"},
      {"\"/ss\" sc@RUN", "/"},
      {"\"/opt/ss/ss\" sc@run", ""},
      {"/opt/ss/ss sc@RUN", ""},
      {"", ""},
  };
  // Only a quoted path followed by "sc@RUN" in that exact case yields a folder, and "/ss" yields
  // "/".
  for (const Case& c : cases) EXPECT_EQ(ServiceExeFolder(c.line), c.folder) << c.line;
}

TEST(Application, TelemetryLineLeavesOutUnreadableItems) {
  TMemoryStatus all;
  all.WorkingSet = 1536;
  all.PhysAvail = 1024ull * 1024 * 1024 * 3;
  all.PhysTotal = 1024ull * 1024 * 1024 * 8;
  all.PageAvail = 0;
  all.PageTotal = 0;
  all.VirtAvail = 2048;
  all.VirtTotal = 4096;
  // 1536 bytes shows as 1.5KB and 3·1024³ as 3.0GB; page figures set to 0 are still printed.
  EXPECT_EQ(TelemetryLine(all),
            "ПАМЯТЬ | раб=1.5KB; физ.своб=3.0GB/8.0GB; фп.своб=0.0B/0.0B; "
            "вирт.своб=2.0KB/4.0KB");
  TMemoryStatus some;
  some.PhysAvail = 100;
  some.PhysTotal = 200;
  // Fields left at their defaults are omitted, so an untouched status gives an empty line.
  EXPECT_EQ(TelemetryLine(some), "ПАМЯТЬ | физ.своб=100.0B/200.0B");
  EXPECT_EQ(TelemetryLine(TMemoryStatus{}), "");
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// Which log lines also reach the journal in service mode, with which priority and
// run number: the logger decides, the text never raises a line's priority.
TEST(Application, JournalLineOf) {
  struct Case {
    const char* text;
    TLoggerChannel channel;
    std::optional<std::pair<int, int>> line;  // priority, run
  } cases[] = {
      {"Execute EPyError: boom", lchError, std::pair(3, 0)},
      {"py@00000012AB#42 +1.5 ошибка", lchError, std::pair(3, 42)},
      {"[!] py: отчёт о завершении сценария 7 (сценарий #12, статус 1) не передан", lchMain,
       std::pair(4, 12)},
      {"[!] Очередь запуска растёт", lchMain, std::pair(4, 0)},
      {"Останов...", lchMain, std::pair(5, 0)},
      {"Завершение работы...", lchMain, std::pair(5, 0)},
      {"Конфигурация:", lchMain, std::nullopt},
      {"[*] внимание", lchMain, std::nullopt},
      {"<3>[!] from a script's logger", lchDefault, std::nullopt},
      {"[!] from a script's logger", lchDefault, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto line = JournalLineOf(c.text, c.channel);
    ASSERT_EQ(line.has_value(), c.line.has_value()) << c.text;
    // Skips the field checks when no line is expected, so the empty optional is never
    // dereferenced.
    if (!line) continue;
    EXPECT_EQ(line->fPriority, c.line->first) << c.text;
    EXPECT_EQ(line->fRun, c.line->second) << c.text;
  }
}

}  // namespace
}  // namespace ostrel
