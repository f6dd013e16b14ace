// scripts/try-script as its users meet it: bad input gives one line and exit code 2 and
// starts nothing; a run gives 0 or 1 by how the script ended; nothing is left running
// or on disk afterwards. It uses the ss and kernel-sim of this build (SS_BINARY_DIR).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process_test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// The script under test is the source tree's own, not a copy.
const std::string kTryScript = std::string(SS_SOURCE_DIR) + "/scripts/try-script";

// Each test gets its own folder with small scripts and a tmp folder. Every run's TMPDIR points
// into that tmp folder, so ExpectNothingLeft can check it.
class TryScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = test::MakeTempDir("try_script_");
    ASSERT_FALSE(fDir.empty());
    fs::create_directories(fDir / "tmp");
    // ok.py reads 2001 and sends that state as the command's last argument, so "--state get_state
    // 2001 7" shows up as intParam1 7.
    Write("ok.py",
          "import VentarModule as vm\n"
          "def SCRIPT(h):\n"
          "    vm.send_command(h, '3001', 12, vm.get_state(h, '2001'))\n");
    Write("raises.py", "def SCRIPT(h):\n    raise ValueError('boom')\n");
    // The missing colon after the signature makes loading fail, which is what the "on
    // LoadPyScript" case expects.
    Write("syntax.py", "def SCRIPT(h)\n    pass\n");
    // Windows-1251 bytes: "Камера" after a coding line, and the same without one.
    const std::string camera = "\xca\xe0\xec\xe5\xf0\xe0";
    // cp1251.py declares its encoding and takes the event's values through *event. nocoding.py has
    // the same bytes without a coding line and is rejected as not UTF-8.
    Write("cp1251.py", "# -*- coding: cp1251 -*-\nimport VentarModule as vm\n"
                       "def SCRIPT(h, *event):\n    vm.show_camera_by_name(h, '" + camera + "')\n");
    Write("nocoding.py", "def SCRIPT(h):\n    print('" + camera + "')\n");
    // twice.py reads 2001 twice and sends first * 10 + second: answers "1,3" give 13, and
    // "2@1500", whose one answer is repeated, gives 22.
    Write("twice.py",
          "import VentarModule as vm\n"
          "def SCRIPT(h):\n"
          "    first = vm.get_state(h, '2001')\n"
          "    vm.send_command(h, '3001', 12, first * 10 + vm.get_state(h, '2001'))\n");
    // Passing None checks that the text "None" is sent and warned about.
    Write("none.py", "import VentarModule as vm\ndef SCRIPT(h):\n    vm.show_cameras(h, None)\n");
    // The lowercase v means the function is not an entry function; only the script's top-level
    // text runs.
    Write("misspelt.py", "import VentarModule as vm\ndef SCRIPT_v3(h, *v):\n    vm.show_cameras(h, '1')\n");
    // In an XDEV run both alarm calls only warn. The float 12.0 as pcCode raises SystemError,
    // which the script catches so that the run still ends normally.
    Write("writes.py",
          "import VentarModule as vm\n"
          "def SCRIPT(h):\n"
          "    vm.update_alarm(h, 1, 131, 'text')\n"
          "    vm.remove_alarm(h, 9)\n"
          "    try:\n"
          "        vm.send_command(h, '3001', 12.0, 1)\n"
          "    except SystemError:\n"
          "        pass\n");
    // A folder with a .py name is there to produce the "not a file" error.
    fs::create_directories(fDir / "folder.py");
  }
  void TearDown() override { fs::remove_all(fDir); }

  void Write(const std::string& AName, const std::string& AText) {
    // Binary mode keeps the bytes exactly as given, which the cp1251 and UTF-8 cases depend on.
    std::ofstream(fDir / AName, std::ios::binary) << AText;
  }
  // Runs try-script in the test's folder; its output lands in fOutput.
  int Run(const std::vector<std::string>& AArgs) {
    test::TChildSpec child;
    child.Exe = kTryScript;
    child.Args = AArgs;
    child.WorkDir = fDir;
    child.Output = fDir / "out";
    child.Env = {{"TMPDIR", (fDir / "tmp").string()}};
    pid_t pid = test::StartChild(child);
    // Up to 120 s per run; on time-out (-1) the child is killed before its output is read.
    const int code = test::WaitChild(pid, std::chrono::seconds(120));
    if (code == -1) test::KillChild(pid);
    fOutput = test::ReadAll(fDir / "out");
    return code;
  }
  // Nothing of a run is left: the temporary folder is empty and no process runs with
  // a path of the test's folder on its command line.
  void ExpectNothingLeft() {
    // Looks for processes through every /proc entry's cmdline, so any process still naming the tmp
    // folder counts as left running.
    EXPECT_TRUE(fs::is_empty(fDir / "tmp")) << "left behind in " << (fDir / "tmp");
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = test::ReadAll(entry.path() / "cmdline");
      EXPECT_EQ(cmdline.find((fDir / "tmp").string()), std::string::npos)
          << "still running: " << entry.path();
    }
  }

  fs::path fDir;
  std::string fOutput;
};

