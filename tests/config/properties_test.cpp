/*
 * Tests TPropertiesFile, TPropertiesParams and TProperties. TPropertiesFile wraps one ini file. It
 * writes only values that differ, stamps changed sections with timestamp and writer keys, logs
 * reads, writes and deletions tagged |R, |W and |D, and flushes by the time it is destroyed. In
 * init-only mode it only adds missing keys. TPropertiesParams is the bag of texts for one group,
 * and its typed reads store the default and clear a flag when a value is missing or bad.
 * TProperties saves and loads registered groups as {group}.key entries in a section named after
 * the set, moving them to a numbered subsection behind a redirect key when its version is nonzero.
 */
#include "config/properties.h"

#include <gtest/gtest.h>

#include <map>

#include "config_test_support.h"
#include "foundation/date_time.h"

namespace ostrel {
namespace {

using namespace testing_support;

using PropertiesFileTest = TTempDirTest;

TEST_F(PropertiesFileTest, EqualValueIsNeitherWrittenNorStamped) {
  WriteAll(fPath, "[KRN]\nKRN_PORT=4000\n");
  {
    TPropertiesFile file(fPath);
    // Lower-case names match the stored entry. The value is equal, so nothing is recorded and the
    // file keeps its exact bytes.
    file.WriteString("krn", "krn_port", "4000");
    EXPECT_FALSE(file.HasUpdates());
  }
  EXPECT_EQ(ReadAll(fPath), "[KRN]\nKRN_PORT=4000\n");
  EXPECT_FALSE(Contains(TLogCapture::Instance().Take(), "|W"));
}

TEST_F(PropertiesFileTest, ChangedValueIsLoggedStampedAndFlushed) {
  WriteAll(fPath, "[KRN]\nKRN_PORT=4000\n");
  {
    TPropertiesFile file(fPath);
    // The value changes, so the write is logged with section, key and new value, and the section
    // is stamped.
    file.WriteInteger("KRN", "KRN_PORT", 5000);
    EXPECT_TRUE(file.HasUpdates());
  }
  TIniFile ini(fPath);
  EXPECT_EQ(ini.GetString("KRN", "KRN_PORT", ""), "5000");
  EXPECT_TRUE(ini.ValueExists("KRN", kTimestampKey));
  EXPECT_FALSE(ini.GetString("KRN", kWriterKey, "").empty());
  const auto log = TLogCapture::Instance().Take();
  EXPECT_TRUE(Contains(log, "ventar.ini|W")) << ::testing::PrintToString(log);
  EXPECT_TRUE(Contains(log, "[KRN] KRN_PORT=5000"));
}

TEST_F(PropertiesFileTest, InitOnlyAddsMissingKeysButKeepsExistingOnes) {
  WriteAll(fPath, "[KRN]\nKRN_SERVER=kernel.local\nOLD=1\n");
  {
    TPropertiesFile file(fPath);
    // In init-only mode, writing an existing key and deleting a key are both ignored.
    // ReadWriteInteger on a missing key stores its default and counts as an update.
    file.SetInitOnly(true);
    file.WriteString("KRN", "KRN_SERVER", "other");
    file.DeleteValue("KRN", "OLD");
    EXPECT_FALSE(file.HasUpdates());
    EXPECT_EQ(file.ReadWriteInteger("KRN", "KRN_PORT", 0), 0);
    EXPECT_TRUE(file.HasUpdates());
  }
  TIniFile ini(fPath);
  EXPECT_EQ(ini.GetString("KRN", "KRN_SERVER", ""), "kernel.local");
  EXPECT_EQ(ini.GetString("KRN", "OLD", ""), "1");
  EXPECT_EQ(ini.GetString("KRN", "KRN_PORT", ""), "0");
  EXPECT_TRUE(ini.ValueExists("KRN", kTimestampKey));
}

TEST_F(PropertiesFileTest, DeletionOfAnAbsentKeyChangesNothing) {
  WriteAll(fPath, "[SS]\nA=\n");
  {
    TPropertiesFile file(fPath);
    // Deleting a key that is absent, or a key in a section that is absent, records nothing.
    // Deleting a present key does.
    file.DeleteValue("SS", kRedirectKey);
    file.DeleteValue("NOSECTION", "X");
    EXPECT_FALSE(file.HasUpdates());
    file.DeleteValue("SS", "A");
    EXPECT_TRUE(file.HasUpdates());
  }
  TIniFile ini(fPath);
  EXPECT_FALSE(ini.ValueExists("SS", "A"));
  EXPECT_FALSE(ini.SectionExists("NOSECTION"));
  EXPECT_TRUE(Contains(TLogCapture::Instance().Take(), "ventar.ini|D"));
}

TEST_F(PropertiesFileTest, ReadsAreLoggedAtTraceUnlessForcedOrInitOnly) {
  WriteAll(fPath, "[KRN]\nKRN_SERVER=h\n");
  struct Case {
    bool force, initOnly;
    TLogLevel level;
    bool logged;
  };
  // Reads are logged only at trace level, when the file was built with the force argument, or in
  // init-only mode.
  const Case cases[] = {
      {false, false, llRelease, false}, {false, false, llTrace, true},
      {true, false, llRelease, true},   {false, true, llRelease, true},
  };
  for (const auto& c : cases) {
    TLog::SetLevel(c.level);
    TPropertiesFile file(fPath, c.force);
    file.SetInitOnly(c.initOnly);
    file.ReadString("KRN", "KRN_SERVER", "");
    EXPECT_EQ(Contains(TLogCapture::Instance().Take(), "ventar.ini|R"), c.logged)
        << c.force << c.initOnly << int(c.level);
  }
}

TEST_F(PropertiesFileTest, TypedReadsFallBackToTheirDefaults) {
  WriteAll(fPath,
           "[X]\nDec=42\nHex=$1F\nHex2=0x10\nBad=12abc\nEmpty=\n"
           "When=05.03.2024 10:20:30\nZero=0\nBadDate=31.02.2024\n");
  TPropertiesFile file(fPath);
  EXPECT_EQ(file.ReadInteger("X", "Dec", 7), 42);
  EXPECT_EQ(file.ReadInteger("X", "Hex", 7), 31);
  EXPECT_EQ(file.ReadInteger("X", "Hex2", 7), 16);
  EXPECT_EQ(file.ReadInteger("X", "Bad", 7), 7);
  EXPECT_EQ(file.ReadInteger("X", "Empty", 7), 7);
  EXPECT_EQ(file.ReadInteger("X", "Absent", 7), 7);
  EXPECT_EQ(file.ReadDateTime("X", "When", 0), EncodeDateTime(2024, 3, 5, 10, 20, 30));
  EXPECT_EQ(file.ReadDateTime("X", "Zero", 5), 0);
  EXPECT_EQ(file.ReadDateTime("X", "BadDate", 5), 5);
  EXPECT_EQ(file.ReadDateTime("X", "Absent", 5), 5);
}

TEST_F(PropertiesFileTest, DateTimeWrittenReadsBack) {
  const TDateTime t = EncodeDateTime(2031, 12, 31, 23, 59, 58);
  {
    TPropertiesFile file(fPath);
    file.WriteDateTime("M", "ss", t);
    // A zero date-time is stored as the text "0", as the check further down shows.
    file.WriteDateTime("M", "none", 0);
  }
  TPropertiesFile file(fPath);
  EXPECT_EQ(file.ReadDateTime("M", "ss", 0), t);
  EXPECT_EQ(file.Assign().GetString("M", "none", ""), "0");
}

// ForEach visits every Put in order, repeats included, each time with the key's latest value: a,
// b, a yields a=3, b=2, a=3.
TEST(PropertiesParamsTest, ForEachVisitsKeysInPutOrderWithLastValue) {
  TPropertiesParams params;
  params.Put("a", "1");
  params.Put("b", "2");
  params.Put("a", "3");
  std::vector<std::string> seen;
  params.ForEach([&](const std::string& k, const std::string& v) { seen.push_back(k + "=" + v); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a=3", "b=2", "a=3"}));
}

TEST(PropertiesParamsTest, TypedReadsPutDefaultsAndClearTheFlag) {
  TPropertiesParams params;
  params.Put("Int", "17");
  params.Put("Word", "70000");
  params.Put("Bool", "0");
  params.Put("Time", "01:02:03");
  params.Put("NotInt", "twelve");
  params.Put("BigInt", "9000000000");
  bool flag = true;
  // The lookup ignores case, so "int" finds "Int". The flag stays true while every value parses.
  EXPECT_EQ(params.ReadInteger("int", 5, flag), 17);
  // 70000 does not fit a word, and 70000 - 65536 gives 4464.
  EXPECT_EQ(params.ReadWord("Word", 5, flag), 4464);
  EXPECT_FALSE(params.ReadBoolean("Bool", true, flag));
  // 01:02:03 is 3723 s, which is 3723000 ms.
  EXPECT_EQ(DurationToMs(params.ReadTime("Time", 0, flag)), 3723000);
  EXPECT_EQ(params.ReadInt64("BigInt", 0, flag), 9000000000LL);
  EXPECT_TRUE(flag);

  // A missing key gives the default, clears the flag and puts the default into the bag.
  EXPECT_EQ(params.ReadInteger("Missing", 120, flag), 120);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(params.Has("Missing"));

  flag = true;
  // Text that is not a number gives the default, which replaces the bad text in the bag.
  EXPECT_EQ(params.ReadInteger("NotInt", 9, flag), 9);
  EXPECT_FALSE(flag);
  EXPECT_EQ(params.ReadString("NotInt", "", flag), "9");  // rewritten on write-back

  flag = true;
  // A missing boolean stores its default as "1".
  EXPECT_TRUE(params.ReadBoolean("MissingBool", true, flag));
  EXPECT_EQ(params.ReadString("MissingBool", "", flag), "1");
  EXPECT_FALSE(flag);
}

TEST(PropertiesParamsTest, ForceIntegerIf) {
  TPropertiesParams params;
  params.Put("X", "5");
  bool flag = true;
  // When the condition is false the stored 5 is kept. When it is true, 9 replaces it, the flag is
  // cleared and the bag holds "9".
  EXPECT_EQ(params.ForceIntegerIf("X", 1, 9, false, flag), 5);
  EXPECT_TRUE(flag);
  EXPECT_EQ(params.ForceIntegerIf("X", 1, 9, true, flag), 9);
  EXPECT_FALSE(flag);
  EXPECT_EQ(params.ReadString("X", "", flag), "9");
}

// A set with one group "kernel" holding RequestTimeout, and the bag each load saw.
struct KernelGroup {
  // Starts at the default and is overwritten by each load through the loader below.
  int timeout = 120;
  std::map<std::string, std::vector<std::string>> loaded;

  // Registers the group with a saver, which fills the bag and receives an erase flag, and a
  // loader, which reads the bag.
  void Register(TProperties& AProps) {
    AProps.Put(
        "kernel",
        [this](TPropertiesParams& p, bool&) { p.Put("RequestTimeout", std::to_string(timeout)); },
        [this](TPropertiesParams& p) {
          // The flag turns false when RequestTimeout is missing or bad, which makes TProperties
          // write the default back, as a later test checks.
          bool flag = true;
          timeout = p.ReadInteger("RequestTimeout", timeout, flag);
          return flag;
        });
  }
  TPropertiesGroupEvent Recorder() {
    // The event runs once per loaded group and records every entry of that group's bag.
    return [this](const std::string& g, TPropertiesParams& p) {
      p.ForEach([&](const std::string& k, const std::string& v) {
        loaded[g].push_back(k + "=" + v);
      });
    };
  }
};

using PropertiesTest = TTempDirTest;

TEST_F(PropertiesTest, VersionedSetGoesToTheSubsectionWithARedirect) {
  // Version 1 places the set in SS\1 and leaves a redirect in SS.
  TProperties props(1);
  KernelGroup kernel;
  kernel.Register(props);
  {
    TPropertiesFile file(fPath);
    props.Save(file, "ss");
  }
  TIniFile ini(fPath);
  EXPECT_EQ(ini.GetString("SS", kRedirectKey, ""), "1");
  EXPECT_FALSE(ini.ValueExists("SS", kTimestampKey));  // the redirect is not stamped
  EXPECT_EQ(ini.GetString("SS\\1", "{kernel}.RequestTimeout", ""), "120");
  EXPECT_TRUE(ini.ValueExists("SS\\1", kTimestampKey));
  // The set name is upper-cased and the version is appended after a backslash.
  EXPECT_EQ(props.SectionName("ss"), "SS\\1");
  TPropertiesFile file(fPath);
  EXPECT_TRUE(props.Exists(file, "ss"));
  EXPECT_TRUE(props.Exists(file, "ss", "kernel", "RequestTimeout"));
  EXPECT_EQ(props.Read(file, "ss", "kernel", "RequestTimeout", ""), "120");
}

TEST_F(PropertiesTest, UnversionedSetDropsTheRedirect) {
  WriteAll(fPath, "[SS]\n___Redirect=1\n");
  // With version 0 the set stays in the section SS itself, and any old redirect is removed. The
  // mixed-case set name still maps to SS.
  TProperties props(0);
  KernelGroup kernel;
  kernel.Register(props);
  {
    TPropertiesFile file(fPath);
    props.Save(file, "Ss");
  }
  TIniFile ini(fPath);
  EXPECT_FALSE(ini.ValueExists("SS", kRedirectKey));
  EXPECT_EQ(ini.GetString("SS", "{kernel}.RequestTimeout", ""), "120");
}

TEST_F(PropertiesTest, LoadFillsOnlyTheBagsOfRegisteredGroups) {
  // Only {kernel} entries reach the kernel bag. The {other} entry, the bare key and the timestamp
  // are not passed on.
  WriteAll(fPath,
           "[SS\\1]\n{kernel}.RequestTimeout=30\n___Timestamp=01.01.2024 00:00:00\n"
           "{other}.X=1\nBare=2\n");
  TProperties props(1);
  KernelGroup kernel;
  kernel.Register(props);
  const std::string before = ReadAll(fPath);
  {
    TPropertiesFile file(fPath);
    props.Load(file, "ss", kernel.Recorder());
  }
  EXPECT_EQ(kernel.timeout, 30);
  EXPECT_EQ(kernel.loaded,
            (std::map<std::string, std::vector<std::string>>{{"kernel", {"RequestTimeout=30"}}}));
  // Every value was present, so the load writes nothing back.
  EXPECT_EQ(ReadAll(fPath), before);
}

TEST_F(PropertiesTest, MissingParameterIsWrittenBackWithItsDefault) {
  // RequestTimeout is missing, so the loader reports false and the default 120 is written. The
  // unrelated entry is kept.
  WriteAll(fPath, "[SS\\1]\n{other}.X=1\n");
  TProperties props(1);
  KernelGroup kernel;
  kernel.Register(props);
  {
    TPropertiesFile file(fPath);
    props.Load(file, "ss");
  }
  TIniFile ini(fPath);
  EXPECT_EQ(ini.GetString("SS\\1", "{kernel}.RequestTimeout", ""), "120");
  EXPECT_EQ(ini.GetString("SS\\1", "{other}.X", ""), "1");
}

TEST_F(PropertiesTest, ErasingGroupDropsParametersItNoLongerProduces) {
  WriteAll(fPath, "[SS\\1]\n{cams}.Old=1\n{cams}.Kept=2\n{kernel}.RequestTimeout=5\n");
  TProperties props(1);
  // The saver for cams sets erase, so the cams keys it does not put again are removed: Old
  // disappears and Kept takes the new value. The kernel entry is not registered here and is left
  // as it is.
  props.Put(
      "cams",
      [](TPropertiesParams& p, bool& erase) {
        p.Put("Kept", "3");
        erase = true;
      },
      nullptr);
  // An empty group name stores the key bare, without a {group} prefix.
  props.Put("", [](TPropertiesParams& p, bool&) { p.Put("Plain", "x"); }, nullptr);
  {
    TPropertiesFile file(fPath);
    props.Save(file, "ss");
  }
  TIniFile ini(fPath);
  EXPECT_FALSE(ini.ValueExists("SS\\1", "{cams}.Old"));
  EXPECT_EQ(ini.GetString("SS\\1", "{cams}.Kept", ""), "3");
  EXPECT_EQ(ini.GetString("SS\\1", "{kernel}.RequestTimeout", ""), "5");
  EXPECT_EQ(ini.GetString("SS\\1", "Plain", ""), "x");
}

TEST_F(PropertiesTest, ForceWritesEvenAnEqualValue) {
  // "{}.K" is the stored form of key K in the group with an empty name.
  WriteAll(fPath, "[SS\\1]\n{}.K=v\n");
  TProperties props(1);
  {
    TPropertiesFile file(fPath);
    // Force writes even an equal value, which counts as an update and stamps the section.
    props.Force(file, "ss", "", "K", "v");
    EXPECT_TRUE(file.HasUpdates());
  }
  TIniFile ini(fPath);
  EXPECT_TRUE(ini.ValueExists("SS\\1", kTimestampKey));
}

}  // namespace
}  // namespace ostrel
