// The file-safety primitives: exact modes whatever the umask, no link followed, no
// FIFO opened, and what makes a folder unfit to be used.
#include "platform/safe_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/process_test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary folder and a known umask. fOldMask's initializer runs
// umask(022) when the fixture is constructed, before SetUp, and saves the previous mask for
// TearDown to restore.
class SafeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = test::MakeTempDir("safe_files_test_");
    ASSERT_FALSE(fDir.empty());
  }
  void TearDown() override {
    umask(fOldMask);
    fs::remove_all(fDir);
  }
  // lstat reports a symlink's own mode, not its target's; the result is 0 when the path is absent,
  // so a missing entry fails the mode checks instead of crashing.
  mode_t Mode(const fs::path& APath) const {
    struct stat info {};
    return lstat(APath.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  fs::path fDir;
  mode_t fOldMask = umask(022);
};

TEST_F(SafeFilesTest, ModesAreExactWhateverTheUmask) {
  // A mask of 0, 022 or 077 would change ordinary creation modes; the expectations require 0700,
  // 0750 and 0640 every time.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    umask(mask);
    // Each round gets a new folder because the name holds the mask in decimal: 022 gives "m18",
    // 077 gives "m63".
    const fs::path dir = fDir / ("m" + std::to_string(mask));
    std::string problem;
    const int fd = MakeCheckedFolderAt(AT_FDCWD, dir, kPrivateFolderMode, TFolderOwner::kSelf, &problem);
    ASSERT_GE(fd, 0) << problem;
    close(fd);
    EXPECT_EQ(Mode(dir), 0700u) << mask;
    // An empty string means success; the call creates both "a" and "b" below the base with the
    // shared folder mode.
    EXPECT_EQ(PrepareConfiguredFolder(dir.string(), (dir / "a" / "b").string(), kSharedFolderMode), "");
    EXPECT_EQ(Mode(dir / "a" / "b"), 0750u) << mask;
    const int file = OpenFileForWrite(AT_FDCWD, dir / "a" / "log", TOpenWrite::kNew, O_APPEND,
                                      kSharedFileMode, &problem);
    ASSERT_GE(file, 0) << problem;
    close(file);
    EXPECT_EQ(Mode(dir / "a" / "log"), 0640u) << mask;
  }
}