// A bad invocation, and the text its single error line must contain.
struct TBadUsage {
  std::vector<std::string> fArgs;
  std::string fSays;
  bool fUsage;  // the usage text follows the line
};

// Every case must exit with 2, and its first output line must start with "try-script: " and
// contain fSays. Only the fUsage cases may go on with the usage text; all others print exactly one
// line.
TEST_F(TryScriptTest, BadInputSaysWhatIsWrongAndStartsNothing) {
  const std::vector<TBadUsage> cases = {
      {{}, "try-script: no script file given", true},
      {{"missing.py"}, "try-script: no such file: missing.py", false},
      {{"folder.py"}, "try-script: not a file: folder.py", false},
      {{"ok.py", "--event", "xdev3"}, "unknown event kind 'xdev3'", false},
      {{"ok.py", "--event"}, "--event needs a kind", false},
      {{"ok.py", "CustNum"}, "'CustNum' is not NAME=VALUE", false},
      {{"ok.py", "=5"}, "'=5' is not NAME=VALUE", false},
      {{"ok.py", "Colour=5"}, "'Colour' is not a value of the xdev2 event", false},
      {{"ok.py", "--event", "contactid", "CustNum=5"}, "'CustNum' is not a value of the contactid event", false},
      {{"ok.py", "CustNum=ten"}, "CustNum: 'ten' is not a 32-bit integer", false},
      {{"ok.py", "CustNum=2147483648"}, "is not a 32-bit integer", false},
      {{"ok.py", "CustNum=1", "CustNum=2"}, "'CustNum' is given twice", false},
      {{"ok.py", "--state", "get_state", "2001"}, "--state needs three words", false},
      {{"ok.py", "--state", "get_colour", "2001", "3"}, "unknown read 'get_colour'", false},
      {{"ok.py", "--state", "get_state", "2001", "three"}, "the answer 'three' is not", false},
      {{"ok.py", "--colour"}, "try-script: unknown option --colour", true},
      {{"nocoding.py"}, "is not UTF-8 text", false},
      {{"ok.py", "--state", "get_state", "2001", "1,x"}, "the answer 'x' is not a 32-bit integer nor withhold", false},
      {{"ok.py", "--state", "get_state", "2001", "3@soon"}, "the delay in '3@soon' is not", false},
      {{"ok.py", "--python", "three"}, "--python: 'three' is not a version X.Y", false},
      {{"ok.py", "--python"}, "--python needs a version", false},
      {{"ok.py", "--python-home", "no-such-folder"}, "--python-home: no such folder", false},
  };
  for (const TBadUsage& c : cases) {
    std::string args;
    for (const auto& a : c.fArgs) args += " " + a;
    SCOPED_TRACE("try-script" + args);
    // The exit code is checked before the output, and a failure still lets the remaining checks
    // run.
    EXPECT_EQ(Run(c.fArgs), 2);
    const std::vector<std::string> lines = test::Lines(fOutput);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("try-script: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.fSays), std::string::npos) << lines[0];
    if (c.fUsage)
      EXPECT_NE(fOutput.find("\nusage: scripts/try-script FILE"), std::string::npos) << fOutput;
    else
      EXPECT_EQ(lines.size(), 1u) << fOutput;
    ExpectNothingLeft();
  }
}

// --help is not an error: exit code 0, and the output begins with the usage line itself.
TEST_F(TryScriptTest, HelpIsTheUsageText) {
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_EQ(fOutput.rfind("usage: scripts/try-script FILE", 0), 0u) << fOutput;
}

// A run's arguments, its expected exit code, and texts that must each appear somewhere in its
// output.
struct TRunCase {
  std::vector<std::string> fArgs;
  int fExit;
  std::vector<std::string> fShows;
};

TEST_F(TryScriptTest, ARunEndsWithItsOutcomeAndLeavesNothing) {
  // "-" and "withhold" both hold the answer back, so the read times out and sends -1. --quick
  // shortens the waits so this takes seconds, not minutes.
  const std::vector<TRunCase> cases = {
      {{"ok.py", "CustNum=1001", "--state", "get_state", "2001", "7"},
       0,
       {"SendCommand (1604) <command>12</command><custnum>3001</custnum><intParam1>7</intParam1>",
        "answered CUSTSTATE 2001=7", "ScriptDone id=1 status=1", "the run ended normally"}},
      {{"ok.py", "--state", "get_state", "2001", "-", "--quick"},
       0,
       {"answered CUSTSTATE 2001 withheld", "WaitTimeout", "<intParam1>-1</intParam1>",
        "--quick: a read waits at most 2 s for its answer, a run is interrupted after 30 s",
        "the run ended normally"}},
      {{"ok.py", "--state", "get_state", "2001", "withhold", "--quick"},
       0,
       {"answered CUSTSTATE 2001 withheld", "<intParam1>-1</intParam1>"}},
      // Answers in turn, the last repeated, and one that comes late.
      {{"twice.py", "--state", "get_state", "2001", "1,3"},
       0,
       {"answered CUSTSTATE 2001=1 (REQ#1)", "answered CUSTSTATE 2001=3 (REQ#2)",
        "<intParam1>13</intParam1>",
        "as in the field: a read waits at most 120 s for its answer, a run has no time limit"}},
      {{"twice.py", "--state", "get_state", "2001", "2@1500"},
       0,
       {"answered CUSTSTATE 2001=2 (REQ#1) after 1500 ms", "<intParam1>22</intParam1>"}},
      {{"misspelt.py"},
       0,
       {"warning: no entry function (SCRIPT, SCRIPT_V2, SCRIPT_V3) was found: only the script's text ran",
        "warning: 'SCRIPT_v3' is not an entry function",
        "the run ended normally, but no entry function was called"}},
      {{"none.py"}, 0, {"<CUSTNUM>None</CUSTNUM>", "warning: the text None was sent"}},
      {{"writes.py", "--event", "xdev"},
       0,
       {"warning: update_alarm does nothing in an XDEV run", "warning: remove_alarm does nothing in an XDEV run",
        "warning: VentarModule.send_command: argument 3 (pcCode) is not an integer: 12.0"}},
      {{"raises.py", "--event", "xdev"},
       1,
       {"EPyValueError on ExecutePyScript: boom", "ValueError: boom", "the script failed",
        "no script-done"}},
      {{"syntax.py"}, 1, {"on LoadPyScript", "ScriptDone id=1 status=0", "the script failed"}},
      {{"cp1251.py", "--event", "contactid", "Msg=12 34 18 11 31 01 01 5C"},
       0,
       {"ShowCamera (1569) <Name>Камера</Name>", "the run ended normally"}},
  };
  // Every case runs in the same folder, and after each one nothing may be left, not only after the
  // last.
  for (const TRunCase& c : cases) {
    std::string args;
    for (const auto& a : c.fArgs) args += " " + a;
    SCOPED_TRACE("try-script" + args);
    EXPECT_EQ(Run(c.fArgs), c.fExit) << fOutput;
    for (const std::string& text : c.fShows)
      EXPECT_NE(fOutput.find(text), std::string::npos) << "missing: " << text << "\n" << fOutput;
    ExpectNothingLeft();
  }
}

// The first run finds the version the server loads by itself from its "  Python X.Y, path" line.
// That version is then asked for explicitly, and it must be the one loaded.
TEST_F(TryScriptTest, NamesThePythonItLoadsAndLoadsTheVersionAsked) {
  EXPECT_EQ(Run({"ok.py", "--state", "get_state", "2001", "1"}), 0) << fOutput;
  std::smatch m;
  const std::regex named(R"(\n  Python (3\.\d+), (/\S*libpython3\.\d+\S*)\n)");
  ASSERT_TRUE(std::regex_search(fOutput, m, named)) << fOutput;
  const std::string version = m[1];
  EXPECT_EQ(Run({"ok.py", "--state", "get_state", "2001", "1", "--python", version}), 0) << fOutput;
  EXPECT_NE(fOutput.find("\n  Python " + version + ", "), std::string::npos) << fOutput;
  // A version the machine lacks: the server cannot start, and says why.
  EXPECT_EQ(Run({"ok.py", "--python", "3.3"}), 3) << fOutput;
  EXPECT_NE(fOutput.find("try-script: the server found no Python 3.3"), std::string::npos) << fOutput;
  ExpectNothingLeft();
  // Another version from its own folder, when this machine has pyenv's.
  const char* home = std::getenv("HOME");
  // Looks only under HOME/.pyenv (or /root/.pyenv), not under PYENV_ROOT, unlike PyenvLib.
  const fs::path versions = fs::path(home ? home : "/root") / ".pyenv" / "versions";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("3.9.", 0) != 0 || !fs::exists(entry.path() / "lib" / "libpython3.9.so.1.0")) continue;
    EXPECT_EQ(Run({"ok.py", "--state", "get_state", "2001", "1", "--python", "3.9", "--python-home",
                   (entry.path() / "lib").string()}),
              0)
        << fOutput;
    EXPECT_NE(fOutput.find("\n  Python 3.9, " + (entry.path() / "lib").string()), std::string::npos)
        << fOutput;
    // One pyenv 3.9 is enough; without one the test ends here with the checks above only.
    return;
  }
}

}  // namespace
}  // namespace ostrel
