// The control socket: one request line, one answer line, for the owner and root only;
// a client that says nothing, too much or is someone else gets a refusal, and the
// next client is served all the same.
#include "platform/control_socket.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/process_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using namespace std::chrono_literals;

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = test::MakeTempDir("ss_control_");
    ASSERT_FALSE(fDir.empty());
    fPath = (fDir / "control").string();
  }
  void TearDown() override {
    fSocket.Close();
    fs::remove_all(fDir);
  }
  void Open() {
    ASSERT_EQ(fSocket.Open(fPath, [this](const std::string& ARequest) {
                ++fHandled;
                return "echo " + ARequest;
              }),
              0);
  }
  std::string Ask(const std::string& ARequest) {
    int err = 0;
    return AskControlSocket(fPath, ARequest, 30s, err).value_or("<error " + std::to_string(err) + ">");
  }
  // A raw client that sends ABytes as they are and reads the answer line.
  std::string Raw(const std::string& ABytes) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, fPath.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!ABytes.empty()) {
      EXPECT_EQ(send(fd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(ABytes.size()));
    }
    std::string answer;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
  }

  fs::path fDir;
  std::string fPath;
  TControlSocket fSocket;
  std::atomic<int> fHandled{0};
};

TEST_F(ControlSocket, AnswersEachRequestAndIsClosedToOthersByItsMode) {
  Open();
  EXPECT_EQ(Ask("reload"), "echo reload");
  EXPECT_EQ(Ask("status"), "echo status");
  struct stat st {};
  ASSERT_EQ(lstat(fPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fSocket.Close();
  EXPECT_FALSE(fs::exists(fPath));
  int err = 0;
  EXPECT_FALSE(AskControlSocket(fPath, "reload", 1s, err));
  EXPECT_EQ(err, ENOENT);
}

TEST_F(ControlSocket, BadClientsAreRefusedAndTheNextIsServed) {
  Open();
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"says nothing and waits", ""},
      {"line without an end", "reload"},
      {"overlong line", std::string(TControlSocket::kMaxRequest + 1, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Raw(c.bytes), "refused: no request line") << c.name;
    EXPECT_EQ(Ask("reload"), "echo reload") << c.name;
  }
  EXPECT_EQ(fHandled, 3);
}

TEST_F(ControlSocket, ALeftSocketIsReplacedAnythingElseIsNot) {
  Open();
  fSocket.Close();
  // A socket file of an earlier run that ended without removing it.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, fPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  Open();
  EXPECT_EQ(Ask("x"), "echo x");
  fSocket.Close();
  fs::create_directory(fPath);
  EXPECT_EQ(fSocket.Open(fPath, [](const std::string&) { return std::string(); }), EADDRINUSE);
  EXPECT_TRUE(fs::is_directory(fPath));
}

// A request whose handling ends the program closes the socket from its own thread.
TEST_F(ControlSocket, CloseFromTheServingThreadRemovesTheSocket) {
  ASSERT_EQ(fSocket.Open(fPath,
                         [this](const std::string&) {
                           fSocket.Close();
                           return std::string("closing");
                         }),
            0);
  EXPECT_EQ(Ask("quit"), "closing");
  EXPECT_FALSE(fs::exists(fPath));
}

TEST_F(ControlSocket, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  Open();
  // The mode alone would stop nobody at connect(); open it to show the peer check.
  chmod(fDir.c_str(), 0755);
  chmod(fPath.c_str(), 0666);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    int err = 0;
    const auto answer = AskControlSocket(fPath, "reload", 30s, err);
    _exit(answer && *answer == "refused: not allowed" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fHandled, 0);
}

}  // namespace
