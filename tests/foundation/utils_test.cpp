/*
 * Checks assorted helpers: host name and local address, IP text parsing, GUID generation, unique
 * file names, directory listing, path normalising and the RunExclusive lock. File tests run in a
 * fresh directory under the gtest temp directory, named with a GUID and removed in TearDown, so
 * runs do not see each other's files.
 */
#include "foundation/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "foundation/root.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(Utils, ComputerNameAndLocalIp) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  // ComputerName is expected to equal the host name, cut to at most 100 characters.
  EXPECT_EQ(ComputerName(), std::string(host).substr(0, 100));
  std::string ip = LocalIp("0.0.0.0");
  std::array<uint8_t, 8> addr{};
  // Whatever LocalIp returns must parse as an address.
  EXPECT_TRUE(StrToIp(ip, addr)) << ip;
}

TEST(Utils, StrToIp) {
  std::array<uint8_t, 8> addr;
  addr.fill(0xEE);
  // StrToIp finds the dotted quad inside surrounding text. It writes the four bytes and zeroes the
  // remaining four of the eight-byte array.
  EXPECT_TRUE(StrToIp("host at 192.168.1.10", addr));
  EXPECT_EQ(addr, (std::array<uint8_t, 8>{192, 168, 1, 10, 0, 0, 0, 0}));
  EXPECT_TRUE(StrToIp("0.0.0.0", addr));
  EXPECT_EQ(addr, (std::array<uint8_t, 8>{}));

  addr.fill(0xEE);
  const char* refused[] = {"", "localhost", "1.2.3", "256.1.1.1", "1.2.3.4:8080",
                           "10.0.0.1 port 5", "1.2.3.4.5", "v2 1.2.3.4"};
  for (const char* text : refused) {
    EXPECT_FALSE(StrToIp(text, addr)) << text;
    // Each refused text must leave the array untouched; the first byte staying 0xEE shows it.
    EXPECT_EQ(addr[0], 0xEE) << "changed by " << text;
  }
}

TEST(Utils, NewGuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string guid = NewGuid();
    ASSERT_EQ(guid.size(), 32u);
    // Each GUID is 32 upper-case hex digits, and all 100 generated must be distinct.
    EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF"), std::string::npos) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

class UtilsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = fs::path(::testing::TempDir()) / ("utils_" + NewGuid());
    fs::create_directories(fDir / "sub" / "deeper");
  }
  void TearDown() override { fs::remove_all(fDir); }
  void Touch(const fs::path& APath) { std::ofstream(APath) << "x"; }
  fs::path fDir;
};

TEST_F(UtilsFiles, UniqueFileName) {
  std::string dir = fDir.string() + "/";
  std::string name = UniqueFileName("pre_", dir);
  // The name is the directory, plus the 4-character prefix, plus 32 characters that match the GUID
  // length.
  ASSERT_EQ(name.size(), dir.size() + 4 + 32);
  EXPECT_EQ(name.rfind(dir + "pre_", 0), 0u);
  EXPECT_FALSE(fs::exists(name));
  EXPECT_NE(UniqueFileName("pre_", dir), name);
}

TEST_F(UtilsFiles, ListFiles) {
  Touch(fDir / "a.py");
  Touch(fDir / "b.txt");
  Touch(fDir / "noext");
  Touch(fDir / "sub" / "c.py");
  Touch(fDir / "sub" / "deeper" / "d.py");
  fs::create_directory(fDir / "dir.py");
  fs::create_symlink(fDir / "sub", fDir / "link.py");
  const std::string d = fDir.string();
  // Without recursion, only the regular file a.py matches. The directory dir.py and the symlink
  // link.py are left out.
  EXPECT_EQ(ListFiles(d, false, "*.py"), (std::vector<std::string>{d + "/a.py"}));
  EXPECT_EQ(ListFiles(d, true, "*.py"),
            (std::vector<std::string>{d + "/a.py", d + "/sub/c.py", d + "/sub/deeper/d.py"}));
  // "*.*" is expected to match a name without a dot as well.
  EXPECT_EQ(ListFiles(d, false, "*.*"),
            (std::vector<std::string>{d + "/a.py", d + "/b.txt", d + "/noext"}));
  // A missing directory and an empty path both give an empty list, not an error.
  EXPECT_TRUE(ListFiles(d + "/missing", true, "*").empty());
  EXPECT_TRUE(ListFiles("", true, "*").empty());
}

TEST(Utils, NormalizePath) {
  // Each case shows the expected rules: backslashes become slashes, runs of separators collapse,
  // the flag adds a trailing slash, an empty path stays empty, and "/" stays "/".
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"", true, ""},
      {"/var//log\\ss", true, "/var/log/ss/"},
      {"/var//log\\ss/", true, "/var/log/ss/"},
      {"/a\\\\\\b////c", false, "/a/b/c"},
      {"/", true, "/"},
  };
  for (const auto& [path, trailing, expected] : cases)
    EXPECT_EQ(NormalizePath(path, trailing), expected) << path;
}

TEST(Utils, NormalizePathRelativeGoesBelowWorkDir) {
  std::string work = WorkDir();
  if (!work.empty() && work.back() == '/') work.pop_back();
  // A relative path is placed under WorkDir, which is used with its trailing slash removed.
  EXPECT_EQ(NormalizePath("logs\\\\today", true), work + "/logs/today/");
  EXPECT_EQ(NormalizePath("logs", false), work + "/logs");
}

TEST(Utils, RunExclusiveSerialisesAndReleasesOnFailure) {
  // The exception reaches the caller. The calls after it would block if the lock had been kept.
  EXPECT_THROW(RunExclusive([] { throw std::runtime_error("fail"); }), std::runtime_error);
  bool nested = false;
  RunExclusive([&] { RunExclusive([&] { nested = true; }); });  // re-entrant
  EXPECT_TRUE(nested);

  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto work = [&] {
    for (int i = 0; i < 200; ++i)
      RunExclusive([&] {
        // If two threads are inside at once, the counter exceeds 1 and the overlap is recorded.
        if (++inside > 1) overlapped = true;
        std::this_thread::yield();
        --inside;
      });
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace ostrel
