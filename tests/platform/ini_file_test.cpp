/*
 * Tests TIniFile against a fresh temporary folder per test: each case writes raw bytes to the
 * file, loads it, queries or edits it, and compares the saved text byte for byte. Loading matches
 * sections and keys without regard to case and trims them, and keeps comments and untouched lines,
 * so Save rewrites only what changed and puts new keys after the last key of their section.
 * Comment lines inside sections come back with a blank line before them, and sections are
 * separated by blank lines. A rejected load or write raises EIniFileError with a Russian reason,
 * and leaves the file and Modified() as they were.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl names the created folder
    // afterwards; a null return means no folder was made, and ASSERT stops SetUp.
    std::string tmpl = (fs::temp_directory_path() / "ss_ini_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fDir = tmpl;
    fPath = (fDir / "ventar.ini").string();
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are added back before removal because a test may strip them
    // (FileWithoutReadPermissionFails sets the file to none); errors go to ec so TearDown never
    // throws.
    fs::permissions(fDir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(fDir, ec);
  }
  void Put(const std::string& AText) {
    // Binary mode writes CR, NUL and BOM bytes exactly as given; the temporary stream flushes and
    // closes at the end of the statement.
    std::ofstream(fPath, std::ios::binary) << AText;
  }
  std::string Get() const {
    std::ifstream in(fPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t FilesInDir() const {
    // The count is 1 when only the INI file exists, which shows that Save left no temporary file
    // beside it.
    return static_cast<size_t>(std::distance(fs::directory_iterator(fDir), {}));
  }

  fs::path fDir;
  std::string fPath;
};

TEST_F(IniFileTest, MissingFileReadsEmptyAndIsCreatedOnlyOnSave) {
  TIniFile ini(fPath);
  EXPECT_FALSE(ini.SectionExists("LOGS"));
  EXPECT_EQ(ini.GetString("LOGS", "X", "def"), "def");
  // Reading a missing file does not create it; only Save does.
  EXPECT_FALSE(fs::exists(fPath));
  ini.WriteString("LOGS", "MaxLogsKeepSize", "1000");
  ini.WriteString("SS\\1", "{kernel}.RequestTimeout", "120");
  ini.Save();
  // Sections are separated by one blank line, the file ends with the last key's newline, and the
  // backslash in the section name is written as it stands.
  EXPECT_EQ(Get(), "[LOGS]\nMaxLogsKeepSize=1000\n\n[SS\\1]\n{kernel}.RequestTimeout=120\n");
  EXPECT_EQ(FilesInDir(), 1u);  // no temporary file left behind
}

TEST_F(IniFileTest, LookupsIgnoreCaseAndTrimLikeProfileReaders) {
  Put("[Krn]\n"
      "  Krn_Server =  host.local  \n"
      "dq=\"  quoted  \"\n"
      "sq='x'\n"
      "half=\"x\n"
      "mixed=\"x'\n"
      "empty=\n"
      "dup=first\n"
      "DUP=second\n");
  TIniFile ini(fPath);
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> value;
  };
  // The cases show the lookup rules: spaces around section, key and value are trimmed; one
  // matching pair of double or single quotes is stripped and the spaces inside are kept; unmatched
  // or mixed quotes stay; of duplicate keys the first wins; nullopt means absent.
  const Case cases[] = {
      {"KRN", "KRN_SERVER", "host.local"}, {"krn", "krn_server", "host.local"},
      {" KRN ", "KRN_SERVER ", "host.local"}, {"KRN", "dq", "  quoted  "},
      {"KRN", "sq", "x"},                   {"KRN", "half", "\"x"},
      {"KRN", "mixed", "\"x'"},             {"KRN", "empty", ""},
      {"KRN", "dup", "first"},              {"KRN", "absent", std::nullopt},
      {"OTHER", "KRN_SERVER", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.GetString(c.section, c.key), c.value) << c.section << "/" << c.key;
  }
  EXPECT_TRUE(ini.SectionExists("krn"));
  EXPECT_TRUE(ini.ValueExists("KRN", "EMPTY"));
  // Keys keeps file order and the spelling of the first occurrence, so DUP does not appear beside
  // dup.
  EXPECT_EQ(ini.Keys("KRN"),
            (std::vector<std::string>{"Krn_Server", "dq", "sq", "half", "mixed", "empty", "dup"}));
}

TEST_F(IniFileTest, SaveKeepsOrderCommentsAndUntouchedText) {
  Put("; settings of the script server\n"
      "\n"
      "[LOGS]\n"
      "; where the logs go\n"
      "ALL_LOGS_PATH=/var/log/ss/\n"
      "MaxLogsKeepSize=1000\n"
      "[KRN]\n"
      "KRN_SERVER=old\n"
      "KRN_PORT=4000\n"
      "; closing remark\n");
  TIniFile ini(fPath);
  // The lookup ignores case, and the file's own spelling of section and key is kept, as
  // KRN_SERVER=new in the expected text shows.
  ini.WriteString("krn", "krn_server", "new");
  ini.WriteString("KRN", "Extra", "1");
  ini.WriteString("SS", "___Redirect", "1");
  ini.DeleteKey("LOGS", "MaxLogsKeepSize");
  EXPECT_TRUE(ini.Modified());
  ini.Save();
  EXPECT_FALSE(ini.Modified());
  // In the expected text, DeleteKey dropped the whole line, Extra follows KRN's last key, and the
  // new SS section comes before the closing comment, not after it.
  EXPECT_EQ(Get(),
            "; settings of the script server\n"
            "\n"
            "[LOGS]\n"
            "\n"
            "; where the logs go\n"
            "ALL_LOGS_PATH=/var/log/ss/\n"
            "\n"
            "[KRN]\n"
            "KRN_SERVER=new\n"
            "KRN_PORT=4000\n"
            "Extra=1\n"
            "\n"
            "[SS]\n"
            "___Redirect=1\n"
            "\n"
            "; closing remark\n");
  // Reloading shows that the saved text parses again, with sections in file order.
  TIniFile again(fPath);
  EXPECT_EQ(again.Sections(), (std::vector<std::string>{"LOGS", "KRN", "SS"}));
  EXPECT_TRUE(again.SectionExists("LOGS"));
}

TEST_F(IniFileTest, CommentOnlyFileKeepsItsText) {
  Put("; nothing here yet\n# really\n");
  TIniFile ini(fPath);
  ini.WriteString("KRN", "KRN_PORT", "0");
  ini.Save();
  // Text without any section is kept as a header, and the new section follows it after one blank
  // line.
  EXPECT_EQ(Get(), "; nothing here yet\n# really\n\n[KRN]\nKRN_PORT=0\n");
}

TEST_F(IniFileTest, Utf8TextWithBomSurvives) {
  // The BOM is not part of the first section's name, and Save writes it back in front of the file.
  Put("\xEF\xBB\xBF[LOGS]\nALL_LOGS_PATH=/var/log/журналы/\n");
  TIniFile ini(fPath);
  EXPECT_EQ(ini.GetString("logs", "all_logs_path", ""), "/var/log/журналы/");
  ini.WriteString("LOGS", "MaxLogsKeepTime", "3");
  ini.Save();
  EXPECT_EQ(Get(), "\xEF\xBB\xBF[LOGS]\nALL_LOGS_PATH=/var/log/журналы/\nMaxLogsKeepTime=3\n");
}

TEST_F(IniFileTest, OnlyTheFirstBomIsTakenOff) {
  // A second one is part of the first key; saving and loading keep it there.
  const std::string bom = "\xEF\xBB\xBF";
  // Only the first BOM is stripped; the second lies before any section, so it starts a key of the
  // nameless section "".
  Put(bom + bom + "K=1\n");
  {
    TIniFile ini(fPath);
    EXPECT_EQ(ini.Keys(""), std::vector<std::string>{bom + "K"});
    ini.Save();
  }
  EXPECT_EQ(Get(), bom + bom + "K=1\n");
  // Without a BOM of the file, one is put in front of such a first key.
  Put("[S]\nA=1\n");
  TIniFile ini(fPath);
  ini.WriteString("", bom + "K", "2");
  ini.Save();
  EXPECT_EQ(TIniFile(fPath).GetString("", bom + "K"), "2");
}

TEST_F(IniFileTest, WindowsLineEndingsAreRead) {
  Put("[KRN]\r\nKRN_SERVER=host\r\n; note\r\nKRN_PORT=1\r\n");
  TIniFile ini(fPath);
  EXPECT_EQ(ini.GetString("KRN", "KRN_SERVER", ""), "host");
  EXPECT_EQ(ini.GetString("KRN", "KRN_PORT", ""), "1");
  ini.WriteString("KRN", "KRN_PORT", "2");
  ini.Save();
  // CR LF endings are read, and Save writes LF only.
  EXPECT_EQ(Get(), "[KRN]\nKRN_SERVER=host\n\n; note\nKRN_PORT=2\n");
}

TEST_F(IniFileTest, UnreadableOrUnparsableFileFailsAndStaysUntouched) {
  // The operator reads the reason in Russian, as every other text of the server.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("[LOGS]\nA=1\n\0\x01\x02\xff binary", 20),
       "содержит двоичные данные, а не текст"},
      {"[LOGS]\nA=\xC0\xAF\n", "не является текстом UTF-8"},
      {"[LOGS]\nA=1\njust some words\n", "строка 3 не является ни разделом, ни ключом"},
      {"[LOGS\nA=1\n", "строка 1 не является"},
      {"[LOGS]\n=orphan value\n", "строка 2 не является"},
      {"[LO\rGS]\nA=1\n", "строка 1 не является"},  // a lone CR ends a line: "[LO" has no "]"
      {"[LOGS]\n; note\rwords\n", "строка 2 не является"},  // the words after the CR stand alone
  };
  // The first case's std::string is built with an explicit length, so the NUL and the bytes after
  // it are kept, which a C string would cut off.
  for (const auto& [text, reason] : cases) {
    Put(text);
    try {
      TIniFile ini(fPath);
      ADD_FAILURE() << "no error for " << text;
    } catch (const EIniFileError& e) {
      // The message must contain the path prefix followed by the reason; find only requires this
      // text somewhere in what().
      EXPECT_NE(std::string(e.what()).find("Файл INI '" + fPath + "': " + reason),
                std::string::npos) << e.what();
    }
    // A failed load never rewrites the file.
    EXPECT_EQ(Get(), text);
  }
}

TEST_F(IniFileTest, LoneCarriageReturnSeparatesEntries) {
  // A lone CR ends an entry just as LF does, so the line holds two keys.
  Put("[KRN]\nKRN_PORT=1\rKRN_SERVER=h\n");
  TIniFile ini(fPath);
  EXPECT_EQ(ini.GetString("KRN", "KRN_PORT"), "1");
  EXPECT_EQ(ini.GetString("KRN", "KRN_SERVER"), "h");
  ini.Save();
  // After Save the two keys reload in their order, each on its own line.
  EXPECT_EQ(TIniFile(fPath).Keys("KRN"), (std::vector<std::string>{"KRN_PORT", "KRN_SERVER"}));
}

TEST_F(IniFileTest, FolderInPlaceOfTheFileFails) {
  fs::create_directory(fPath);
  try {
    TIniFile ini(fPath);
    FAIL() << "no error";
  } catch (const EIniFileError& e) {
    // A directory at the path is reported as such, not read as a missing file, and it is left in
    // place.
    EXPECT_NE(std::string(e.what()).find("это каталог, а не файл"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(fPath));
}

TEST_F(IniFileTest, FileWithoutReadPermissionFails) {
  // Root passes permission checks, so the open would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Put("[LOGS]\nA=1\n");
  fs::permissions(fPath, fs::perms::none);
  // The braces make this an expression that constructs a temporary; TIniFile(fPath) as a statement
  // would declare a variable named fPath.
  EXPECT_THROW(TIniFile{fPath}, EIniFileError);
}

TEST_F(IniFileTest, FailedSaveLeavesNoTemporaryFile) {
  Put("[KRN]\nKRN_PORT=1\n");
  TIniFile ini(fPath);
  ini.WriteString("KRN", "KRN_PORT", "2");
  // The file is replaced by a non-empty folder: the rename over it must fail.
  fs::remove(fPath);
  fs::create_directories(fs::path(fPath) / "inner");
  // Renaming over a non-empty directory fails, and FilesInDir then shows that Save removed its
  // temporary file.
  EXPECT_THROW(ini.Save(), EIniFileError);
  EXPECT_EQ(FilesInDir(), 1u);
}

TEST_F(IniFileTest, SaveKeepsTheFileMode) {
  Put("[KRN]\nKRN_PORT=1\n");
  fs::permissions(fPath, fs::perms::owner_read | fs::perms::owner_write);
  TIniFile ini(fPath);
  ini.WriteString("KRN", "KRN_PORT", "2");
  ini.Save();
  // Save keeps the existing file's 0600 mode instead of applying the new-file mode.
  EXPECT_EQ(fs::status(fPath).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Get(), "[KRN]\nKRN_PORT=2\n");
}

TEST_F(IniFileTest, ANewFileIsForTheServersUserAndGroupOnly) {
  fs::remove(fPath);
  TIniFile ini(fPath);
  ini.WriteString("KRN", "KRN_PORT", "2");
  ini.Save();
  // A file that Save creates gets 0640: owner read and write, group read.
  EXPECT_EQ(fs::status(fPath).permissions(), fs::perms(0640));
}

TEST_F(IniFileTest, LineBreaksCannotBeWritten) {
  TIniFile ini(fPath);
  // A line break in a value, '=' in a key or ']' in a section name would change the file's
  // structure on save, so each is rejected.
  EXPECT_THROW(ini.WriteString("KRN", "KRN_SERVER", "host\n[EVIL]"), EIniFileError);
  EXPECT_THROW(ini.WriteString("KRN", "a=b", "1"), EIniFileError);
  EXPECT_THROW(ini.WriteString("K]RN", "a", "1"), EIniFileError);
  // Rejected writes leave nothing pending to save.
  EXPECT_FALSE(ini.Modified());
}

TEST_F(IniFileTest, TextThatIsNotUtf8OrHoldsNulCannotBeWritten) {
  // Saved, it would make the file unreadable at the next start, or a NUL would cut
  // the text short.
  TIniFile ini(fPath);
  // Invalid UTF-8 is rejected in the value, the section and the key alike.
  EXPECT_THROW(ini.WriteString("A", "k", "\xFF\xFF"), EIniFileError);
  EXPECT_THROW(ini.WriteString("\xC0\xAF", "k", "v"), EIniFileError);
  EXPECT_THROW(ini.WriteString("A", "k\xE2\x82", "v"), EIniFileError);
  using namespace std::string_literals;
  // The s suffix makes a std::string whose size includes the embedded NUL; a plain literal would
  // end at the NUL and the write would pass.
  EXPECT_THROW(ini.WriteString("A", "k", "v\0w"s), EIniFileError);
  EXPECT_THROW(ini.WriteString("A", "Port\0x"s, "v"), EIniFileError);
  EXPECT_THROW(ini.WriteString("A\0B"s, "k", "v"), EIniFileError);
  EXPECT_FALSE(ini.Modified());
  // Valid multibyte UTF-8 is accepted and round-trips through Save and reload.
  ini.WriteString("Раздел", "Ключ", "Значение");
  ini.Save();
  EXPECT_EQ(TIniFile(fPath).GetString("Раздел", "Ключ"), "Значение");
}

}  // namespace
}  // namespace ostrel
