/*
 * Tests TDeprecatedConfig, which reads settings from an older file as a fallback behind the
 * current TPropertiesFile. Values present in the current file win, and the old file fills the
 * gaps. A [MIGRATION] ss stamp in the old file makes reads that fall through to it throw
 * EConfigAlreadyMigratedException, unless the read passes true, or /CfgSkipMigrationCheck is on
 * the command line. A reader built with false instead ignores a stamped old file and returns the
 * default. SetMarkAsMigrated(true) writes the stamp when the reader is destroyed, through the
 * current file when both paths are the same.
 */
#include "config/deprecated_config.h"

#include <gtest/gtest.h>

#include "config_test_support.h"
#include "foundation/command_line.h"

namespace ostrel {
namespace {

using namespace testing_support;

class DeprecatedConfigTest : public TTempDirTest {
 protected:
  void SetUp() override {
    TTempDirTest::SetUp();
    fOldPath = fDir + "/old.ini";
    WriteAll(fPath, "[KRN]\nKRN_SERVER=current\n");
    // Resets the command line to the program name alone, so a switch from an earlier test does not
    // carry over.
    SetArgs({});
  }
  void TearDown() override {
    SetArgs({});
    TTempDirTest::TearDown();
  }
  // Prepends a program name, so that the caller's arguments start at argv[1].
  static void SetArgs(std::vector<const char*> AArgs) {
    AArgs.insert(AArgs.begin(), "ss");
    SetCommandLine(static_cast<int>(AArgs.size()), AArgs.data());
  }
  // An empty stamp leaves out the MIGRATION section, so the old file counts as not migrated.
  void WriteOld(const std::string& AStamp) {
    WriteAll(fOldPath, "[KRN]\nKRN_SERVER=old\nKRN_PORT=4000\nFLAG=1\n" +
                           (AStamp.empty() ? "" : "[MIGRATION]\nss=" + AStamp + "\n"));
  }
  std::string fOldPath;
};

TEST_F(DeprecatedConfigTest, WithoutOldFileReadsCurrentOrDefault) {
  TPropertiesFile current(fPath);
  // The old path does not exist, so Read falls back to the current file and then to the default.
  // Check reports on the current file only.
  TDeprecatedConfig reader(current, true, fOldPath);
  EXPECT_FALSE(reader.HasOldFile());
  EXPECT_EQ(reader.Read("KRN", "KRN_SERVER", "def"), "current");
  EXPECT_EQ(reader.Read("KRN", "KRN_PORT", "def"), "def");
  EXPECT_EQ(reader.ReadInteger("KRN", "KRN_PORT", 7), 7);
  EXPECT_TRUE(reader.Check("KRN"));
  EXPECT_TRUE(reader.Check("KRN", "KRN_SERVER"));
  EXPECT_FALSE(reader.Check("KRN", "KRN_PORT"));
}

TEST_F(DeprecatedConfigTest, UnmigratedOldFileFillsTheGaps) {
  WriteOld("");
  TPropertiesFile current(fPath);
  TDeprecatedConfig reader(current, true, fOldPath);
  // A stamp of 0 means no migration has been recorded.
  EXPECT_EQ(reader.MigrationStamp(), 0);
  EXPECT_EQ(reader.Read("KRN", "KRN_SERVER", ""), "current");  // current file wins
  EXPECT_EQ(reader.ReadInteger("KRN", "KRN_PORT", 0), 4000);
  EXPECT_EQ(reader.ReadWord("KRN", "KRN_PORT", 0), 4000);
  EXPECT_TRUE(reader.ReadBoolean("KRN", "FLAG", false));
  EXPECT_EQ(reader.Read("KRN", "NONE", "d"), "d");
}

TEST_F(DeprecatedConfigTest, MigratedOldFileRaisesOrGivesTheDefault) {
  WriteOld("02.01.2024 03:04:05");
  TPropertiesFile current(fPath);
  {
    TDeprecatedConfig reader(current, true, fOldPath);
    EXPECT_EQ(reader.MigrationStamp(), EncodeDateTime(2024, 1, 2, 3, 4, 5));
    try {
      reader.Read("KRN", "KRN_PORT", "");
      FAIL() << "no error";
    } catch (const EConfigAlreadyMigratedException& e) {
      EXPECT_STREQ(e.what(), "02.01.2024 03:04:05");
      EXPECT_EQ(e.MigrationTimestamp(), EncodeDateTime(2024, 1, 2, 3, 4, 5));
    }
    // Passing true as the fourth argument reads the stamped old file without throwing.
    EXPECT_EQ(reader.Read("KRN", "KRN_PORT", "", true), "4000");
    // KRN_SERVER is found in the current file, so the old file and its stamp are never consulted.
    EXPECT_EQ(reader.Read("KRN", "KRN_SERVER", ""), "current");
  }
  // A reader built with false ignores a stamped old file and returns the default.
  TDeprecatedConfig quiet(current, false, fOldPath);
  EXPECT_EQ(quiet.Read("KRN", "KRN_PORT", "def"), "def");
}

TEST_F(DeprecatedConfigTest, SkipSwitchIgnoresTheStamp) {
  WriteOld("02.01.2024 03:04:05");
  // With this switch the stamp reads as 0, and the old values are used.
  SetArgs({"/CfgSkipMigrationCheck"});
  TPropertiesFile current(fPath);
  TDeprecatedConfig reader(current, true, fOldPath);
  EXPECT_EQ(reader.MigrationStamp(), 0);
  EXPECT_EQ(reader.Read("KRN", "KRN_PORT", ""), "4000");
}

TEST_F(DeprecatedConfigTest, OldFileIsStampedOnlyWhenMarked) {
  WriteOld("");
  const std::string before = ReadAll(fOldPath);
  TPropertiesFile current(fPath);
  { TDeprecatedConfig reader(current, true, fOldPath); }
  // A reader that was not marked leaves the old file untouched.
  EXPECT_EQ(ReadAll(fOldPath), before);
  {
    TDeprecatedConfig reader(current, true, fOldPath);
    reader.SetMarkAsMigrated(true);
  }
  TDeprecatedConfig again(current, true, fOldPath);
  // The stamp written on destruction now makes reads from the old file throw.
  EXPECT_NE(again.MigrationStamp(), 0);
  EXPECT_THROW(again.Read("KRN", "KRN_PORT", ""), EConfigAlreadyMigratedException);
}

TEST_F(DeprecatedConfigTest, SharedFileIsStampedThroughTheCurrentFile) {
  {
    TPropertiesFile current(fPath);
    // Old and current paths are the same file, so HasOldFile is true and the stamp goes through
    // the current file.
    TDeprecatedConfig reader(current, true, fPath);
    EXPECT_TRUE(reader.HasOldFile());
    reader.SetMarkAsMigrated(true);
  }
  EXPECT_TRUE(TIniFile(fPath).ValueExists("MIGRATION", "ss"));
}

TEST_F(DeprecatedConfigTest, UnreadableOldFileCountsAsAbsent) {
  // An old file that cannot be parsed counts as absent, and the default is returned.
  WriteAll(fOldPath, std::string("\0\1\2", 3));
  TPropertiesFile current(fPath);
  TDeprecatedConfig reader(current, true, fOldPath);
  EXPECT_FALSE(reader.HasOldFile());
  EXPECT_EQ(reader.Read("KRN", "KRN_PORT", "d"), "d");
}

}  // namespace
}  // namespace ostrel
