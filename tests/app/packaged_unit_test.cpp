// The unit that the Debian package ships: its sandbox scores as systemd-analyze's
// offline check requires, and it keeps open what the server needs inside it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path kUnit = SS_PACKAGED_UNIT;
const char* const kAnalyze = "/usr/bin/systemd-analyze";

std::string ReadFile(const fs::path& APath) {
  std::ostringstream text;
  text << std::ifstream(APath).rdbuf();
  return text.str();
}

TEST(PackagedUnit, SandboxScoresAtMostTwo) {
  if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  const fs::path out = fs::temp_directory_path() / ("ss-unit-score." + std::to_string(getpid()));
  // Offline checks came with systemd 250.
  const std::string help = std::string(kAnalyze) + " security --help 2>&1 | grep -q -- --offline";
  if (std::system(help.c_str()) != 0) GTEST_SKIP() << "systemd-analyze has no --offline";

  const std::string command = std::string(kAnalyze) + " security --offline=true --threshold=20 '" +
                              kUnit.string() + "' >'" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string report = ReadFile(out);
  fs::remove(out);
  EXPECT_EQ(status, 0) << report;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Overall exposure level for \S+: (\d+\.\d))")))
      << report;
  EXPECT_LE(std::stod(m[1]), 2.0) << report;
}

// Settings that would lower the score further but break the server inside, and
// those it cannot do without.
TEST(PackagedUnit, KeepsWhatTheServerNeeds) {
  const std::string unit = ReadFile(kUnit);
  ASSERT_FALSE(unit.empty()) << kUnit;
  struct TSetting {
    const char* fPattern;
    bool fWanted;
    const char* fWhy;
  };
  const TSetting settings[] = {
      {R"(\nProcSubset=pid)", false, "the telemetry reads /proc/meminfo"},
      {R"(\nSystemCallFilter=sched_setaffinity\n)", true, "the processor pin, denied with @resources"},
      {R"(\nPrivateNetwork=(yes|true|1))", false, "the kernel is reached over TCP"},
      {R"(\nIPAddressDeny=)", false, "the kernel's address is the operator's choice"},
      {R"(\nRestrictAddressFamilies=[^\n]*none)", false, "the kernel is reached over TCP"},
      {R"(\nSyslogLevelPrefix=no\n)", true, "else a script's output could forge a priority"},
      {R"(\nSystemCallErrorNumber=EPERM\n)", true, "else a script's denied call kills the server"},
      // The score leaves room to drop these, and the README promises them.
      {R"(\nUser=ventar-ss\n)", true, "scripts from the network never run as root"},
      {R"(\nProtectSystem=strict\n)", true, "scripts write only the service's folders"},
      {R"(\nProtectHome=yes\n)", true, "scripts cannot see /home"},
  };
  for (const TSetting& s : settings)
    EXPECT_EQ(std::regex_search(unit, std::regex(s.fPattern)), s.fWanted) << s.fPattern << ": " << s.fWhy;
}

}  // namespace
