// The real server in service mode with the test as its service manager: what the
// manager hears while scripts run, and a stop while the monitor runs.
#include <signal.h>
#include <sys/socket.h>

#include <string>

#include "tests/e2e/ss_fixture.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

class ManagedServiceE2e : public SsE2eTest {
 protected:
  void SetUp() override {
    SsE2eTest::SetUp();
    ASSERT_TRUE(fNotify.Bind((fDir / "notify").string()));
    // Service mode under a unit that names its folders, watchdog every 200 ms.
    fLeadArgs = {"sc@RUN"};
    fExtraEnv = {{"STATE_DIRECTORY", fWork.string()},
                 {"NOTIFY_SOCKET", (fDir / "notify").string()},
                 {"WATCHDOG_USEC", "400000"}};
  }
  // Reads state messages until one equals AWanted; false when none did in time.
  bool ReceiveUntil(const std::string& AWanted) {
    for (std::string m = fNotify.Receive(); !m.empty(); m = fNotify.Receive())
      if (m == AWanted) return true;
    return false;
  }
  test::TNotifySocket fNotify;
};

// os.environ writes the process environment (putenv) while the monitor and the
// service host notify: the states still reach the socket the manager gave at start.
TEST_F(ManagedServiceE2e, ScriptThatChangesNotifySocketDoesNotMoveTheStates) {
  StartServer();
  ASSERT_TRUE(ReceiveUntil("READY=1"));
  ASSERT_TRUE(fSim->SendXdev("import os, time\n"
                             "import VentarModule as vm\n"
                             "def SCRIPT(h):\n"
                             "    end = time.time() + 1.5\n"
                             "    i = 0\n"
                             "    while time.time() < end:\n"
                             "        os.environ['NOTIFY_SOCKET'] = '@ss_elsewhere_%d' % (i % 7)\n"
                             "        i += 1\n"
                             "    vm.send_command(h, 'moved', 0)\n",
                             {}));
  ASSERT_TRUE(WaitCommand("moved"));
  while (!fNotify.Receive(MSG_DONTWAIT).empty()) {
  }
  for (int ping = 0; ping < 3; ++ping) ASSERT_TRUE(ReceiveUntil("WATCHDOG=1")) << ping;
  kill(fPid, SIGTERM);
  EXPECT_TRUE(ReceiveUntil("STOPPING=1"));
  EXPECT_EQ(WaitExit(), 0);
}

// The monitor reads the configuration that the orderly exit frees: a stop while it
// runs ends cleanly, and a sanitizer build finds no late read.
TEST_F(ManagedServiceE2e, StopWhileTheMonitorRuns) {
  for (int round = 0; round < 3; ++round) {
    LaunchServer();
    ASSERT_TRUE(ReceiveUntil("READY=1")) << round;
    ASSERT_TRUE(ReceiveUntil("WATCHDOG=1")) << round;
    kill(fPid, SIGTERM);
    EXPECT_TRUE(ReceiveUntil("STOPPING=1")) << round;
    EXPECT_EQ(WaitExit(), 0) << round;
    const std::string output = test::ReadAll(fDir / "out");
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << round << output;
  }
}

}  // namespace
}  // namespace ostrel
