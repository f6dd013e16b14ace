// What a script sees of the interpreter's start-up under each locale a server meets:
// the encodings must be those the global-flag start-up of 3.3-3.13 gives, whichever way
// the version is started, and every other start-up setting must equal that start-up's.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process_test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using TValues = std::map<std::string, std::string>;

const std::string kText = "'Тревога: зона 15'";

struct TLocaleCase {
  const char* Name;
  std::optional<std::string> Lang;  // none: no LANG at all, as a bare service gets
  bool Utf8;
  const char* StdioErrors;  // of standard output and error
};

// Measured with the global-flag start-up (3.8 to 3.13): C locale coercion and the UTF-8
// mode stay off, so the C locale means ASCII. Older versions differ on their own (3.7
// turns the UTF-8 mode on in the C locale; up to 3.6 C.UTF-8 gets strict streams): they
// are shown, not checked.
const TLocaleCase kLocales[] = {
    {"C.UTF-8", "C.UTF-8", true, "surrogateescape"},
    {"ru_RU.UTF-8", "ru_RU.UTF-8", true, "strict"},
    {"C", "C", false, "surrogateescape"},
    {"no LANG", std::nullopt, false, "surrogateescape"},
};

// Settings the server's start-up of 3.14 cannot give as the global flags do: the
// PYTHON* variables that only an unset (-1) value lets Python read (PyInitConfig takes
// no -1), none of which a service's environment sets.
const std::vector<std::string> kKeptDifferences = {};

TValues Parse(const std::string& AText) {
  TValues values;
  for (const auto& line : test::Lines(AText)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

bool LocaleExists(const std::string& AName) {
  locale_t l = newlocale(LC_CTYPE_MASK, AName.c_str(), nullptr);
  if (l) freelocale(l);
  return l != nullptr;
}

class StartupSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fProbe = test::BuiltProgram("tests/script/py_startup_probe");
    ASSERT_FALSE(fProbe.empty()) << "SS_BINARY_DIR is not set";
    fDir = test::MakeTempDir("ss-startup-");
    ASSERT_FALSE(fDir.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fDir, ec);
  }

  // Runs the probe under ALocale; the values it wrote, or none when it did not run.
  std::optional<TValues> Probe(const TLocaleCase& ALocale, std::vector<std::string> AArgs,
                               int* AExit = nullptr) {
    const fs::path out = fDir / ("probe" + std::to_string(++fRuns));
    test::TChildSpec child;
    child.Exe = fProbe;
    child.Args = std::move(AArgs);
    child.Args.insert(child.Args.begin() + 1, out.string());
    child.Output = out.string() + ".out";
    child.Env = {{"LANG", ALocale.Lang}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt},
                 {"LANGUAGE", std::nullopt}, {"PYTHONUTF8", std::nullopt},
                 {"PYTHONIOENCODING", std::nullopt}, {"PYTHONCOERCECLOCALE", std::nullopt},
                 {"TMPDIR", fDir.string()}};
    pid_t pid = test::StartChild(child);
    const int rc = test::WaitChild(pid);
    if (AExit) *AExit = rc;
    if (rc != 0) {
      ADD_FAILURE() << fProbe << " " << child.Args[0] << " under " << ALocale.Name
                    << " ended with " << rc << ":\n" << test::ReadAll(child.Output);
      return std::nullopt;
    }
    return Parse(test::ReadAll(out));
  }

  std::vector<std::string> ServerArgs(bool AParallel) {
    std::vector<std::string> args{"ss"};
    for (const auto& s : test::TestPythonSwitches()) args.push_back(s);
    if (AParallel) args.push_back("-pyparallel");
    return args;
  }

  fs::path fProbe, fDir;
  int fRuns = 0;
};

TEST_F(StartupSettingsTest, ScriptsGetTheLocalesEncodings) {
  for (const auto& loc : kLocales) {
    if (loc.Lang && !LocaleExists(*loc.Lang)) {
      std::printf("[ SKIPPED  ] %s: the locale is not generated on this machine\n", loc.Name);
      continue;
    }
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(std::string(loc.Name) + (parallel ? ", -pyparallel" : ""));
      const auto v = Probe(loc, ServerArgs(parallel));
      if (!v) continue;
      const TValues& got = *v;
      std::printf("%-12s %-12s %s: preferred %s, filesystem %s, stdout %s\n", loc.Name,
                  parallel ? "parallel" : "shared", got.at("lib").c_str(),
                  got.at("preferred").c_str(), got.at("filesystem").c_str(),
                  got.at("stdout").c_str());
      if (std::stoi(got.at("version").substr(3)) < 8) continue;  // '3.7' -> 7
      const std::string errors = std::string("'") + loc.StdioErrors + "'";
      const std::string encoding = loc.Utf8 ? "utf-8" : "ascii";
      EXPECT_EQ(got.at("preferred"), loc.Utf8 ? "'UTF-8'" : "'ANSI_X3.4-1968'");
      EXPECT_EQ(got.at("filesystem"), "'" + encoding + "'");
      EXPECT_EQ(got.at("stdout"), "('" + encoding + "', " + errors + ")");
      EXPECT_EQ(got.at("stderr"), "('" + encoding + "', 'backslashreplace')");
      if (loc.Utf8) {
        EXPECT_EQ(got.at("text"), kText);
        EXPECT_EQ(got.at("print"), "'ok'");
      } else {
        EXPECT_EQ(got.at("text"), "error UnicodeEncodeError");
      }
      EXPECT_EQ(got.at("filesystem_errors"), "'surrogateescape'");
      EXPECT_EQ(got.at("utf8_mode"), "0");
    }
  }
}

// The other start-up settings, compared with the global-flag start-up of the same
// library: the same on 3.3-3.13 by construction, the real comparison on 3.14.
TEST_F(StartupSettingsTest, SettingsEqualTheGlobalFlagStartUp) {
  for (const auto& loc : {kLocales[0], kLocales[3]}) {
    SCOPED_TRACE(loc.Name);
    const auto server = Probe(loc, ServerArgs(false));
    ASSERT_TRUE(server);
    int rc = 0;
    const auto flags = [&]() -> std::optional<TValues> {
      const fs::path out = fDir / "flags";
      test::TChildSpec child;
      child.Exe = fProbe;
      child.Args = {"flags", out.string(), server->at("lib")};
      child.Output = out.string() + ".out";
      child.Env = {{"LANG", loc.Lang}, {"LC_ALL", std::nullopt}, {"TMPDIR", fDir.string()}};
      pid_t pid = test::StartChild(child);
      rc = test::WaitChild(pid);
      if (rc != 0) return std::nullopt;
      return Parse(test::ReadAll(out));
    }();
    if (rc == 5) GTEST_SKIP() << server->at("lib") << " has no global-flag start-up";
    ASSERT_TRUE(flags) << "the global-flag start-up ended with " << rc;
    for (const auto& [name, value] : *flags) {
      if (name == "lib") continue;
      bool kept = false;
      for (const auto& k : kKeptDifferences) kept = kept || name == k;
      if (kept) continue;
      ASSERT_TRUE(server->count(name)) << name;
      EXPECT_EQ(server->at(name), value) << name;
    }
  }
}

}  // namespace
}  // namespace ostrel
