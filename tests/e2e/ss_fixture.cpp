// The end-to-end fixture: ss as a child process, the kernel as an in-process peer.
#include "tests/e2e/ss_fixture.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "link/ansi_text.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// Counts every occurrence, overlapping ones included, because the next search starts one character
// past the last match: "aa" occurs twice in "aaa".
size_t Count(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  for (size_t pos = AText.find(APart); pos != std::string::npos; pos = AText.find(APart, pos + 1))
    ++n;
  return n;
}

}  // namespace

// With no value argument the kernel receives the command as CommandText(ATag) gives it, with
// intParam1 -1; HasCommand compares the payload with that text byte for byte.
std::string CommandScript(const std::string& ATag) {
  return "import VentarModule as vm\n"
         "def SCRIPT(h):\n"
         "    vm.send_command(h, '" + ATag + "', 0)\n";
}

std::string CommandText(const std::string& ACustNum) {
  return "<command>0</command><custnum>" + ACustNum + "</custnum><intParam1>-1</intParam1>";
}

// The state read for ACustNum is formatted with %d into the tag, so the kernel receives a customer
// number such as "ATag:7".
std::string ReadingScript(const std::string& ATag, const std::string& ACustNum) {
  return "import VentarModule as vm\n"
         "def SCRIPT(h):\n"
         "    vm.send_command(h, '" + ATag + ":%d' % vm.get_state(h, '" + ACustNum + "'), 0)\n";
}

// PYENV_ROOT wins over HOME/.pyenv, and /root/.pyenv is used when HOME is unset. A version folder
// matches only by the prefix "AVersion.", so "3.1" never picks "3.10.4". Among several patch
// versions the first one the directory iteration yields is taken, and any iteration error ends the
// search with an empty path.
fs::path PyenvLib(const std::string& AVersion) {
  const char* home = std::getenv("HOME");
  const fs::path root = std::getenv("PYENV_ROOT") ? fs::path(std::getenv("PYENV_ROOT"))
                                                  : fs::path(home ? home : "/root") / ".pyenv";
  std::error_code ec;
  for (fs::directory_iterator it(root / "versions", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(AVersion + ".")) continue;
    // Up to 3.7 the library carries the "m" of its build flags.
    for (const char* flags : {"", "m"})
      if (fs::exists(it->path() / "lib" / ("libpython" + AVersion + flags + ".so.1.0")))
        return it->path() / "lib";
  }
  return {};
}

