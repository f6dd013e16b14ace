// The end-to-end benchmark in small: a few hundred numbered events and a few timed
// state reads through the real ss with the benchmark's own driver and scripts, so
// that the benchmark keeps working.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/e2e/load_driver.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

std::string BenchScript(const char* AName) {
  std::ifstream in(fs::path(SS_BENCH_SCRIPTS) / AName);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoadSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("SS_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "SS_BINARY_DIR is not set";
    TLoadDriver::TOptions options;
    options.fSsPath = (fs::path(bin) / "app" / "ss").string();
    fDriver = std::make_unique<TLoadDriver>(options);
    ASSERT_NO_THROW(fDriver->Start());
  }
  void TearDown() override {
    if (fDriver) {
      EXPECT_EQ(fDriver->Stop(), 0);
    }
  }
  std::unique_ptr<TLoadDriver> fDriver;
};

TEST_F(LoadSmokeTest, EveryPacedEventEndsWithItsScriptDone) {
  const std::string script = BenchScript("trivial.py");
  ASSERT_FALSE(script.empty());
  const TLoadResult paced = fDriver->RunPaced(script, 200, 100);
  EXPECT_EQ(paced.fDone, 200);
  EXPECT_EQ(paced.fOk, 200);
  EXPECT_EQ(paced.fLatencyUs.size(), 200u);
  const TLoadResult window = fDriver->RunWindow(script, 200, 8);
  EXPECT_EQ(window.fOk, 200);
  EXPECT_GT(window.EventsPerSecond(), 0);
}

TEST_F(LoadSmokeTest, ScriptsReportTheirStateReadTimes) {
  const std::string script = BenchScript("read_state.py");
  ASSERT_FALSE(script.empty());
  fDriver->SetState(kKivoGetStateByCustNum, "2001", 3);
  const TLoadResult r = fDriver->RunWindow(script, 5, 1);
  EXPECT_EQ(r.fOk, 5);
  const std::vector<double> times = fDriver->ReportedNumbers();
  EXPECT_EQ(times.size(), 100u);
  // A wrong answer is reported as -1.
  for (double ns : times) EXPECT_GT(ns, 0);
}

}  // namespace
}  // namespace ostrel
