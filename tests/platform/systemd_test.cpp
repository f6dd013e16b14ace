/*
 * Tests the systemd helpers: ExecStart escaping and its inverse, the unit text SystemdUnitText
 * builds from a TSystemdUnit, writing, reading and deleting units in the folder named by
 * SS_SYSTEMD_UNIT_DIR, the channel that turns signals into service controls, and the systemctl
 * runner. Most cases feed kHostileLine or crafted fields and check that every value stays on its
 * own line and round-trips. Where /usr/bin/systemd-analyze exists, its offline security score and
 * verify run against generated units. Cases for the packaged program skip unless PackageName() is
 * "ventar-ss".
 */
#include "platform/systemd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "tests/support/process_test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using test::Lines;

// A command line that tries every trick a parameter could play on the unit file.
const char* kHostileLine =
    "\"/bin/true\" sc@RUN -config:/a b ; x;y $HOME %n it's \\q "
    "l1\nExecStartPre=/bin/false\r\x01 \\";

// The cases show the rules: newline, CR and control bytes become \n, \r or \xNN; $ and % are
// doubled; a quote or backslash gets a backslash; a semicolon becomes \x3b only when it stands
// alone as a word; tabs, semicolons inside words and Cyrillic text stay as they are.
TEST(SystemdExecStart, EscapesWhatSystemdWouldInterpret) {
  struct Case {
    const char* line;
    const char* escaped;
  } cases[] = {
      {"\"/opt/v ss/ss\" sc@RUN -config:/etc/v", "\"/opt/v ss/ss\" sc@RUN -config:/etc/v"},
      {"a\nb", "a\\nb"},
      {"a\r\x01\x7f", "a\\r\\x01\\x7f"},
      {"$HOME %n", "$$HOME %%n"},
      {"it's", "it\\'s"},
      {"c:\\dir\\", "c:\\\\dir\\\\"},
      {"a ; b", "a \\x3b b"},
      {";", "\\x3b"},
      {"x;y ;z", "x;y ;z"},
      {"tab\tsep", "tab\tsep"},
      {"Сервер", "Сервер"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeExecStart(c.line), c.escaped) << c.line;
    // Each case is checked in both directions, so unescaping must undo exactly what escaping did.
    EXPECT_EQ(UnescapeExecStart(c.escaped), c.line) << c.escaped;
  }
}

TEST(SystemdExecStart, HostileLineRoundTripsOnOneLine) {
  const std::string escaped = EscapeExecStart(kHostileLine);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  EXPECT_EQ(escaped.find('\r'), std::string::npos);
  // In a unit file a trailing backslash would continue onto the next line; it is doubled, so the
  // escaped text ends with a space and two backslashes.
  EXPECT_EQ(escaped.substr(escaped.size() - 3), " \\\\");  // no line continuation
  EXPECT_EQ(UnescapeExecStart(escaped), kHostileLine);
}

TEST(SystemdUnitText, LinesOfTheUnit) {
  TSystemdUnit unit;
  unit.Comment = " Выполняет сценарии системы";
  unit.Description = "Ventar-3.8 (Сервер сценариев)";
  unit.CommandLine = "\"/opt/ss\" sc@RUN -x";
  // Nothing is written for "bad/name"; "kernel" gets ".service", "net.target" is kept, and each
  // gets both Requires and After.
  unit.Requires = {"kernel", "net.target", "bad/name"};
  unit.WantedByMultiUser = true;
  const auto lines = Lines(SystemdUnitText(unit));
  const std::vector<std::string> head{"#  Выполняет сценарии системы", "[Unit]",
                                      "Description=Ventar-3.8 (Сервер сценариев)",
                                      "Requires=kernel.service", "After=kernel.service",
                                      "Requires=net.target", "After=net.target", "", "[Service]",
                                      "Type=notify", "NotifyAccess=main",
                                      "ExecStart=\"/opt/ss\" sc@RUN -x",
                                      "ExecReload=\"/opt/ss\" -reload", "Restart=always",
                                      "RestartSec=5", "RestartPreventExitStatus=11 69 73 78",
                                      "WatchdogSec=30"};
  // Only the start of the unit is compared exactly; the lines between the head and the Install
  // block are checked by other tests.
  ASSERT_GT(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"", "[Install]", "WantedBy=multi-user.target"}));
  unit.WantedByMultiUser = false;
  // Without WantedByMultiUser there is no Install section at all.
  EXPECT_EQ(SystemdUnitText(unit).find("[Install]"), std::string::npos);
}