TEST_F(SafeFilesTest, OpenForWriteFollowsNoLinkAndTakesOnlyRegularFiles) {
  std::ofstream(fDir / "target") << "keep";
  fs::create_symlink(fDir / "target", fDir / "link");
  mkfifo((fDir / "fifo").c_str(), 0666);
  std::ofstream(fDir / "existing") << "old";
  struct TCase {
    const char* name;
    TOpenWrite how;
    bool opens;
    const char* reason;
  } cases[] = {
      {"link", TOpenWrite::kNewOrExisting, false, "символическая ссылка"},
      {"fifo", TOpenWrite::kNewOrExisting, false, ""},  // not opened (no reader) or refused
      {"existing", TOpenWrite::kNew, false, "File exists"},
      {"existing", TOpenWrite::kNewOrExisting, true, ""},
      {"fresh", TOpenWrite::kNew, true, ""},
  };
  for (const auto& c : cases) {
    std::string problem;
    bool created = false;
    // created is set only when the call made a new file, so the expectations allow it just for
    // "fresh".
    const int fd = OpenFileForWrite(AT_FDCWD, fDir / c.name, c.how, O_APPEND, kSharedFileMode,
                                    &problem, &created);
    EXPECT_EQ(fd >= 0, c.opens) << c.name;
    if (fd >= 0) close(fd);
    if (!c.opens) {
      // rfind(..., 0) == 0 checks that the problem text starts with "<path>: <reason>"; for the
      // FIFO the reason is empty, so only the path prefix is checked, whichever way the open
      // failed.
      EXPECT_EQ(problem.rfind((fDir / c.name).string() + ": " + c.reason, 0), 0u) << problem;
    }
    EXPECT_EQ(created, std::string(c.name) == "fresh") << c.name;
  }
  // With a reader at the other end the FIFO opens, and is refused as no regular file.
  const int reader = open((fDir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  std::string problem;
  EXPECT_EQ(OpenFileForWrite(AT_FDCWD, fDir / "fifo", TOpenWrite::kNewOrExisting, 0,
                             kSharedFileMode, &problem), -1);
  EXPECT_EQ(problem, (fDir / "fifo").string() + ": не обычный файл");
  close(reader);
  // The target's text is unchanged, so the write through "link" did not follow the link.
  EXPECT_EQ(test::ReadAll(fDir / "target"), "keep");
  EXPECT_EQ(OpenRegularAt(AT_FDCWD, fDir / "fifo", O_RDONLY), -1);
  EXPECT_EQ(OpenRegularAt(AT_FDCWD, fDir / "link", O_RDONLY), -1);
}

TEST_F(SafeFilesTest, RemoveTreeRemovesLinksNotWhatTheyPointTo) {
  fs::create_directories(fDir / "outside" / "full");
  std::ofstream(fDir / "outside" / "full" / "data") << "x";
  fs::create_directories(fDir / "tree" / "sub");
  std::ofstream(fDir / "tree" / "sub" / "file") << "x";
  fs::create_symlink(fDir / "outside", fDir / "tree" / "sub" / "link");
  mkfifo((fDir / "tree" / "fifo").c_str(), 0666);
  // RemoveTreeAt works relative to an open directory descriptor, and the test closes the
  // descriptor itself.
  const int dir = open(fDir.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(RemoveTreeAt(dir, "tree"));
  close(dir);
  // symlink_status keeps the check from following a link, so a leftover link named tree would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fDir / "tree")));
  // The link inside the tree was removed, not the folder it pointed to.
  EXPECT_TRUE(fs::exists(fDir / "outside" / "full" / "data"));
}

TEST_F(SafeFilesTest, ConfiguredFolderRules) {
  // Only root can give entries to another uid; without root the "foreign" entries belong to the
  // test's own user and are expected to be usable.
  const bool root = geteuid() == 0;
  fs::create_directories(fDir / "open");
  fs::permissions(fDir / "open", fs::perms(0777));
  fs::create_directories(fDir / "sticky");
  fs::permissions(fDir / "sticky", fs::perms(01777));
  fs::create_directories(fDir / "real");
  fs::create_symlink(fDir / "real", fDir / "own-link");
  fs::create_symlink(fDir / "real", fDir / "foreign-link");
  fs::create_directories(fDir / "foreign");
  if (root) {
    lchown((fDir / "foreign-link").c_str(), 65534, 65534);
    chown((fDir / "foreign").c_str(), 65534, 65534);
  }
  struct TCase {
    std::string base, dir;
    std::string refused;  // "" when usable, else the start of the problem
  } cases[] = {
      {"new/logs", "new/logs/day", ""},
      {"open", "open", "open: доступна на запись группе или другим пользователям"},
      {"open/logs", "open/logs", "open: доступна на запись группе или другим пользователям"},
      {"sticky", "sticky", "sticky: доступна на запись группе или другим пользователям"},
      {"sticky/logs", "sticky/logs", ""},  // others cannot move what is ours there
      {"own-link", "own-link/day", ""},
      {"foreign-link", "foreign-link/day", root ? "foreign-link: символическая ссылка другого пользователя" : ""},
      {"foreign-link/logs", "foreign-link/logs", root ? "foreign-link: символическая ссылка другого пользователя" : ""},
      {"foreign", "foreign", root ? "foreign: принадлежит другому пользователю (uid 65534)" : ""},
      {"real", "elsewhere", "elsewhere: не лежит в"},
  };
  // A folder that group or others may write is refused whether it is the base or holds the folder;
  // inside a sticky base a folder is accepted; a folder outside the base is refused.
  for (const auto& c : cases) {
    const std::string problem =
        PrepareConfiguredFolder((fDir / c.base).string(), (fDir / c.dir).string(), kSharedFolderMode);
    if (c.refused.empty()) {
      EXPECT_EQ(problem, "") << c.dir;
    } else {
      EXPECT_EQ(problem.rfind((fDir / c.refused).string(), 0), 0u) << c.dir << ": " << problem;
    }
  }
  EXPECT_FALSE(fs::exists(fDir / "real" / "logs"));
}

TEST_F(SafeFilesTest, FolderProblemNamesWhatIsWrong) {
  // A hand-built stat record tests the rules without any file.
  struct stat info {};
  info.st_mode = S_IFDIR | 0755;
  info.st_uid = geteuid();
  EXPECT_EQ(FolderProblem(info, TFolderOwner::kSelf), "");
  // The sticky bit does not excuse a folder that others may write.
  info.st_mode = S_IFDIR | 01777;
  EXPECT_EQ(FolderProblem(info, TFolderOwner::kSelf), "доступна на запись группе или другим пользователям");
  info.st_mode = S_IFDIR | 0700;
  info.st_uid = geteuid() + 1;
  EXPECT_NE(FolderProblem(info, TFolderOwner::kSelf), "");
  info.st_uid = 0;
  // uid 0 passes under kSelfOrRoot; under kSelf the other uid above was refused.
  EXPECT_EQ(FolderProblem(info, TFolderOwner::kSelfOrRoot), "");
  // A link is reported as a link, not by its 0777 write bits.
  info.st_mode = S_IFLNK | 0777;
  EXPECT_EQ(FolderProblem(info, TFolderOwner::kSelfOrRoot), "символическая ссылка");
}

}  // namespace
}  // namespace ostrel