// "3.9" becomes "V3.9" and then "V3_9", because test names allow no dots.
std::string PythonCaseName(const std::string& AVersion) {
  std::string name = AVersion.empty() ? "Found" : "V" + AVersion;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// The frame handler is installed before the peer starts, so no frame arrives without the simulator
// seeing it. The peer starts here, before any server, so that LaunchServer can write its port into
// the configuration.
void SsE2eTest::SetUp() {
  fDir = test::MakeTempDir("ss_e2e_");
  ASSERT_FALSE(fDir.empty());
  fWork = fDir / "work";
  for (const char* sub : {"work", "tmp", "cfg", "logs"}) fs::create_directories(fDir / sub);
  fSim = std::make_unique<TKernelSim>(fPeer, 700);
  fPeer.SetOnFrame([this](const TPeerFrame& AFrame) { fSim->OnFrame(AFrame); });
  fPeer.Start();
}

// SIGTERM first; when WaitExit gives -1 (time-out, or death by a signal) the child is killed
// outright.
void SsE2eTest::TearDown() {
  if (fPid > 0) {
    kill(fPid, SIGTERM);
    if (WaitExit() == -1) test::KillChild(fPid);
  }
  // The peer is stopped only after the server has ended, so the server does not lose its kernel
  // while still running.
  fPeer.Stop();
  // A sanitizer build of ss reports its findings on its output.
  const std::string output = test::ReadAll(fDir / "out");
  for (const char* finding : {"runtime error:", "ERROR: AddressSanitizer", "WARNING: ThreadSanitizer"})
    EXPECT_EQ(output.find(finding), std::string::npos) << "ss reported: " << finding;
  // The logs are dumped before the folder is removed below, because afterwards nothing of the run
  // is left.
  if (HasFailure()) {
    std::cerr << "--- app log ---\n" << AppLog() << "--- err log ---\n" << ErrLog()
              << "--- output ---\n" << test::ReadAll(fDir / "out") << std::endl;
  }
  fs::remove_all(fDir);
}

// An empty AVersion leaves everything as it is; any other version overwrites fExtraArgs as a
// whole, not only adds to them.
bool SsE2eTest::UsePython(const std::string& AVersion) {
  if (AVersion.empty()) return true;
  const fs::path lib = PyenvLib(AVersion);
  if (lib.empty()) return false;
  fExtraArgs = {"-pyhome:" + lib.string()};
  return true;
}

// APort 0 means the in-process peer, where the REGISTER_QUERY frame itself can be awaited. With an
// outside kernel only the server's log shows that registration was accepted.
void SsE2eTest::StartServer(uint16_t APort) {
  LaunchServer(APort);
  if (HasFatalFailure()) return;
  if (!test::TestPythonVersion().empty()) {
    ASSERT_TRUE(WaitAppLog("TPythonEngine v" + test::TestPythonVersion() + " "))
        << "Python " << test::TestPythonVersion() << " not loaded";
  }
  // Returns as soon as the first registration is accepted.
  if (APort == 0) WaitRegistered(1);
  else ASSERT_TRUE(WaitAppLog("msghandler=")) << "registration not accepted";
}

// The configuration is written afresh at every launch, so fRequestTimeout and fConfigTail must be
// set before this call. KRN_PORT is APort when it is nonzero, otherwise the peer's own port.
void SsE2eTest::LaunchServer(uint16_t APort) {
  std::ofstream(fDir / "cfg" / "ventar.ini")
      << "[LOGS]\nALL_LOGS_PATH=" << (fDir / "logs").string() << "\n"
      << "[KRN]\nKRN_SERVER=127.0.0.1\nKRN_PORT=" << (APort ? APort : fPeer.Port()) << "\n"
      << "[SS\\1]\n{kernel}.RequestTimeout=" << fRequestTimeout << "\n"
      << fConfigTail;
  const fs::path exe = test::BuiltProgram("app/ss");
  ASSERT_FALSE(exe.empty()) << "SS_BINARY_DIR is not set";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  test::TChildSpec child;
  child.Exe = exe;
  // The order of the arguments is fixed: lead arguments, configuration, log level, the test's
  // Python switches, then fExtraArgs.
  child.Args = fLeadArgs;
  child.Args.push_back("-config:" + (fDir / "cfg").string());
  child.Args.push_back("-loglevel:trace");
  for (const auto& s : test::TestPythonSwitches()) child.Args.push_back(s);
  child.Args.insert(child.Args.end(), fExtraArgs.begin(), fExtraArgs.end());
  child.WorkDir = fWork;
  child.Output = fDir / "out";
  // TMPDIR points into the test's folder, so TearDown's remove_all also removes the server's
  // temporary files.
  child.Env = {{"TMPDIR", (fDir / "tmp").string()}};
  child.Env.insert(child.Env.end(), fExtraEnv.begin(), fExtraEnv.end());
  fPid = test::StartChild(child);
  ASSERT_GE(fPid, 0);
}

void SsE2eTest::WaitRegistered(int ACount) {
  // WaitFrame counts from 0 while ACount counts from 1, so ACount 1 waits for frame index 0.
  ASSERT_TRUE(fPeer.WaitFrame(kKivoRegisterQuery, static_cast<size_t>(ACount - 1), kE2eTimeout))
      << "no REGISTER_QUERY #" << ACount;
  // Events sent before the server took the kernel's reply would be dropped.
  ASSERT_TRUE(WaitAppLog("msghandler=", static_cast<size_t>(ACount)))
      << "registration #" << ACount << " not accepted";
}

std::string SsE2eTest::WaitRequest(uint16_t ACode, size_t AIndex) {
  const auto frame = fPeer.WaitFrame(ACode, AIndex, kE2eTimeout);
  // The payload is converted with AnsiToUtf8, so the tests can compare it with UTF-8 literals.
  return frame ? AnsiToUtf8(frame->fPayload) : std::string();
}

// Returns the first file under logs whose name starts with APrefix, searching subfolders as well.
fs::path SsE2eTest::FindLog(const char* APrefix) const {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(fDir / "logs", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().filename().string().starts_with(APrefix)) return it->path();
  return {};
}

std::string SsE2eTest::ReadLog(const char* APrefix) const {
  const fs::path path = FindLog(APrefix);
  return path.empty() ? std::string() : test::ReadAll(path);
}

// Reads the application log incrementally. The cache and every scan position are reset when the
// log is another file, its size cannot be read, or it has shrunk below what was cached.
void SsE2eTest::RefreshAppLog() const {
  const fs::path path = FindLog("app_");
  std::error_code ec;
  const auto size = path.empty() ? 0 : fs::file_size(path, ec);
  if (path != fAppLogPath || ec || size < fAppLogText.size()) {
    fAppLogPath = path;
    fAppLogText.clear();
    fAppLogScans.clear();
  }
  // Nothing new to read: there is no log, stat failed, or the size has not changed.
  if (path.empty() || ec || size == fAppLogText.size()) return;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(fAppLogText.size()));
  std::string more(size - fAppLogText.size(), '\0');
  in.read(more.data(), static_cast<std::streamsize>(more.size()));
  // gcount trims the buffer when the read came up short, so fAppLogText never gets zero padding.
  more.resize(static_cast<size_t>(in.gcount()));
  fAppLogText += more;
}