// The unit of a program outside /usr lets it write beside itself; that of the
// package's program keeps it to the package's folders and user.
TEST(SystemdUnitText, FoldersOfEachKind) {
  // The cases show that a writable path is quoted, its quotes are escaped and its newline becomes
  // a space; an empty path yields no ReadWritePaths entry, and an empty User yields neither User=
  // nor Group=.
  struct Case {
    TUnitFolders folders;
    std::vector<std::string> writable;
    std::string user;
    std::vector<std::string> present, absent;
  } cases[] = {
      {ufOwn,
       {"/opt/ss", "/var/lib/a \"b\"\nExecStartPre=/bin/false", ""},
       "",
       {"ProtectSystem=full", "ReadWritePaths=\"-/opt/ss\"",
        "ReadWritePaths=\"-/var/lib/a \\\"b\\\" ExecStartPre=/bin/false\"", "SyslogLevelPrefix=no",
        "Environment=LANG=C.UTF-8", "EnvironmentFile=-/etc/default/locale"},
       {"User=", "StateDirectory=ventar-ss", "ReadWritePaths=\"-\""}},
      {ufPackage,
       {"/opt/ss"},
       "ventar-ss",
       {"User=ventar-ss", "Group=ventar-ss", "StateDirectory=ventar-ss", "LogsDirectory=ventar-ss",
        "RuntimeDirectory=ventar-ss", "CacheDirectory=ventar-ss",
        "Environment=TMPDIR=/var/cache/ventar-ss", "ProtectSystem=strict", "ProtectHome=yes",
        "PrivateTmp=yes", "CapabilityBoundingSet=", "UMask=0027"},
       {"ReadWritePaths=\"-/opt/ss\""}},
      {ufPackage, {}, "", {"StateDirectory=ventar-ss"}, {"User=", "Group="}},
  };
  if (std::string(PackageName()) != "ventar-ss") GTEST_SKIP() << "built for " << PackageName();
  for (const Case& c : cases) {
    TSystemdUnit unit;
    unit.CommandLine = "\"/usr/lib/ventar-ss/ss\" sc@RUN";
    unit.Folders = c.folders;
    unit.WritablePaths = c.writable;
    unit.User = c.user;
    const auto lines = Lines(SystemdUnitText(unit));
    // present entries must match whole lines, while absent entries are prefixes that no line may
    // start with.
    for (const std::string& line : c.present)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    for (const std::string& start : c.absent)
      for (const std::string& line : lines) EXPECT_NE(line.rfind(start, 0), 0u) << line;
  }
}

// The exposure systemd-analyze finds in the packaged program's unit, in tenths.
constexpr int kPackageUnitScore = 20;

TEST(SystemdUnitText, PackagedUnitIsSandboxed) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  const fs::path dir = test::MakeTempDir("ss_unit_score_");
  TSystemdUnit unit;
  unit.Description = "ss";
  unit.CommandLine = "\"/usr/lib/ventar-ss/ss\" sc@RUN";
  unit.Folders = ufPackage;
  unit.User = "ventar-ss";
  const fs::path file = dir / "vtr_ScriptingServer.service";
  std::ofstream(file) << SystemdUnitText(unit);
  // kPackageUnitScore goes to --threshold, so a worse score makes systemd-analyze exit non-zero
  // and system() return non-zero; the output is captured for the failure message.
  const std::string command = "/usr/bin/systemd-analyze security --offline=true --threshold=" +
                              std::to_string(kPackageUnitScore) + " '" + file.string() + "' >'" +
                              (dir / "out").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << test::ReadAll(dir / "out");
  const std::string report = test::ReadAll(dir / "out");
  // If "→ Overall" is missing, rfind returns npos, min clamps it to the size, and nothing is
  // printed.
  std::cout << report.substr(std::min(report.size(), report.rfind("→ Overall")));
  fs::remove_all(dir);
}

// What "-install" of the packaged program writes is the unit the package ships, word
// for word: a unit in /etc that takes the shipped one's place changes nothing.
TEST(SystemdUnitText, PackagedProgramsUnitIsTheShippedOne) {
  if (std::string(PackageName()) != "ventar-ss") GTEST_SKIP() << "built for " << PackageName();
  TSystemdUnit unit;
  unit.Comment = " Выполняет сценарии системы";
  unit.Description = "Ventar-3.8 (Сервер сценариев)";
  unit.CommandLine = "\"/usr/lib/ventar-ss/ss\" sc@RUN -config:/var/lib/ventar-ss";
  unit.WantedByMultiUser = true;
  unit.Folders = ufPackage;
  unit.User = "ventar-ss";
  // SS_PACKAGED_UNIT names the shipped unit file; an empty read means it was not found.
  const std::string shipped = test::ReadAll(SS_PACKAGED_UNIT);
  ASSERT_FALSE(shipped.empty()) << SS_PACKAGED_UNIT;
  const auto want = Lines(shipped), got = Lines(SystemdUnitText(unit));
  // The loop runs to the longer length, and a missing line shows as <end>, so an extra or missing
  // line fails at its own line number.
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i)
    ASSERT_EQ(i < got.size() ? got[i] : "<end>", i < want.size() ? want[i] : "<end>")
        << "line " << i + 1 << " of " << SS_PACKAGED_UNIT;
}

