// The service host in-process: the registration in a private unit folder and the
// run with its start signal, controls and stopped reports over a test socket.
#include "app/service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/exceptions.h"
#include "tests/support/process_test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = test::MakeTempDir("ss_service_");
    ASSERT_FALSE(fDir.empty());
    setenv("SS_SYSTEMD_UNIT_DIR", (fDir / "units").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SS_SYSTEMD_UNIT_DIR");
    unsetenv("NOTIFY_SOCKET");
    fNotify.Close();
    fs::remove_all(fDir);
  }

  void Install(const std::string& ALine) {
    Service::Install("vtr_test", "Display", " Description", ALine, Service::kAutoStart, {}, 1);
  }

  // Binds the test's notification socket and points $NOTIFY_SOCKET at it.
  void BindNotify() {
    const std::string path = (fDir / "notify").string();
    ASSERT_TRUE(fNotify.Bind(path));
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  std::string Receive() { return fNotify.Receive(); }

  fs::path fDir;
  test::TNotifySocket fNotify;
};

TEST_F(ServiceTest, InstallReinstallAndRemove) {
  EXPECT_EQ(Service::GetPath("vtr_test"), "");
  Install("\"/opt/ss\" sc@RUN -a");
  EXPECT_EQ(Service::GetPath("vtr_test"), "\"/opt/ss\" sc@RUN -a");
  uint32_t code = 99;
  Service::Install(code, "vtr_test", "Display", "", "\"/opt/ss\" sc@RUN -b", 3, {}, 1);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(Service::GetPath("vtr_test"), "\"/opt/ss\" sc@RUN -b");
  EXPECT_EQ(Service::GetPath(""), "");
  EXPECT_TRUE(Service::Remove("vtr_test"));
  EXPECT_FALSE(Service::Remove("vtr_test"));
  Service::Remove(code, "vtr_test");
  EXPECT_EQ(code, Service::kErrorServiceDoesNotExist);
}

TEST_F(ServiceTest, UnwritableUnitFolderIsAnOSError) {
  std::ofstream(fDir / "file") << "not a folder";
  setenv("SS_SYSTEMD_UNIT_DIR", (fDir / "file" / "units").c_str(), 1);
  uint32_t code = 0;
  Service::Install(code, "vtr_test", "Display", "", "\"/opt/ss\" sc@RUN", 2, {}, 1);
  EXPECT_EQ(code, static_cast<uint32_t>(ENOTDIR));
  EXPECT_THROW(Install("\"/opt/ss\" sc@RUN"), EOSError);
  EXPECT_FALSE(Service::Remove("vtr_test"));  // nothing can be registered there
}

TEST_F(ServiceTest, RunReportsRunningAnswersControlsAndStops) {
  BindNotify();
  std::atomic<int> mains{0}, stops{0};
  std::atomic<bool> mainOnOtherThread{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> mayBeReady{false};
  ASSERT_TRUE(Service::Run(
      "vtr_test",
      [&] {
        mainOnOtherThread = std::this_thread::get_id() != caller;
        ++mains;
        test::WaitFor([&] { return mayBeReady.load(); });
        Service::ReportReady();
      },
      [&] { ++stops; }));
  // Running, but not ready until the main callback says so.
  EXPECT_EQ(Receive(), "STATUS=Запуск...");
  ASSERT_TRUE(test::WaitFor([&] { return mains == 1; }));
  EXPECT_TRUE(mainOnOtherThread);
  Service::Control(Service::kControlInterrogate);
  EXPECT_EQ(Receive(), "STATUS=Запуск...");
  mayBeReady = true;
  EXPECT_EQ(Receive(), "READY=1");

  raise(SIGUSR1);  // interrogate: running again
  EXPECT_EQ(Receive(), "READY=1");
  Service::Control(Service::kControlInterrogate);
  EXPECT_EQ(Receive(), "READY=1");
  Service::Control(77);  // unknown controls change nothing
  EXPECT_EQ(stops, 0);

  raise(SIGTERM);  // stop
  EXPECT_EQ(Receive(), "STOPPING=1");
  ASSERT_TRUE(test::WaitFor([&] { return stops == 1; }));
  // The shell reports stopped once more after its main loop.
  Service::Terminate(0);
  EXPECT_EQ(Receive(), "STOPPING=1");
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(mains, 1);
}

TEST_F(ServiceTest, ShutdownIsAStop) {
  BindNotify();
  std::atomic<int> stops{0};
  ASSERT_TRUE(Service::Run("vtr_test", [] { Service::ReportReady(); }, [&] { ++stops; }));
  EXPECT_EQ(Receive(), "STATUS=Запуск...");
  EXPECT_EQ(Receive(), "READY=1");
  Service::Control(Service::kControlShutdown);
  EXPECT_EQ(Receive(), "STOPPING=1");
  EXPECT_EQ(stops, 1);
}

// SIGHUP asks for new parameters: the reload runs between RELOADING=1 and READY=1,
// and only once the service is ready.
TEST_F(ServiceTest, NewParametersReloadOnceReady) {
  BindNotify();
  std::atomic<int> reloads{0};
  std::atomic<bool> mayBeReady{false};
  std::string refusal;
  Service::SetReload([&] {
    ++reloads;
    return refusal;
  });
  ASSERT_TRUE(Service::Run(
      "vtr_test",
      [&] {
        test::WaitFor([&] { return mayBeReady.load(); });
        Service::ReportReady();
      },
      [] {}));
  EXPECT_EQ(Receive(), "STATUS=Запуск...");
  Service::Control(Service::kControlParamChange);  // still starting: nothing to reload
  EXPECT_EQ(reloads, 0);
  mayBeReady = true;
  EXPECT_EQ(Receive(), "READY=1");
  raise(SIGHUP);
  EXPECT_EQ(Receive().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(Receive(), "READY=1");
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(Service::ReloadRefusal(), "");
  // A refused reload is told to the one who asked and stays until one succeeds.
  refusal = "bad line";
  EXPECT_EQ(Service::Reload(), "bad line");
  EXPECT_EQ(Receive().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(Receive(), "READY=1");
  EXPECT_EQ(Service::ReloadRefusal(), "bad line");
  refusal.clear();
  EXPECT_EQ(Service::Reload(), "");
  EXPECT_EQ(Service::ReloadRefusal(), "");
  EXPECT_EQ(Receive().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(Receive(), "READY=1");
  Service::SetReload({});
  Service::Control(Service::kControlStop);
  EXPECT_EQ(Receive(), "STOPPING=1");
}

TEST_F(ServiceTest, RunThatCannotReportRunningRaisesInsteadOfWaiting) {
  setenv("NOTIFY_SOCKET", (fDir / "nobody-listens").c_str(), 1);
  std::atomic<int> mains{0};
  try {
    Service::Run("vtr_test", [&] { ++mains; }, [] {});
    ADD_FAILURE() << "Run returned";
  } catch (const EOSError& E) {
    EXPECT_NE(std::string(E.what()).find("Не удалось сообщить состояние службы"), std::string::npos)
        << E.what();
  }
  EXPECT_EQ(mains, 0);
}

}  // namespace
}  // namespace ostrel
