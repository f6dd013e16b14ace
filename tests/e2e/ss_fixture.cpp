// The end-to-end fixture: ss as a child process, the kernel as an in-process peer.
#include "tests/e2e/ss_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "link/ansi_text.h"

namespace ostrel {

namespace fs = std::filesystem;

bool WaitUntil(const std::function<bool()>& ACondition, std::chrono::milliseconds ATimeout) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

std::string ReadAll(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  for (size_t pos = AText.find(APart); pos != std::string::npos; pos = AText.find(APart, pos + 1))
    ++n;
  return n;
}

}  // namespace

void SsE2eTest::SetUp() {
  std::string templ = (fs::temp_directory_path() / "ss_e2e_XXXXXX").string();
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  fDir = templ;
  fWork = fDir / "work";
  for (const char* sub : {"work", "tmp", "cfg", "logs"}) fs::create_directories(fDir / sub);
  fSim = std::make_unique<TKernelSim>(fPeer, 700);
  fPeer.SetOnFrame([this](const TPeerFrame& AFrame) { fSim->OnFrame(AFrame); });
  fPeer.Start();
}

void SsE2eTest::TearDown() {
  if (fPid > 0) {
    kill(fPid, SIGTERM);
    if (WaitExit() == -1 && fPid > 0) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
  }
  fPeer.Stop();
  // A sanitizer build of ss reports its findings on its output.
  const std::string output = ReadAll(fDir / "out");
  for (const char* finding : {"runtime error:", "ERROR: AddressSanitizer", "WARNING: ThreadSanitizer"})
    EXPECT_EQ(output.find(finding), std::string::npos) << "ss reported: " << finding;
  if (HasFailure()) {
    std::cerr << "--- app log ---\n" << AppLog() << "--- err log ---\n" << ErrLog()
              << "--- output ---\n" << ReadAll(fDir / "out") << std::endl;
  }
  fs::remove_all(fDir);
}

void SsE2eTest::StartServer(uint16_t APort) {
  std::ofstream(fDir / "cfg" / "ventar.ini")
      << "[LOGS]\nALL_LOGS_PATH=" << (fDir / "logs").string() << "\n"
      << "[KRN]\nKRN_SERVER=127.0.0.1\nKRN_PORT=" << (APort ? APort : fPeer.Port()) << "\n"
      << "[SS\\1]\n{kernel}.RequestTimeout=" << fRequestTimeout << "\n";
  const char* bin = std::getenv("SS_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "SS_BINARY_DIR is not set";
  const std::string exe = (fs::path(bin) / "app" / "ss").string();
  ASSERT_TRUE(fs::exists(exe)) << exe;
  const std::string config = "-config:" + (fDir / "cfg").string();
  const std::string tmp = (fDir / "tmp").string();
  const std::string out = (fDir / "out").string();
  fPid = fork();
  ASSERT_GE(fPid, 0);
  if (fPid == 0) {
    setenv("TMPDIR", tmp.c_str(), 1);
    if (chdir(fWork.c_str()) != 0) _exit(120);
    const int in = open("/dev/null", O_RDONLY);
    const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(config.c_str()),
                               const_cast<char*>("-loglevel:trace")};
    for (std::string& arg : fExtraArgs) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(121);
  }
  if (APort == 0) WaitRegistered(1);
  else ASSERT_TRUE(WaitAppLog("msghandler=")) << "registration not accepted";
}

void SsE2eTest::WaitRegistered(int ACount) {
  ASSERT_TRUE(fPeer.WaitFrame(5, static_cast<size_t>(ACount - 1), kE2eTimeout))
      << "no REGISTER_QUERY #" << ACount;
  // Events sent before the server took the kernel's reply would be dropped.
  ASSERT_TRUE(WaitAppLog("msghandler=", static_cast<size_t>(ACount)))
      << "registration #" << ACount << " not accepted";
}

std::string SsE2eTest::WaitRequest(uint16_t ACode, size_t AIndex) {
  const auto frame = fPeer.WaitFrame(ACode, AIndex, kE2eTimeout);
  return frame ? AnsiToUtf8(frame->fPayload) : std::string();
}

std::string SsE2eTest::ReadLog(const char* APrefix) const {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(fDir / "logs", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().filename().string().starts_with(APrefix)) return ReadAll(it->path());
  return "";
}

std::string SsE2eTest::AppLog() const { return ReadLog("app_"); }
std::string SsE2eTest::ErrLog() const { return ReadLog("err_"); }

size_t SsE2eTest::CountInAppLog(const std::string& AText) const { return Count(AppLog(), AText); }

bool SsE2eTest::WaitAppLog(const std::string& AText, size_t ACount) {
  return WaitUntil([&] { return Count(AppLog(), AText) >= ACount; });
}

bool SsE2eTest::WaitErrLog(const std::string& AText, size_t ACount) {
  return WaitUntil([&] { return Count(ErrLog(), AText) >= ACount; });
}

int SsE2eTest::WaitExit() {
  int status = 0;
  if (!WaitUntil([&] { return waitpid(fPid, &status, WNOHANG) == fPid; })) return -1;
  fPid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ostrel