TEST(SystemdUnitText, CommentAndDescriptionStayOnTheirLines) {
  TSystemdUnit unit;
  unit.Comment = "one\n[Service]\nExecStartPre=/bin/false";
  unit.Description = "50% done\nExecStartPre=/bin/false\\";
  unit.CommandLine = "\"/bin/true\"";
  const auto lines = Lines(SystemdUnitText(unit));
  // Newlines in Comment and Description become spaces, % is doubled in Description, and its
  // trailing backslash is dropped so that it cannot join the next line.
  EXPECT_EQ(lines[0], "# one [Service] ExecStartPre=/bin/false");
  EXPECT_EQ(lines[2], "Description=50%% done ExecStartPre=/bin/false");
  for (const std::string& line : lines) EXPECT_NE(line.rfind("ExecStartPre", 0), 0u) << line;
}

// The variable points at a nested folder that does not exist yet, so WriteSystemdUnit must create
// it; TearDown unsets it so that later tests see the default folder.
class SystemdUnitFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = test::MakeTempDir("ss_systemd_");
    ASSERT_FALSE(fDir.empty());
    UseUnitDir(fDir / "units" / "deeper");
  }
  void TearDown() override {
    unsetenv("SS_SYSTEMD_UNIT_DIR");
    fs::remove_all(fDir);
  }
  void UseUnitDir(const fs::path& ADir) {
    fUnits = ADir;
    setenv("SS_SYSTEMD_UNIT_DIR", ADir.c_str(), 1);
  }
  TSystemdUnit Unit(const std::string& ALine) {
    TSystemdUnit unit;
    unit.Comment = "comment";
    unit.Description = "display";
    unit.CommandLine = ALine;
    unit.WantedByMultiUser = true;
    return unit;
  }
  fs::path fDir, fUnits;
};

TEST_F(SystemdUnitFolder, WriteReadRewriteDelete) {
  EXPECT_EQ(SystemdUnitDir(), fUnits.string());
  EXPECT_EQ(SystemdUnitPath("svc"), (fUnits / "svc.service").string());
  EXPECT_FALSE(ReadSystemdExecStart("svc"));
  // The write functions return 0 or an errno value.
  ASSERT_EQ(WriteSystemdUnit("svc", Unit(kHostileLine)), 0);  // creates the folder
  EXPECT_EQ(ReadSystemdExecStart("svc"), std::optional<std::string>(kHostileLine));
  ASSERT_EQ(WriteSystemdUnit("svc", Unit("\"/bin/true\" sc@RUN -b")), 0);
  EXPECT_EQ(ReadSystemdExecStart("svc"), std::optional<std::string>("\"/bin/true\" sc@RUN -b"));
  // A single entry shows that rewriting replaced the file without leaving a temporary one.
  EXPECT_EQ(std::distance(fs::directory_iterator(fUnits), {}), 1);  // no temporary left
  EXPECT_EQ(DeleteSystemdUnit("svc"), 0);
  EXPECT_EQ(DeleteSystemdUnit("svc"), ENOENT);
  EXPECT_FALSE(ReadSystemdExecStart("svc"));
}

TEST_F(SystemdUnitFolder, ExecStartIsReadFromTheServiceSection) {
  fs::create_directories(fUnits);
  // Only ExecStart in [Service] counts: spaces around '=' are trimmed, CR LF is accepted, and $$
  // is unescaped to $.
  std::ofstream(fUnits / "svc.service") << "[Unit]\nExecStart=/wrong\n[Service]\n"
                                           "  ExecStart = \"/bin/a\" sc@RUN $$x\r\n[Install]\n";
  EXPECT_EQ(ReadSystemdExecStart("svc"), std::optional<std::string>("\"/bin/a\" sc@RUN $x"));
  std::ofstream(fUnits / "other.service") << "[Service]\nType=notify\n";
  // A unit without ExecStart reads as nullopt.
  EXPECT_FALSE(ReadSystemdExecStart("other"));
}

