// Search and check rules of the interpreter library, and the module's integer reading.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "foundation/command_line.h"
#include "foundation/date_time.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "script/py_dm.h"
#include "script/py_lib.h"
#include "script/py_maker.h"
#include "script/ventar_module.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary root, named by process id and test name, so concurrent test
// processes and the tests of one process never share files; Touch and Found both work relative to
// that root.
class PyLibSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = fs::temp_directory_path() /
            ("ss-pylib-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run left behind if it stopped before its TearDown.
    fs::remove_all(fRoot);
    fs::create_directories(fRoot);
  }
  void TearDown() override { fs::remove_all(fRoot); }
  // Creates the file ARel under the root with one byte of content, making any missing parent
  // folders first, and returns its full path; the search only needs the file to exist.
  std::string Touch(const std::string& ARel) {
    const fs::path p = fRoot / ARel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }
  // Turns the candidates into "version relative-path" strings in the order FindPyCandidates
  // returns them, so a test can compare the whole ordered result with one list.
  std::vector<std::string> Found(const std::vector<TPySearchFolder>& AFolders,
                                 const std::vector<TPySupportedVersion>& AVersions) {
    std::vector<std::string> result;
    for (const auto& lib : FindPyCandidates(AFolders, AVersions))
      result.push_back(lib.fRegVersion + " " + fs::relative(lib.fLibFile, fRoot).string());
    return result;
  }
  fs::path fRoot;
};

// ExplodeVersion fails on empty text, splits "3.11" into "3" and "11", and gives "*" as the minor
// when only a major is given; EqualsVersion treats "*" as matching any minor of the same major.
TEST(PyLib, ExplodeAndEqualsVersion) {
  std::string major, minor;
  EXPECT_FALSE(TPyLib::ExplodeVersion("", major, minor));
  ASSERT_TRUE(TPyLib::ExplodeVersion("3.11", major, minor));
  EXPECT_EQ(major, "3");
  EXPECT_EQ(minor, "11");
  ASSERT_TRUE(TPyLib::ExplodeVersion("3", major, minor));
  EXPECT_EQ(minor, "*");
  const TPyLib lib = TPyLib::Create("3.8", kPyAPIVersion, "/x/libpython3.8.so.1.0");
  EXPECT_TRUE(lib.fValid);
  EXPECT_TRUE(lib.EqualsVersion("3", "*"));
  EXPECT_TRUE(lib.EqualsVersion("3", "8"));
  EXPECT_FALSE(lib.EqualsVersion("3", "9"));
  EXPECT_FALSE(lib.EqualsVersion("2", "*"));
  int ma = 0, mi = 0;
  // The version is read from the file name even with the "m" suffix: major 3 and minor 7 give 3 *
  // 100 + 7 = 307.
  ASSERT_TRUE(TPyLib::Create("3.7", 1013, "/x/libpython3.7m.so.1.0").VersionFromFileName(ma, mi));
  EXPECT_EQ(ma * 100 + mi, 307);
}

// FilterPyVersions takes the pyany flag and the pyver text; the full list runs newest first, from
// 3.14 down to 3.3.
TEST(PyLib, VersionFilterBySwitches) {
  auto texts = [](const std::vector<TPySupportedVersion>& AList) {
    std::string s;
    for (const auto& v : AList) s += std::string(v.RegVersion) + " ";
    return s;
  };
  const std::string all = "3.14 3.13 3.12 3.11 3.10 3.9 3.8 3.7 3.6 3.5 3.4 3.3 ";
  EXPECT_EQ(texts(FilterPyVersions(false, "")), all);
  EXPECT_EQ(texts(FilterPyVersions(true, "3.15")), all);  // pyany ignores pyver
  // A pyver found in the list leaves only that version; one that is not in it leaves none.
  EXPECT_EQ(texts(FilterPyVersions(false, "3.9")), "3.9 ");
  EXPECT_EQ(texts(FilterPyVersions(false, "3.14")), "3.14 ");
  EXPECT_EQ(texts(FilterPyVersions(false, "3.15")), "");
  EXPECT_EQ(texts(FilterPyVersions(false, "3.1")), "");  // exact text only
}

