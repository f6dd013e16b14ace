#include "foundation/command_line.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

class CommandLine : public ::testing::Test {
 protected:
  void Set(std::vector<const char*> args) {
    args.insert(args.begin(), "/opt/ss/ss");
    SetCommandLine(static_cast<int>(args.size()), args.data());
  }
};

TEST_F(CommandLine, ParamsAndProgram) {
  Set({"version", "-coff"});
  EXPECT_EQ(ParamCount(), 2);
  EXPECT_EQ(ParamStr(0), "/opt/ss/ss");
  EXPECT_EQ(ParamStr(1), "version");
  EXPECT_EQ(ParamStr(2), "-coff");
  EXPECT_EQ(ParamStr(3), "");
  EXPECT_EQ(ParamStr(-1), "");
  EXPECT_EQ(Params(), (std::vector<std::string>{"version", "-coff"}));
}

TEST_F(CommandLine, PresenceSwitch) {
  Set({"coff", "/CIN", "-SILENT", "-pyany2"});
  EXPECT_FALSE(FindSwitch("coff"));  // no lead char
  EXPECT_TRUE(FindSwitch("cin"));
  EXPECT_TRUE(FindSwitch("silent"));
  EXPECT_TRUE(FindSwitch("SILENT", true));
  EXPECT_FALSE(FindSwitch("Silent", true));
  EXPECT_FALSE(FindSwitch("pyany"));  // the whole rest must equal the name
}

TEST_F(CommandLine, SwitchWithValue) {
  Set({"-CONFIG:/etc/ss", "/loglevel2", "-pyhome", "-telemetry::5"});
  EXPECT_EQ(FindSwitchValue("config"), "/etc/ss");
  EXPECT_EQ(FindSwitchValue("loglevel"), "2");
  EXPECT_EQ(FindSwitchValue("pyhome"), "");
  EXPECT_EQ(FindSwitchValue("telemetry"), ":5");  // only one ":" is dropped
  EXPECT_EQ(FindSwitchValue("pyver"), std::nullopt);
  Set({"-configD", "-config:x"});
  EXPECT_EQ(FindSwitchValue("config"), "D");  // the first match wins
}

}  // namespace
}  // namespace ostrel
