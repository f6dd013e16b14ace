// The service manager's environment as read at start: folders, watchdog and the
// notification address, which later changes of the environment do not move.
#include "platform/manager_environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/process_test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

// Sets the manager's variables for one test and clears them after it.
class ManagerEnvironment : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"STATE_DIRECTORY", "LOGS_DIRECTORY", "RUNTIME_DIRECTORY",
                             "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
      unsetenv(name);
    fSocket.Close();
    if (!fDir.empty()) fs::remove_all(fDir);
  }
  // Binds a path socket, or an abstract one for AAbstract; returns its address.
  std::string Bind(bool AAbstract) {
    std::string name;
    if (AAbstract) {
      name = "@ss_notify_test_" + std::to_string(getpid());
    } else {
      if (fDir.empty()) fDir = test::MakeTempDir("ss_notify_");
      if (fDir.empty()) return {};
      name = (fDir / "notify").string();
      fs::remove(name);
    }
    return fSocket.Bind(name) ? name : std::string();
  }
  std::string Receive() { return fSocket.Receive(); }
  test::TNotifySocket fSocket;
  fs::path fDir;
};

TEST_F(ManagerEnvironment, FoldersAreTheFirstOfEachList) {
  EXPECT_EQ(TManagerEnvironment::FromProcess().Folders(), std::nullopt);
  setenv("RUNTIME_DIRECTORY", "/run/a:/run/b", 1);
  const TManagerEnvironment runtimeOnly = TManagerEnvironment::FromProcess();
  EXPECT_EQ(runtimeOnly.Folders(), std::nullopt);  // no unit that names the folders
  EXPECT_EQ(runtimeOnly.RuntimeDir(), "/run/a");
  setenv("STATE_DIRECTORY", "/var/lib/s:/var/lib/t", 1);
  setenv("LOGS_DIRECTORY", "/var/log/l", 1);
  const auto folders = TManagerEnvironment::FromProcess().Folders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->State, "/var/lib/s");
  EXPECT_EQ(folders->Logs, "/var/log/l");
}

TEST_F(ManagerEnvironment, WatchdogOnlyForThisProcess) {
  struct Case {
    const char* usec;
    std::string pid;  // "" for none
    std::optional<microseconds> period;
  } cases[] = {
      {nullptr, "", std::nullopt},
      {"2000000", "", microseconds(2000000)},
      {"2000000", std::to_string(getpid()), microseconds(2000000)},
      {"2000000", std::to_string(getpid() + 1), std::nullopt},
      {"0", "", std::nullopt},
      {"abc", "", std::nullopt},
  };
  for (const Case& c : cases) {
    c.usec ? setenv("WATCHDOG_USEC", c.usec, 1) : unsetenv("WATCHDOG_USEC");
    c.pid.empty() ? unsetenv("WATCHDOG_PID") : setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    EXPECT_EQ(TManagerEnvironment::FromProcess().Watchdog(), c.period)
        << (c.usec ? c.usec : "none") << " " << c.pid;
  }
}

TEST_F(ManagerEnvironment, NothingToNotifyWithoutTheVariable) {
  EXPECT_EQ(TManagerEnvironment::FromProcess().Notify("READY=1"), 0);
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(TManagerEnvironment::FromProcess().Notify("READY=1"), 0);
  EXPECT_EQ(TManagerEnvironment().Notify("READY=1"), 0);
}

TEST_F(ManagerEnvironment, PathAndAbstractSocketsReceiveTheState) {
  for (bool abstract : {false, true}) {
    const std::string name = Bind(abstract);
    ASSERT_FALSE(name.empty());
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    const TManagerEnvironment manager = TManagerEnvironment::FromProcess();
    EXPECT_EQ(manager.Notify("READY=1"), 0) << name;
    EXPECT_EQ(Receive(), "READY=1") << name;
    EXPECT_EQ(manager.Notify("STOPPING=1"), 0) << name;
    EXPECT_EQ(Receive(), "STOPPING=1") << name;
  }
}

TEST_F(ManagerEnvironment, UnusableSocketIsAnError) {
  struct Case {
    std::string socket;
    int error;
  } cases[] = {{"relative/path", EAFNOSUPPORT},
               {"/nonexistent-folder/notify", ENOENT},
               {"@ss-nobody-listens-here", ECONNREFUSED},
               {"/" + std::string(200, 'x'), ENAMETOOLONG}};
  for (const Case& c : cases) {
    setenv("NOTIFY_SOCKET", c.socket.c_str(), 1);
    EXPECT_EQ(TManagerEnvironment::FromProcess().Notify("READY=1"), c.error) << c.socket;
  }
}

// A script may change the environment at any time (os.environ calls putenv): the
// states still go to the address the manager gave at start, and nothing reads the
// variable while another thread writes it.
TEST_F(ManagerEnvironment, AddressReadAtStartStaysWhileTheEnvironmentChanges) {
  const std::string name = Bind(false);
  ASSERT_FALSE(name.empty());
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  const TManagerEnvironment manager = TManagerEnvironment::FromProcess();
  std::atomic<bool> done{false};
  std::thread script([&] {
    for (int i = 0; !done; ++i)
      setenv("NOTIFY_SOCKET", ("@elsewhere_" + std::to_string(i % 7)).c_str(), 1);
  });
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(manager.Notify("WATCHDOG=1"), 0);
    EXPECT_EQ(Receive(), "WATCHDOG=1") << i;
  }
  done = true;
  script.join();
}

}  // namespace
}  // namespace ostrel
