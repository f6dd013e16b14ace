/*
 * Installs a fake process command line through a fixture and checks the lookups that read it:
 * positional parameters, presence switches, switches with values, and bounded number switches.
 * SetCommandLine replaces shared state, so each test calls Set before querying, and a later Set in
 * the same test replaces the whole line.
 */
#include "foundation/command_line.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

class CommandLine : public ::testing::Test {
 protected:
  // The vector is taken by value so the program path can be put at index 0 without touching the
  // caller's list; argc counts that path, so Set({"version", "-coff"}) passes 3.
  void Set(std::vector<const char*> args) {
    args.insert(args.begin(), "/opt/ss/ss");
    SetCommandLine(static_cast<int>(args.size()), args.data());
  }
};

TEST_F(CommandLine, ParamsAndProgram) {
  Set({"version", "-coff"});
  // ParamCount leaves out the program path, while ParamStr(0) returns it; an index past the end,
  // or a negative one, gives an empty string instead of failing.
  EXPECT_EQ(ParamCount(), 2);
  EXPECT_EQ(ParamStr(0), "/opt/ss/ss");
  EXPECT_EQ(ParamStr(1), "version");
  EXPECT_EQ(ParamStr(2), "-coff");
  EXPECT_EQ(ParamStr(3), "");
  EXPECT_EQ(ParamStr(-1), "");
  EXPECT_EQ(Params(), (std::vector<std::string>{"version", "-coff"}));
}

TEST_F(CommandLine, PresenceSwitch) {
  // A switch needs a leading '-' or '/'. Names match without regard to case unless the second
  // argument asks for exact case, so "SILENT" matches and "Silent" does not.
  Set({"coff", "/CIN", "-SILENT", "-pyany2"});
  EXPECT_FALSE(FindSwitch("coff"));  // no lead char
  EXPECT_TRUE(FindSwitch("cin"));
  EXPECT_TRUE(FindSwitch("silent"));
  EXPECT_TRUE(FindSwitch("SILENT", true));
  EXPECT_FALSE(FindSwitch("Silent", true));
  EXPECT_FALSE(FindSwitch("pyany"));  // the whole rest must equal the name
}

TEST_F(CommandLine, SwitchWithValue) {
  // The value may follow the name directly or after one colon. A switch that is present with
  // nothing after it gives an empty string, and an absent one gives nullopt, so a caller can tell
  // the two apart.
  Set({"-CONFIG:/etc/ss", "/loglevel2", "-pyhome", "-telemetry::5"});
  EXPECT_EQ(FindSwitchValue("config"), "/etc/ss");
  EXPECT_EQ(FindSwitchValue("loglevel"), "2");
  EXPECT_EQ(FindSwitchValue("pyhome"), "");
  EXPECT_EQ(FindSwitchValue("telemetry"), ":5");  // only one ":" is dropped
  EXPECT_EQ(FindSwitchValue("pyver"), std::nullopt);
  // "-configD" matches because the name is a prefix of it, and being first it wins over
  // "-config:x".
  Set({"-configD", "-config:x"});
  EXPECT_EQ(FindSwitchValue("config"), "D");  // the first match wins
}

// A number switch keeps its default when absent; a value it cannot use keeps the
// default too, and only then is there a warning naming key, value, range and default.
TEST_F(CommandLine, NumberSwitchWarnsOfAValueItCannotUse) {
  // Each case runs behind an unrelated "-other:1", so the lookup has to skip a switch that does
  // not match.
  struct Case {
    const char* param;  // nullptr: the switch is absent
    int64_t value;
    const char* warning;  // nullptr: none
  } cases[] = {
      {nullptr, 7, nullptr},
      {"-runlimit:250", 250, nullptr},
      {"/RUNLIMIT250", 250, nullptr},
      {"-runlimit:+12", 12, nullptr},
      {"-runlimit:0", 0, nullptr},
      {"-runlimit:10000", 10000, nullptr},
      {"-runlimit:abc", 7, "Неверное значение ключа -runlimit: abc (допустимо 0..10000), принято 7 (тест)"},
      {"-runlimit:-1", 7, "Неверное значение ключа -runlimit: -1 (допустимо 0..10000), принято 7 (тест)"},
      {"-runlimit:10001", 7, "Неверное значение ключа -runlimit: 10001 (допустимо 0..10000), принято 7 (тест)"},
      {"-runlimit:5ms", 7, "Неверное значение ключа -runlimit: 5ms (допустимо 0..10000), принято 7 (тест)"},
      {"-runlimit:1e3", 7, "Неверное значение ключа -runlimit: 1e3 (допустимо 0..10000), принято 7 (тест)"},
      {"-runlimit:+", 7, "Неверное значение ключа -runlimit: + (допустимо 0..10000), принято 7 (тест)"},
      {"-runlimit", 7, "Неверное значение ключа -runlimit: пусто (допустимо 0..10000), принято 7 (тест)"},
      {"-runlimit:99999999999999999999", 7,
       "Неверное значение ключа -runlimit: 99999999999999999999 (допустимо 0..10000), принято 7 (тест)"},
  };
  for (const Case& c : cases) {
    c.param ? Set({"-other:1", c.param}) : Set({"-other:1"});
    // The arguments are the name, the inclusive minimum and maximum, the default, and the
    // default's text for the warning. A leading '+' is accepted ("+12" gives 12). Units,
    // exponents, a bare sign, a 20-digit overflow and a switch with no value all fall back to 7
    // and produce the warning; an empty value is shown as its own word in that text.
    const TSwitchNumber key = SwitchNumber("runlimit", 0, 10000, 7, "7 (тест)");
    const char* shown = c.param ? c.param : "(absent)";
    EXPECT_EQ(key.fValue, c.value) << shown;
    EXPECT_EQ(key.fWarning, c.warning ? c.warning : "") << shown;
  }
  // With no fifth argument, the warning shows the default as its plain number, here 3.
  Set({"-runlimit:x"});
  EXPECT_EQ(SwitchNumber("runlimit", 0, 5, 3).fWarning,
            "Неверное значение ключа -runlimit: x (допустимо 0..5), принято 3");
}

}  // namespace
}  // namespace ostrel