// ParsePyVersion needs all three parts: a pre-release suffix such as "rc1" still gives patch 0,
// while a two-part text, an empty text or null fails.
TEST(PyLib, VersionTextOfTheLibrary) {
  struct TCase {
    const char* text;
    bool ok;
    int major, minor, patch;
  } cases[] = {
      {"3.13.5 (main, Jun 25 2025, 18:55:22) [GCC 14.2.0]", true, 3, 13, 5},
      {"3.14.0rc1 (main)", true, 3, 14, 0},
      {"3.9.18", true, 3, 9, 18},
      {"3.12", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {nullptr, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int major = -1, minor = -1, patch = -1;
    EXPECT_EQ(ParsePyVersion(c.text, major, minor, patch), c.ok) << (c.text ? c.text : "null");
    if (c.ok) {
      // Packing the parts as major * 10000 + minor * 100 + patch compares all three in one check;
      // 3.13.5 gives 31305.
      EXPECT_EQ(major * 10000 + minor * 100 + patch, c.major * 10000 + c.minor * 100 + c.patch);
    }
  }
  // FindPyVersion looks up by minor number within the 3.x list: 14 is in it, while 15 and 2 are
  // not.
  ASSERT_NE(FindPyVersion(14), nullptr);
  EXPECT_STREQ(FindPyVersion(14)->LibFile, "libpython3.14.so.1.0");
  EXPECT_EQ(FindPyVersion(15), nullptr);
  EXPECT_EQ(FindPyVersion(2), nullptr);
}

// Given a pyhome, only that folder is searched, deeply. Without one, the working folder and then
// the environment folder are searched deeply, each only when it is not empty, followed by three
// system folders searched flat.
TEST(PyLib, SearchFoldersFollowPyhomeAndEnvironment) {
  auto paths = [](const std::vector<TPySearchFolder>& AList) {
    std::string s;
    for (const auto& f : AList) s += f.fPath + (f.fDeep ? "+ " : " ");
    return s;
  };
  EXPECT_EQ(paths(PySearchFolders("/opt/py", "/work", "/env")), "/opt/py+ ");
  EXPECT_EQ(paths(PySearchFolders("", "/work", "/env")),
            "/work+ /env+ /usr/local/lib /usr/lib/x86_64-linux-gnu /usr/lib ");
  EXPECT_EQ(paths(PySearchFolders("", "/work", "")),
            "/work+ /usr/local/lib /usr/lib/x86_64-linux-gnu /usr/lib ");
  // No working folder (the service manager's state folder, which scripts can write).
  EXPECT_EQ(paths(PySearchFolders("", "", "")), "/usr/local/lib /usr/lib/x86_64-linux-gnu /usr/lib ");
}

// As the expected list shows, folders keep the order given, newer versions come first within a
// folder, and within one version the file directly in work comes before the one in work/b; the
// missing folder adds nothing, and the name spelled with capitals is not matched.
TEST_F(PyLibSearch, CandidatesOrderedByFolderThenVersionThenFile) {
  Touch("work/libpython3.10.so.1.0");
  Touch("work/sub/deeper/libpython3.11.so.1.0");
  Touch("work/b/libpython3.10.so.1.0");
  Touch("work/LibPython3.9.so.1.0");  // case counts
  Touch("home/libpython3.11.so.1.0");
  Touch("flat/libpython3.8.so.1.0");
  Touch("flat/sub/libpython3.9.so.1.0");  // not searched: no descent
  const auto found = Found({{(fRoot / "work").string(), true},
                            {(fRoot / "missing").string(), true},
                            {(fRoot / "home").string(), true},
                            {(fRoot / "flat").string(), false}},
                           FilterPyVersions(false, ""));
  EXPECT_EQ(found, (std::vector<std::string>{
                       "3.11 work/sub/deeper/libpython3.11.so.1.0",
                       "3.10 work/libpython3.10.so.1.0",
                       "3.10 work/b/libpython3.10.so.1.0",
                       "3.11 home/libpython3.11.so.1.0",
                       "3.8 flat/libpython3.8.so.1.0",
                   }));
}

// The only library present is 3.8, and a filter that keeps just 3.9 leaves no candidate.
TEST_F(PyLibSearch, PyverRestrictsCandidates) {
  Touch("work/libpython3.8.so.1.0");
  EXPECT_TRUE(Found({{(fRoot / "work").string(), true}}, FilterPyVersions(false, "3.9")).empty());
}

TEST_F(PyLibSearch, CheckNeedsLibraryAndStandardLibrary) {
  struct TCase {
    std::vector<std::string> files;
    std::string lib;
    std::string missing;  // empty: passes
  } cases[] = {
      {{}, "a/libpython3.11.so.1.0", "a/libpython3.11.so.1.0"},
      {{"b/libpython3.11.so.1.0"}, "b/libpython3.11.so.1.0", "b/python3.11/os.py"},
      {{"c/libpython3.11.so.1.0", "c/python3.11/os.py"}, "c/libpython3.11.so.1.0", ""},
      {{"d/lib/libpython3.11.so.1.0", "d/python3.11/os.py"}, "d/lib/libpython3.11.so.1.0", ""},
      {{"e/libpython3.11.so.1.0", "e/python3.10/os.py"}, "e/libpython3.11.so.1.0",
       "e/python3.11/os.py"},
  };
  for (const auto& c : cases) {
    // Each case works in its own lettered folder, so files that stay behind from earlier cases do
    // not affect later ones.
    for (const auto& f : c.files) Touch(f);
    const TPyLib lib = TPyLib::Create("3.11", kPyAPIVersion, (fRoot / c.lib).string());
    if (c.missing.empty()) {
      EXPECT_NO_THROW(lib.Check()) << c.lib;
    } else {
      try {
        lib.Check();
        ADD_FAILURE() << c.lib << " passed";
      } catch (const EPyLibCheckError& E) {
        EXPECT_EQ(E.Message(), (fRoot / c.missing).string());
      }
    }
  }
}

// A library another user could have put there, or changed, is refused with the
// reason; the one beside it in a folder of the server's own passes.
TEST_F(PyLibSearch, LibraryThatAnotherUserCouldChangeIsRefused) {
  // The folder field is the path whose mode and owner get changed, and reason is the path expected
  // after the refusal word in the message.
  struct TCase {
    std::string lib;
    std::string folder;  // made open to others: mode, owner (-1: the test's user)
    fs::perms mode;
    int owner;
    std::string reason;  // empty: passes
  } cases[] = {
      {"own/x/libpython3.11.so.1.0", "own/x", fs::perms(0755), -1, ""},
      {"drop/x/libpython3.11.so.1.0", "drop", fs::perms(01777), -1,
       "drop: доступна на запись группе или другим пользователям"},
      {"group/libpython3.11.so.1.0", "group", fs::perms(0775), -1,
       "group: доступна на запись группе или другим пользователям"},
      {"foreign/libpython3.11.so.1.0", "foreign", fs::perms(0755), 65534,
       "foreign: принадлежит другому пользователю (uid 65534)"},
      {"file/libpython3.11.so.1.0", "file/libpython3.11.so.1.0", fs::perms(0666), -1,
       "file/libpython3.11.so.1.0: доступен на запись группе или другим пользователям"},
  };
  // Only root can chown, so cases with a foreign owner are skipped for any other user.
  const bool root = geteuid() == 0;
  for (const auto& c : cases) {
    if (c.owner >= 0 && !root) continue;  // only root can hand a folder to another user
    Touch(c.lib);
    // With os.py beside the library, the standard-library rule passes and only the permission
    // rules decide; both files exist before any mode is changed.
    Touch(fs::path(c.lib).parent_path().string() + "/python3.11/os.py");
    fs::permissions(fRoot / c.folder, c.mode);
    if (c.owner >= 0) {
      ASSERT_EQ(chown((fRoot / c.folder).c_str(), c.owner, c.owner), 0);
    }
    TPyLib lib;
    // The library comes from a search over the whole root rather than from Create, so it carries
    // the fields the search fills in; the link case below sets fSearchRoot by hand.
    for (const auto& found : FindPyCandidates({{fRoot.string(), true}}, FilterPyVersions(false, "3.11")))
      if (found.fLibFile == (fRoot / c.lib).string()) lib = found;
    ASSERT_EQ(lib.fLibFile, (fRoot / c.lib).string()) << "not found";
    if (c.reason.empty()) {
      EXPECT_NO_THROW(lib.Check()) << c.lib;
      continue;
    }
    try {
      lib.Check();
      ADD_FAILURE() << c.lib << " passed";
    } catch (const EPyLibCheckError& E) {
      // The expected message is the library path, the refusal word, then the full path of the
      // folder or file at fault.
      EXPECT_EQ(E.Message(), (fRoot / c.lib).string() + " отклонена: " + (fRoot / c.reason).string());
    }
  }
  // A link is judged by what it points to.
  fs::create_directories(fRoot / "link");
  // The link points into drop, which the earlier case left at mode 01777, so Check must follow the
  // link to refuse it.
  fs::create_symlink(fRoot / "drop/x/libpython3.11.so.1.0", fRoot / "link/libpython3.11.so.1.0");
  TPyLib linked = TPyLib::Create("3.11", kPyAPIVersion, (fRoot / "link/libpython3.11.so.1.0").string());
  linked.fSearchRoot = (fRoot / "link").string();
  EXPECT_THROW(linked.Check(), EPyLibCheckError);
}

// HomeFolder is the folder above the one holding pythonX.Y/os.py: p for a library in p/lib, and
// also q for a library one level deeper, in q/lib/x86_64-linux-gnu.
TEST_F(PyLibSearch, HomeFolderFromLibraryLayout) {
  Touch("p/lib/libpython3.6m.so.1.0");
  Touch("p/lib/python3.6/os.py");
  Touch("q/lib/x86_64-linux-gnu/libpython3.11.so.1.0");
  Touch("q/lib/python3.11/os.py");
  EXPECT_EQ(TPyLib::Create("3.6", 1013, (fRoot / "p/lib/libpython3.6m.so.1.0").string()).HomeFolder(),
            (fRoot / "p").string());
  EXPECT_EQ(TPyLib::Create("3.11", 1013, (fRoot / "q/lib/x86_64-linux-gnu/libpython3.11.so.1.0").string())
                .HomeFolder(),
            (fRoot / "q").string());
}

// The accepted forms are leading spaces, an optional sign, decimal digits, or hex after "$", "0x",
// "x" or "X", with nothing trailing; the range is checked after the sign, so the magnitude
// 2147483648 passes only when negated, as "-$80000000" shows.
TEST(VentarModuleInt, ReadsIntegersLikeTheModule) {
  struct TCase {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"12", true, 12},          {"  -7", true, -7},        {"+5", true, 5},
      {"$1F", true, 31},         {"0x10", true, 16},        {"X10", true, 16},
      {"x1f", true, 31},         {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},                     {"2147483648", false, 0},
      {"1.5", false, 0},         {"", false, 0},            {"None", false, 0},
      {"12 ", false, 0},         {"0x", false, 0},          {"$100000000", false, 0},
      // The 32-bit signed range holds in every notation.
      {"-2147483649", false, 0}, {"$7FFFFFFF", true, INT32_MAX},
      {"$80000000", false, 0},   {"-$80000000", true, INT32_MIN},
      {"-0x80000001", false, 0}, {"$FFFFFFFF", false, 0},   {"-$FFFFFFFF", false, 0},
      {"X80000000", false, 0},   {"-x7fffffff", true, -INT32_MAX},
  };
  for (const auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(ModuleStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// A failed call says which of the two it was: a number too large for 32 bits, however
// many digits it has, or no number at all, also when the wrong character comes late.
TEST(VentarModuleInt, TellsAnOutOfRangeNumberFromAText) {
  // A bad character anywhere outranks overflow: 30 digits alone are out of range, but one trailing
  // "x" makes the whole text not an integer.
  const std::pair<const char*, TModuleInt> cases[] = {
      {"2147483648", TModuleInt::kOutOfRange},
      {"-2147483649", TModuleInt::kOutOfRange},
      {"$FFFFFFFF", TModuleInt::kOutOfRange},
      {"123456789012345678901234567890", TModuleInt::kOutOfRange},
      {"123456789012345678901234567890x", TModuleInt::kNotInteger},
      {"1.5", TModuleInt::kNotInteger},
      {"", TModuleInt::kNotInteger},
      {"None", TModuleInt::kNotInteger},
      {"-0x", TModuleInt::kNotInteger},
      {"-7", TModuleInt::kOk},
  };
  for (const auto& [text, expected] : cases) {
    int32_t v = 0;
    EXPECT_EQ(ModuleReadInt(text, v), expected) << text;
  }
}

// The table must have exactly 26 rows, a few are checked by position through name or doc string,
// and every row needs a handler.
TEST(VentarModuleTable, TwentySixFunctionsInOrder) {
  const auto table = VentarModuleMethodTable();
  ASSERT_EQ(table.size(), 26u);
  EXPECT_EQ(table[0].fMethodName, "add_to_log");
  EXPECT_EQ(table[9].fDocString, "update_alarm(handle, glass_id, tec_code)");
  EXPECT_EQ(table[15].fMethodName, "get_state");
  EXPECT_EQ(table[25].fDocString, "set_exec_state(handle, id_obj, num, on_time, off_time)");
  for (const auto& row : table) EXPECT_NE(row.fHandler, nullptr) << row.fMethodName;
}

// Own-lock interpreters only where they stay flat in memory; the call that makes them
// is bound only there.
TEST(PyLib, OwnLockInterpretersFrom314Only) {
  // OwnLock must be set for minor 14 and above and for no earlier minor.
  for (const auto& v : PySupportedVersions()) EXPECT_EQ(v.OwnLock, v.Minor >= 14) << v.RegVersion;
}

// Python's refusal of a single-phase module in an own-lock interpreter becomes a text
// that names the module and the way out; every other error keeps its own text, and
// the shared-lock maker changes nothing.
TEST(PyInterpreterMaker, RefusedModuleGetsTheOperatorsText) {
  // Only the two arena allocator hooks are set, as do-nothing lambdas, which is all the own-lock
  // maker's creation touches here.
  TPyApi api;
  // No Python here: the own-lock maker's arena cache is put in front of nothing.
  api.PyObject_GetArenaAllocator = [](TPyArenaAllocator*) {};
  api.PyObject_SetArenaAllocator = [](TPyArenaAllocator*) {};
  const auto own = NewOwnLockMaker(api);
  const auto shared = NewSharedLockMaker(api, false);
  const std::string refusal = "module _curses does not support loading in subinterpreters";
  struct TCase {
    std::string Type, Text, Expected;
  };
  // Only an ImportError carrying the refusal text is rewritten; the same text under ValueError, or
  // another ImportError, keeps its own text.
  const TCase cases[] = {
      {"ImportError", refusal,
       "модуль _curses не поддерживает параллельные интерпретаторы: сценарии с ним сервер "
       "выполняет без ключа -pyparallel"},
      {"ImportError", "No module named 'x'", "No module named 'x'"},
      {"ValueError", refusal, refusal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(own->ErrorText(c.Type, c.Text), c.Expected) << c.Type << ": " << c.Text;
    EXPECT_EQ(shared->ErrorText(c.Type, c.Text), c.Text);
  }
  EXPECT_FALSE(own->SharesLock());
  EXPECT_TRUE(shared->SharesLock());
}


// Without a loadable library nothing is loaded, and the stop ends the process with 0.
TEST(PyDMNoLibrary, EmptyVersionListOrEmptyFolderLoadsNothing) {
  // Static, so the lambda passed to SetOutput can reach it without capturing anything.
  static std::vector<std::string> lines;
  const fs::path logs = fs::temp_directory_path() / ("ss-pylog-" + std::to_string(getpid()));
  fs::create_directories(logs);
  TLog::Create("ss", Now());
  TLog::Init(logs.string() + "/");
  TLogger::SetOutput([](const std::string&, const std::string& AText, TLoggerChannel) {
    lines.push_back(AText);
  });
  // A pyver outside the list leaves the supported versions empty, so Load fails before any search.
  const char* pyver[] = {"ss", "-pyver:3.15"};
  SetCommandLine(2, pyver);
  TPyDM::ReadSwitches();
  EXPECT_TRUE(TPyDM::SupportedVersions().empty());
  EXPECT_FALSE(TPyDM::Load());
  // Second pass: an existing empty folder given as pyhome is the only folder searched, so no
  // library is found.
  const fs::path empty = fs::temp_directory_path() / ("ss-pyhome-" + std::to_string(getpid()));
  fs::create_directories(empty);
  const std::string home = "-pyhome:" + empty.string();
  const char* pyhome[] = {"ss", home.c_str()};
  SetCommandLine(2, pyhome);
  TPyDM::ReadSwitches();
  EXPECT_EQ(TPyDM::PyHomeSwitch(), empty.string());
  EXPECT_FALSE(TPyDM::Load());
  EXPECT_EQ(TPyDM::Instance(), nullptr);
  // EXPECT_EXIT runs Initialization in a child process and expects exit code 69; it is skipped
  // when standard input is a terminal.
  if (!isatty(0)) {
    EXPECT_EXIT(TPyDM::Initialization(), ::testing::ExitedWithCode(69), "");
  }
  // Output is detached before the folders are removed and the collected lines are checked.
  TLogger::SetOutput({});
  fs::remove_all(empty);
  fs::remove_all(logs);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // The captured lines must hold the unsupported-version message with the list of supported
  // versions, the empty-list message and its advice, and the search message naming the empty
  // pyhome folder after a CRLF and indent.
  EXPECT_NE(all.find("Версия Python \"3.15\" не поддерживается; поддерживаются: 3.14, 3.13, 3.12, "
                     "3.11, 3.10, 3.9, 3.8, 3.7, 3.6, 3.5, 3.4, 3.3"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Список поддерживаемых версий Python пуст"), std::string::npos) << all;
  EXPECT_NE(all.find("Проверьте ключи запуска или запустите с ключом \"-pyany\""), std::string::npos);
  EXPECT_NE(all.find("Поиск библиотек Python (3.14, 3.13, 3.12, 3.11, 3.10, 3.9, 3.8, 3.7, 3.6, 3.5, "
                     "3.4, 3.3)...\r\n  " +
                     empty.string()),
            std::string::npos)
      << all;
}

}  // namespace
}  // namespace ostrel