TEST_F(SystemdUnitFolder, UnwritableFolderAndBadNamesAreErrors) {
  // Names holding a path or starting with '-' give EINVAL, and nothing is written outside the
  // folder.
  EXPECT_EQ(WriteSystemdUnit("../escape", Unit("x")), EINVAL);
  EXPECT_EQ(WriteSystemdUnit("-x", Unit("x")), EINVAL);
  EXPECT_FALSE(fs::exists(fDir / "escape.service"));
  std::ofstream(fDir / "file") << "not a folder";
  UseUnitDir(fDir / "file" / "units");  // root may write anywhere, not below a file
  EXPECT_EQ(WriteSystemdUnit("svc", Unit("x")), ENOTDIR);
  EXPECT_EQ(DeleteSystemdUnit("svc"), ENOTDIR);
}

TEST_F(SystemdUnitFolder, SystemdAcceptsTheUnit) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed; the unit is not verified";
  ASSERT_EQ(WriteSystemdUnit("vtr_test", Unit(kHostileLine)), 0);
  const std::string command = "/usr/bin/systemd-analyze verify '" +
                              (fUnits / "vtr_test.service").string() + "' 2>&1";
  // The deleter closes the pipe if an ASSERT returns early; release() hands the stream to the
  // explicit pclose, whose exit status is checked.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  std::array<char, 256> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), pipe.get())) output.append(buf.data(), n);
  EXPECT_EQ(pclose(pipe.release()), 0) << output;
  EXPECT_EQ(output, "");  // no warning: no unknown escape, no stray directive
}

TEST(SystemdUnitDir, SystemFolderByDefault) {
  unsetenv("SS_SYSTEMD_UNIT_DIR");
  EXPECT_EQ(SystemdUnitDir(), "/etc/systemd/system");
  // The trailing slash and the ".." are resolved before comparing with the system folder.
  EXPECT_TRUE(IsSystemUnitDir("/etc/systemd/system/"));
  EXPECT_TRUE(IsSystemUnitDir("/etc/systemd/../systemd/system"));
  EXPECT_FALSE(IsSystemUnitDir("/tmp/units"));
}

TEST(ServiceSignals, SignalsBecomeControls) {
  ASSERT_EQ(InstallServiceSignals(), 0);
  ASSERT_EQ(InstallServiceSignals(), 0);  // once per process; a second call is harmless
  struct Case {
    int signal;
    TServiceControl control;
  } cases[] = {{SIGTERM, svcStop}, {SIGUSR1, svcInterrogate}};
  for (const Case& c : cases) {
    // raise runs the handler before it returns, so the control is already queued when
    // WaitServiceControl reads.
    raise(c.signal);
    EXPECT_EQ(WaitServiceControl(), std::optional<TServiceControl>(c.control)) << c.signal;
  }
  // PostServiceControl queues a control directly, without a signal.
  PostServiceControl(svcWake);
  EXPECT_EQ(WaitServiceControl(), std::optional<TServiceControl>(svcWake));
}

// Controls that find the channel full are counted, not lost without a word.
TEST(ServiceSignals, FullChannelCountsWhatItDrops) {
  ASSERT_EQ(InstallServiceSignals(), 0);
  EXPECT_EQ(TakeDroppedControls(), 0u);
  // More than a pipe holds (64 KiB on Linux).
  constexpr int kPosted = 70000;
  for (int i = 0; i < kPosted; ++i) PostServiceControl(svcWake);
  raise(SIGTERM);  // from a signal handler, too
  const uint32_t dropped = TakeDroppedControls();
  EXPECT_GE(dropped, 1u + kPosted - 65536);
  // Taking the count resets it to zero.
  EXPECT_EQ(TakeDroppedControls(), 0u);
  // The pipe was already full when SIGTERM came, so exactly the kept svcWake controls remain to
  // drain.
  for (uint32_t taken = 0; taken < kPosted + 1 - dropped; ++taken)
    ASSERT_EQ(WaitServiceControl(), std::optional<TServiceControl>(svcWake));
  PostServiceControl(svcStop);
  // Once drained, the channel delivers new controls again.
  EXPECT_EQ(WaitServiceControl(), std::optional<TServiceControl>(svcStop));
}

TEST(Systemctl, AbsentOrRunWithoutShell) {
  if (SystemctlPath().empty()) {
    EXPECT_EQ(RunSystemctl({"--version"}), -1);
    return;
  }
  // Arguments reach systemctl as separate words with no shell, so "--version; exit 0" is an
  // unknown option and fails.
  EXPECT_EQ(RunSystemctl({"--version"}), 0);
  // An argument is one word for systemctl, never shell text.
  EXPECT_NE(RunSystemctl({"--version; exit 0"}), 0);
}

}  // namespace
}  // namespace ostrel
