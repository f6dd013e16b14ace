/*
 * Checks the identity strings: BundleInfo parses a key=value block into fields and a version line,
 * and VentarApp builds its name, alias, build, info, run-state and session lines from them.
 * Initialize, Finalize and SetRunMode change process-wide state, so the tests that use them reset
 * it before they end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <vector>

#include "app/bundle_info.h"
#include "app/ventar_app.h"
#include "foundation/exceptions.h"
#include "foundation/process_info.h"
#include "foundation/root.h"
#include "foundation/utils.h"
#include "platform/process.h"

namespace ostrel {
namespace {

TEST(BundleInfo, CompiledBlockGivesTheProgramsVersion) {
  // The version line is major.minor.release, then build and revision in parentheses joined by a
  // dash.
  EXPECT_EQ(BundleInfo::Version(), "3.8.0 (100-1)");
  int major, minor, release, build;
  int32_t revision;
  BundleInfo::Version(major, minor, release, build, revision);
  EXPECT_EQ(std::vector<int>({major, minor, release, build, revision}),
            std::vector<int>({3, 8, 0, 100, 1}));
  // One byte per part in the order major, minor, release, build, so build 100 shows up as the low
  // byte 0x64.
  EXPECT_EQ(BundleInfo::FileVersion(), 0x03080064u);
  EXPECT_EQ(BundleInfo::ProductName(), "Сервер сценариев");
  EXPECT_EQ(BundleInfo::PackageOwner() + "\\" + BundleInfo::PackageName(), "ostrel\\ventara");
  // The build spec and the timestamp both change with each build, so only their shape is checked.
  EXPECT_TRUE(std::regex_match(BundleInfo::BuildSpec(),
                               std::regex(R"(build_3\.8\.0_100_\d{8}_\d{4})")))
      << BundleInfo::BuildSpec();
  EXPECT_TRUE(std::regex_match(BundleInfo::BuildTimestamp(), std::regex(R"(\d{14})")));
  EXPECT_FALSE(BundleInfo::CompanyName().empty());
}

TEST(BundleInfo, VersionLineWithAndWithoutRevision) {
  struct Case {
    const char* block;
    const char* version;
  } cases[] = {
      {"FileVersion=3.8.0.100\nSpecialBuild=1\n", "3.8.0 (100-1)"},
      {"FileVersion=3.8.0.100\n", "3.8.0 (100)"},
      {"FileVersion=3.8.0.100\nSpecialBuild=\n", "3.8.0 (100)"},
      {"FileVersion=1.2.3.4\nSpecialBuild=-1\n", "1.2.3 (4-4294967295)"},
  };
  // SpecialBuild gives the revision: absent or empty drops the dash part, and -1 read into the
  // signed 32-bit revision prints as unsigned, 4294967295.
  for (const Case& c : cases)
    EXPECT_EQ(BundleInfo::VersionOf(BundleInfo::Parse(c.block)), c.version) << c.block;
}

TEST(BundleInfo, MalformedValuesAreErrors) {
  // A non-numeric revision, a non-numeric part, and three or five version parts instead of four
  // each raise EConvertError.
  for (const char* block : {"FileVersion=3.8.0.100\nSpecialBuild=one\n", "FileVersion=3.8\n",
                            "FileVersion=3.8.0.x\n", "FileVersion=3.8.0.100.1\n"})
    EXPECT_THROW(BundleInfo::Parse(block), EConvertError) << block;
}

TEST(BundleInfo, StringValuesAreTakenVerbatim) {
  // Only the first '=' splits a line, so the Comments value keeps its own ' = '. Comments lands in
  // ReleaseNotes, and an empty PrivateBuild leaves BuildSpec empty.
  TBundleValues v = BundleInfo::Parse(
      "FileVersion=3.8.0.100\nComments=notes = more\nCompanyName=Co\nProductName=P\n"
      "FileDescription=D\nPrivateBuild=\n");
  EXPECT_EQ(v.ReleaseNotes, "notes = more");
  EXPECT_EQ(v.CompanyName, "Co");
  EXPECT_EQ(v.ProductName, "P");
  EXPECT_EQ(v.FileDescription, "D");
  EXPECT_EQ(v.BuildSpec, "");
}

TEST(VentarApp, KindTables) {
  struct Case {
    int code;
    const char* name;
    const char* alias;
  } cases[] = {
      {0, "#0", "unknown"},       {11, "kernel", "vtr_kernel"},
      {15, "ss", "vtr_ScriptingServer"}, {99, "#99", "vtr_#99"},
  };
  // Unlisted codes fall back to '#' and the number, with 'vtr_' prefixed for the alias, while code
  // 0 has the alias 'unknown'.
  for (const Case& c : cases) {
    EXPECT_EQ(VentarApp::AppKindName(c.code), c.name) << c.code;
    EXPECT_EQ(VentarApp::AppKindAlias(c.code), c.alias) << c.code;
  }
  for (int code : {1, 7, 8, 13, 19, 20, 32, 402, 403})
    EXPECT_NE(VentarApp::AppKindName(code)[0], '#') << code;
}

TEST(VentarApp, IdentityLines) {
  EXPECT_EQ(VentarApp::Name(), "ss");
  EXPECT_EQ(VentarApp::Alias(), "vtr_ScriptingServer");
  EXPECT_EQ(VentarApp::Build(), BundleInfo::BuildTimestamp() + "[35]WIN64@" + BundleInfo::BuildSpec());
  // Code 15 is this program in the kind table, hence the '#15 ss' prefix.
  EXPECT_EQ(VentarApp::Info(true), "#15 ss/3.8.0 (100-1)/" + VentarApp::Build());
  EXPECT_EQ(VentarApp::Info(false), "Сервер сценариев 3.8.0 (100-1)");
}

TEST(VentarApp, RunStateLines) {
  // After Finalize the run mode is empty and no start time is held, shown as '<>' and '(-)'. After
  // Initialize the mode and a dd.mm.yyyy hh:mm:ss time appear.
  VentarApp::Finalize();
  EXPECT_EQ(VentarApp::Runinfo(), "ss/3.8.0 (100-1)-" + VentarApp::Build() + " <> (-)");
  VentarApp::Initialize();
  VentarApp::SetRunMode("console");
  EXPECT_TRUE(std::regex_match(VentarApp::Runinfo(),
                               std::regex(R"(ss/3\.8\.0 \(100-1\)-.* <console> \(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\))")))
      << VentarApp::Runinfo();
  // An effective root user is marked [A], anyone else [-].
  const std::string user = std::string(geteuid() == 0 ? "[A]" : "[-]") + CurrentUserName();
  EXPECT_EQ(VentarApp::Session(), "console#" + std::to_string(getpid()) + " " + user + "@" +
                                      VentarApp::ComputerName() + "(" +
                                      VentarApp::ComputerIpStr() + ")");
  EXPECT_TRUE(std::regex_match(VentarApp::ComputerIpStr(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
  VentarApp::Finalize();
}

class TLines : public TLogTextWriter {
 public:
  void WriteLine(const std::string& ALine) override { Lines.push_back(ALine); }
  std::vector<std::string> Lines;
};

TEST(VentarApp, LogHeaderHasSixLines) {
  VentarApp::Initialize();
  TLines out;
  // The header is a six-line block comment holding the info, session, environment and current time
  // lines.
  VentarApp::WriteLogHeader(3, out);
  ASSERT_EQ(out.Lines.size(), 6u);
  EXPECT_EQ(out.Lines[0], "/* ");
  EXPECT_EQ(out.Lines[1], " * " + VentarApp::Info(true));
  EXPECT_EQ(out.Lines[2], " * " + VentarApp::Session());
  EXPECT_EQ(out.Lines[3], " * " + VentarApp::Environment());
  EXPECT_TRUE(std::regex_match(out.Lines[4], std::regex(R"( \* \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")));
  EXPECT_EQ(out.Lines[5], " */");
  EXPECT_FALSE(VentarApp::Environment().empty());
  VentarApp::Finalize();
}

TEST(VentarApp, CacheDirCreatesTheSubfolder) {
  namespace fs = std::filesystem;
  // A per-process folder keeps parallel runs apart, and CacheDir with a subpath also creates that
  // folder on disk.
  const fs::path dir = fs::temp_directory_path() / ("identity_" + std::to_string(getpid()));
  fs::create_directories(dir);
  SetWorkDir(dir.string());
  EXPECT_EQ(VentarApp::CacheDir(), dir.string());
  EXPECT_EQ(VentarApp::CacheDir("a/b"), (dir / "a/b").string());
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));
  fs::remove_all(dir);
}

TEST(VentarApp, HasDisplayOnlyInConsoleMode) {
  // In service mode there is no display, and in console mode it follows IsSilent.
  VentarApp::SetRunMode("service");
  EXPECT_FALSE(VentarApp::HasDisplay());
  VentarApp::SetRunMode("console");
  EXPECT_EQ(VentarApp::HasDisplay(), !IsSilent());
  VentarApp::SetRunMode("");
}

}  // namespace
}  // namespace ostrel
