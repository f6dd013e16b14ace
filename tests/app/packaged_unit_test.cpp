// The unit that the Debian package ships: its sandbox scores as systemd-analyze's
// offline check requires, and it keeps open what the server needs inside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <unistd.h>

#include "support/process_test_util.h"

namespace {

namespace fs = std::filesystem;

const fs::path kUnit = SS_PACKAGED_UNIT;
const char* const kAnalyze = "/usr/bin/systemd-analyze";

TEST(PackagedUnit, SandboxScoresAtMostTwo) {
  if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  const fs::path out = fs::temp_directory_path() / ("ss-unit-score." + std::to_string(getpid()));
  // Offline checks came with systemd 250.
  const std::string help = std::string(kAnalyze) + " security --help 2>&1 | grep -q -- --offline";
  if (std::system(help.c_str()) != 0) GTEST_SKIP() << "systemd-analyze has no --offline";

  const std::string command = std::string(kAnalyze) + " security --offline=true --threshold=20 '" +
                              kUnit.string() + "' >'" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string report = ostrel::test::ReadAll(out);
  fs::remove(out);
  EXPECT_EQ(status, 0) << report;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Overall exposure level for \S+: (\d+\.\d))")))
      << report;
  EXPECT_LE(std::stod(m[1]), 2.0) << report;
}

// Settings that would lower the score further but break the server inside.
TEST(PackagedUnit, KeepsWhatTheServerNeeds) {
  const std::string unit = ostrel::test::ReadAll(kUnit);
  ASSERT_FALSE(unit.empty()) << kUnit;
  struct TForbidden {
    const char* fPattern;
    const char* fWhy;
  };
  const TForbidden forbidden[] = {
      {R"(\nProcSubset=pid)", "the telemetry reads /proc/meminfo"},
      {R"(\nSystemCallFilter=~[^\n]*@resources)", "the processor pin needs sched_setaffinity"},
      {R"(\nPrivateNetwork=(yes|true|1))", "the kernel is reached over TCP"},
      {R"(\nIPAddressDeny=)", "the kernel's address is the operator's choice"},
      {R"(\nRestrictAddressFamilies=[^\n]*none)", "the kernel is reached over TCP"},
      {R"(\nSyslogLevelPrefix=(yes|true|1))", "a script's output could forge a priority"},
  };
  for (const TForbidden& f : forbidden)
    EXPECT_FALSE(std::regex_search(unit, std::regex(f.fPattern))) << f.fPattern << ": " << f.fWhy;
  EXPECT_TRUE(std::regex_search(unit, std::regex(R"(\nSyslogLevelPrefix=no\n)")));
}

}  // namespace
