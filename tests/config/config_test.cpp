/*
 * Exercises TConfig against a real ventar.ini in a temporary folder for each test. It covers
 * creation on first start, reloads and saves that leave the file alone, init-only completion, the
 * kernel settings and request time-out, path resolution, unreadable files, the settings listing,
 * rollback after a failed load, a migration that stops the load, and saves from several threads.
 * ConfigTest also points the process working folder at the temporary folder, so relative paths and
 * the log fallback resolve there. Each test reads the file back through TIniFile and checks the
 * captured application log, which the base SetUp empties beforehand.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/deprecated_config.h"
#include "config_test_support.h"
#include "foundation/param_list.h"
#include "foundation/root.h"
#include "foundation/utils.h"

namespace ostrel {
namespace {

using namespace testing_support;

class ConfigTest : public TTempDirTest {
 protected:
  // The base SetUp must run first, because it creates fDir before the working folder is moved into
  // it.
  void SetUp() override {
    TTempDirTest::SetUp();
    fSavedWorkDir = WorkDir();
    SetWorkDir(fDir);
  }
  // The working folder is restored before the base removes fDir, so the process is not left inside
  // a removed folder.
  void TearDown() override {
    SetWorkDir(fSavedWorkDir);
    TTempDirTest::TearDown();
  }
  std::string fSavedWorkDir;
};

TEST_F(ConfigTest, FirstStartWritesACompleteFile) {
  // This folder does not exist yet and ends in a slash, so TConfig adds the default file name to
  // it.
  const std::string folder = fDir + "/Ostrel/Ventar/3.6/";
  TConfig config(folder);
  EXPECT_EQ(config.Path(), folder + "ventar.ini");
  // Loading with no file present still succeeds and writes every default value.
  EXPECT_TRUE(config.Load(false));

  TIniFile ini(config.Path());
  // The order of the sections is checked exactly. SS holds only the redirect, while the versioned
  // set lives in SS\1.
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"LOGS", "KRN", "SS", "SS\\1"}));
  const std::pair<const char*, const char*> expected[] = {
      {"LOGS", "ALL_LOGS_PATH"}, {"LOGS", "MaxLogsKeepSize"}, {"LOGS", "MaxLogsKeepTime"},
      {"KRN", "KRN_SERVER"},     {"KRN", "KRN_PORT"},         {"SS", "___Redirect"},
      {"SS\\1", "{kernel}.RequestTimeout"},
  };
  // These values run parallel to expected. Entry 0 is skipped by the i > 0 test because its value
  // is the folder itself, which is checked further down.
  const char* values[] = {"", "1000", "3", "", "0", "1", "120"};
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto [section, key] = expected[i];
    ASSERT_TRUE(ini.ValueExists(section, key)) << section << "/" << key;
    if (i > 0) {
      EXPECT_EQ(ini.GetString(section, key, "?"), values[i]) << section << "/" << key;
    }
  }
  EXPECT_EQ(ini.GetString("LOGS", "ALL_LOGS_PATH", ""), fDir);
  // The log path is the stored folder with a trailing slash added.
  EXPECT_EQ(config.LogPath(), fDir + "/");
  // SS is left out because the redirect section gets no timestamp or writer stamp.
  for (const char* section : {"LOGS", "KRN", "SS\\1"}) {
    EXPECT_TRUE(ini.ValueExists(section, "___Timestamp")) << section;
    EXPECT_TRUE(ini.ValueExists(section, "___Writer")) << section;
  }
  const auto log = TLogCapture::Instance().Take();
  EXPECT_TRUE(Contains(log, "[!] Не установлены параметры подключения к Ядру"));
  EXPECT_TRUE(Contains(log, "[!] Конфигурация приложения не найдена"));
  EXPECT_TRUE(Contains(log, "Поиск предыдущей версии конфигурации..."));
  EXPECT_TRUE(Contains(log, "Запись конфигурации приложения..."));
  // The time-out is kept in seconds, and the getter gives milliseconds: 120 s becomes 120000 ms.
  EXPECT_EQ(config.KernelRequestTimeout(), 120);
  EXPECT_EQ(config.GetKernelRequestTimeout(), 120000u);
}

TEST_F(ConfigTest, UnchangedLoadAndSaveWriteNothing) {
  {
    // The first instance creates the file, so the checks below start from a complete, existing
    // file.
    TConfig config(fPath);
    ASSERT_TRUE(config.Load(false));
  }
  const std::string bytes = ReadAll(fPath);
  // Both the inode and the modification time are captured, so a rewrite in place or by rename
  // would show up.
  const auto identity = FileIdentity(fPath);
  TConfig config(fPath);
  EXPECT_TRUE(config.Load(false));
  config.Save();
  // An init-only load of a complete file must also write nothing.
  EXPECT_TRUE(config.Load(true));
  EXPECT_EQ(ReadAll(fPath), bytes);
  EXPECT_EQ(FileIdentity(fPath), identity);  // not even replaced by an equal copy
  EXPECT_TRUE(Contains(TLogCapture::Instance().Take(), "Чтение конфигурации приложения..."));
}

TEST_F(ConfigTest, InitOnlyCompletesTheFileAndKeepsValues) {
  // Whole sections are missing. Load(true) must add the missing keys with their defaults and keep
  // every existing value, including a key no group defines.
  WriteAll(fPath,
           "[KRN]\nKRN_SERVER=kernel.local\n[SS\\1]\n{kernel}.RequestTimeout=30\n"
           "{kernel}.Custom=x\n");
  TConfig config(fPath);
  EXPECT_TRUE(config.Load(true));
  TIniFile ini(fPath);
  EXPECT_EQ(ini.GetString("KRN", "KRN_SERVER", ""), "kernel.local");
  EXPECT_EQ(ini.GetString("KRN", "KRN_PORT", ""), "0");
  EXPECT_EQ(ini.GetString("SS", "___Redirect", ""), "1");
  EXPECT_EQ(ini.GetString("SS\\1", "{kernel}.RequestTimeout", ""), "30");
  EXPECT_EQ(ini.GetString("SS\\1", "{kernel}.Custom", ""), "x");
  EXPECT_EQ(ini.GetString("LOGS", "MaxLogsKeepSize", ""), "1000");
  EXPECT_EQ(config.KernelHost(), "kernel.local");
  // Init-only reads are logged at release level.
  EXPECT_TRUE(Contains(TLogCapture::Instance().Take(), "ventar.ini|R"));
}

TEST_F(ConfigTest, RequestTimeoutValues) {
  struct Case {
    const char* text;
    int32_t seconds;
    uint32_t ms;
    const char* stored;  // the file afterwards
  };
  // Each case gives the stored text, the seconds reported, the milliseconds from the getter and
  // the text left in the file. Below 1 second the value reads as 1, yet the text stays as it is.
  // For 70000 the getter gives (70000 - 65536) * 1000 = 4464000, and for 65536 it gives 1000, as
  // if only the low 16 bits were kept and then raised to at least 1. Text that does not parse is
  // replaced by 120 in the file.
  const Case cases[] = {
      {"30", 30, 30000, "30"},        {"0", 1, 1000, "0"},
      {"-5", 1, 1000, "-5"},          {"70000", 70000, 4464000, "70000"},
      {"65536", 65536, 1000, "65536"}, {"0x10", 16, 16000, "0x10"},
      {"abc", 120, 120000, "120"},    {"", 120, 120000, "120"},
  };
  for (const auto& c : cases) {
    // The kernel settings are filled in, so only the time-out differs between cases.
    WriteAll(fPath, std::string("[KRN]\nKRN_SERVER=k\nKRN_PORT=1\n[SS]\n___Redirect=1\n") +
                        "[SS\\1]\n{kernel}.RequestTimeout=" + c.text + "\n");
    TConfig config(fPath);
    EXPECT_TRUE(config.Load(false));
    EXPECT_EQ(config.KernelRequestTimeout(), c.seconds) << c.text;
    EXPECT_EQ(config.GetKernelRequestTimeout(), c.ms) << c.text;
    EXPECT_EQ(TIniFile(fPath).GetString("SS\\1", "{kernel}.RequestTimeout", ""), c.stored)
        << c.text;
  }
}

TEST_F(ConfigTest, GroupKeysMatchWithoutRegardToCase) {
  // The section and key names are in lower case and must still match the group entry.
  WriteAll(fPath, "[ss\\1]\n{kernel}.requesttimeout=45\n");
  TConfig config(fPath);
  config.Load(false);
  EXPECT_EQ(config.KernelRequestTimeout(), 45);
  EXPECT_EQ(TIniFile(fPath).GetString("SS\\1", "{kernel}.RequestTimeout", ""), "45");
}

TEST_F(ConfigTest, KernelSettingsAreRead) {
  // KRN_PORT is written as $-prefixed hex: $9C40 is 40000.
  WriteAll(fPath, "[KRN]\nKRN_SERVER=10.0.0.5\nKRN_PORT=$9C40\n");
  TConfig config(fPath);
  config.Load(false);
  EXPECT_EQ(config.KernelHost(), "10.0.0.5");
  EXPECT_EQ(config.KernelPort(), 40000);
  // With both host and port set, the first-start warning about missing kernel settings must not
  // appear.
  EXPECT_FALSE(Contains(TLogCapture::Instance().Take(), "Не установлены параметры"));
}

TEST_F(ConfigTest, LocationRules) {
  std::filesystem::create_directories(fDir + "/existing");
  struct Case {
    std::string given, expected;
  };
  // The cases cover an empty path (the working folder), an existing folder with and without a
  // slash, a new nested folder, a full file path, and a bare file name resolved against the
  // working folder.
  const Case cases[] = {
      {"", fDir + "/ventar.ini"},
      {fDir + "/existing", fDir + "/existing/ventar.ini"},
      {fDir + "/existing/", fDir + "/existing/ventar.ini"},
      {fDir + "/new/folder/", fDir + "/new/folder/ventar.ini"},
      {fDir + "/other/app.ini", fDir + "/other/app.ini"},
      {"app.ini", fDir + "/app.ini"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TConfig::ResolvePath(c.given), c.expected) << c.given;
    // ResolvePath must leave the parent folder existing, creating it when needed.
    EXPECT_TRUE(std::filesystem::is_directory(
        std::filesystem::path(c.expected).parent_path()))
        << c.given;
  }
  EXPECT_EQ(TConfig::LocationFromCommandLine(), "/var/lib/Ostrel/Ventar/3.6/");
  EXPECT_EQ(TDeprecatedConfig::OldFilePath(), "/var/lib/Ostrel/Ventar/3.6/ventar.ini");
}

TEST_F(ConfigTest, UnreadableFileIsNeverRewritten) {
  // One case holds binary bytes and the other a line that is not ini syntax. Neither file may be
  // touched.
  const std::string cases[] = {
      std::string("[LOGS]\n\x01\x02\0\xfe garbage", 18),
      "[KRN]\nKRN_SERVER=x\nthis is no ini line\n",
  };
  for (const auto& text : cases) {
    WriteAll(fPath, text);
    TConfig config(fPath);  // falls back to the working folder for the logs
    EXPECT_EQ(config.LogPath(), fDir + "/");
    // Load in both modes and Save all throw EIniFileError, and the bytes of the file are left
    // unchanged.
    EXPECT_THROW(config.Load(false), EIniFileError);
    EXPECT_THROW(config.Load(true), EIniFileError);
    EXPECT_THROW(config.Save(), EIniFileError);
    EXPECT_EQ(ReadAll(fPath), text);
  }
}

TEST_F(ConfigTest, FolderInPlaceOfTheFileIsAnError) {
  std::filesystem::create_directories(fPath);
  // fDir resolves to fPath, which is a folder here, so the load fails and the folder stays.
  TConfig blocked(fDir);  // ventar.ini in it is a folder
  EXPECT_THROW(blocked.Load(false), EIniFileError);
  EXPECT_TRUE(std::filesystem::is_directory(fPath));
}

TEST_F(ConfigTest, FreeIsForbidden) {
  TConfig config(fPath);
  // Free must throw EIllegalInvocationException carrying the method name. If it returns instead,
  // the test fails below.
  try {
    config.Free();
  } catch (const EIllegalInvocationException& e) {
    EXPECT_STREQ(e.what(), "TConfig.Free");
    return;
  }
  FAIL() << "Free returned";
}

TEST_F(ConfigTest, ListingHasTheGroupsInOrder) {
  WriteAll(fPath, "[KRN]\nKRN_SERVER=kernel.local\nKRN_PORT=40000\n");
  TConfig config(fPath);
  config.Load(false);
  // The two texts are the list's words for true and false.
  TParamStrList list("да", "нет");
  config.AsStrings(list);
  std::vector<std::string> groups;
  for (const auto& line : list.Strings()) {
    // Only lines that start with a bracket are group headers.
    if (line.starts_with("[")) groups.push_back(line);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"[Общие]", "[Журналы]", "[Ядро]",
                                              "[Подключение к Ядру]",
                                              "[Параметры выполнения сценариев]"}));
  // The header of the last group ends the listing, so that group adds no lines after it here.
  EXPECT_EQ(list.Strings().back(), "[Параметры выполнения сценариев]");
  EXPECT_EQ(list.Value("| - Хост"), "kernel.local");
  EXPECT_EQ(list.Value("| - Порт"), "40000");
  EXPECT_EQ(list.Value("| - Таймаут выполнения запросов (сек)"), "120");
  EXPECT_EQ(list.Value("| - Путь к журналам"), fDir + "/");
  EXPECT_EQ(list.Value("| - Путь к рабочей директории"), fDir);
  EXPECT_EQ(list.Value("| - Уровень протоколирования"), "release");
}

// A configuration whose load fails once the kernel settings and the groups are read,
// as a write-back that cannot be flushed would.
class LateFailingConfig : public TConfig {
 public:
  using TConfig::TConfig;
  // Set by the test to make the next load fail after everything has been read.
  bool fFail = false;

 protected:
  void AfterLoad() override {
    if (fFail) throw Exception("late failure");
  }
};

// "Settings unchanged" after a failed reinit: every setting as the listing, the runs
// (request time-out) and the next reconnect (host, port) read it.
TEST_F(ConfigTest, FailedLoadLeavesEverySettingAsItWas) {
  // Builds a complete file that differs only in host, port and time-out.
  auto file = [](const char* AHost, int APort, int ATimeout) {
    return std::string("[KRN]\nKRN_SERVER=") + AHost + "\nKRN_PORT=" + std::to_string(APort) +
           "\n[SS]\n___Redirect=1\n[SS\\1]\n{kernel}.RequestTimeout=" +
           std::to_string(ATimeout) + "\n";
  };
  WriteAll(fPath, file("old.kernel", 4000, 30));
  LateFailingConfig config(fPath);
  ASSERT_TRUE(config.Load(false));
  WriteAll(fPath, file("new.kernel", 5000, 45));
  config.fFail = true;
  // The test expects TConfig to apply newly read values only once AfterLoad has returned, so every
  // getter and the listing still show the previous load.
  EXPECT_THROW(config.Load(false), Exception);
  EXPECT_EQ(config.KernelHost(), "old.kernel");
  EXPECT_EQ(config.KernelPort(), 4000);
  EXPECT_EQ(config.KernelRequestTimeout(), 30);
  EXPECT_EQ(config.GetKernelRequestTimeout(), 30000u);
  TParamStrList list("да", "нет");
  config.AsStrings(list);
  EXPECT_EQ(list.Value("| - Хост"), "old.kernel");
  EXPECT_EQ(list.Value("| - Порт"), "4000");
  EXPECT_EQ(list.Value("| - Таймаут выполнения запросов (сек)"), "30");
  // The next load that succeeds takes every new value.
  config.fFail = false;
  ASSERT_TRUE(config.Load(false));
  EXPECT_EQ(config.KernelHost(), "new.kernel");
  EXPECT_EQ(config.KernelPort(), 5000);
  EXPECT_EQ(config.KernelRequestTimeout(), 45);
}

// A configuration whose migration finds the old file already migrated.
class MigratedConfig : public TConfig {
 public:
  using TConfig::TConfig;

 protected:
  // Simulates an old file that already carries a migration stamp.
  bool Migrate(TDeprecatedConfig&) override {
    throw EConfigAlreadyMigratedException(EncodeDateTime(2024, 1, 2, 3, 4, 5));
  }
};

TEST_F(ConfigTest, AlreadyMigratedConfigurationStopsTheLoad) {
  MigratedConfig config(fPath);
  // The stopped load reports false rather than throwing.
  EXPECT_FALSE(config.Load(false));
  // The application's set is written all the same; the next start runs normally.
  EXPECT_TRUE(TIniFile(fPath).ValueExists("SS\\1", "{kernel}.RequestTimeout"));
  EXPECT_TRUE(config.Load(false));
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

using ConfigThreadsTest = testing_support::TTempDirTest;

// The console saves while the link and the script runs read the kernel settings.
TEST_F(ConfigThreadsTest, SavesAndReadsFromSeveralThreads) {
  // ConfigThreadsTest keeps the process working folder, because the full path is passed in.
  TConfig config(fPath);
  ASSERT_TRUE(config.Load(false));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // While saves run, the time-out must never read below 1000 ms, which would be the case if a
      // save exposed a half-set value.
      EXPECT_GE(config.GetKernelRequestTimeout(), 1000u);
      (void)config.KernelHost();
      (void)config.KernelPort();
    }
  });
  std::vector<std::thread> savers;
  for (int i = 0; i < 2; ++i) {
    savers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) config.Save();
    });
  }
  for (auto& t : savers) t.join();
  stop = true;
  reader.join();
  // After 40 saves from two threads, the stored time-out is still the default.
  EXPECT_EQ(TIniFile(fPath).GetString("SS\\1", "{kernel}.RequestTimeout", ""), "120");
}

}  // namespace
}  // namespace ostrel