bool SsE2eTest::HasCommand(const std::string& ATag) const {
  const std::string text = CommandText(ATag);
  // The whole payload must equal the command text; a frame that only contains it does not count.
  return fPeer.HasFrame([&](const TPeerFrame& AFrame) {
    return AFrame.fCode == kKivoSendCommand && AFrame.fPayload == text;
  });
}

bool SsE2eTest::WaitCommand(const std::string& ATag) const {
  return test::WaitFor([&] { return HasCommand(ATag); });
}

std::string SsE2eTest::AppLog() const { return ReadLog("app_"); }
std::string SsE2eTest::ErrLog() const { return ReadLog("err_"); }

size_t SsE2eTest::CountInAppLog(const std::string& AText) const {
  RefreshAppLog();
  // Each distinct AText keeps its own scan state, which persists until RefreshAppLog resets the
  // cache.
  TLogScan& scan = fAppLogScans[AText];
  for (size_t pos = fAppLogText.find(AText, scan.fFrom); pos != std::string::npos;
       pos = fAppLogText.find(AText, pos + 1)) {
    ++scan.fCount;
    scan.fFrom = pos + 1;
  }
  // A match may still be cut off at the end of what has been read.
  if (fAppLogText.size() >= AText.size())
    scan.fFrom = std::max(scan.fFrom, fAppLogText.size() - AText.size() + 1);
  return scan.fCount;
}

bool SsE2eTest::WaitAppLog(const std::string& AText, size_t ACount) {
  return test::WaitFor([&] { return CountInAppLog(AText) >= ACount; });
}

bool SsE2eTest::WaitErrLog(const std::string& AText, size_t ACount) {
  // Unlike the application log, the error log is read and counted in full at every poll.
  return test::WaitFor([&] { return Count(ErrLog(), AText) >= ACount; });
}

// Uses the same time-out as every other wait in the fixture.
int SsE2eTest::WaitExit() { return test::WaitChild(fPid, kE2eTimeout); }

}  // namespace ostrel
