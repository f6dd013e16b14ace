#include "console/command_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/process_test_util.h"
#include "tests/support/wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(CommandFileLine, TakesTheFirstLineInTheMarkedEncoding) {
  struct {
    std::string data, line;
  } cases[] = {
      {"version\r\nquit\r\n", "version"},
      {"log list\nquit", "log list"},
      {"\xEF\xBB\xBFuptime\r\n", "uptime"},
      {std::string("\xFF\xFEv\0e\0r\0\r\0\n\0q\0", 14), "ver"},
      {std::string("\xFE\xFF\0l\0o\0g\0\n", 10), "log"},
      {std::string("\xFF\xFE\x12\x04", 4), "В"},
      {std::string("\x01\x02\0\x7F\xFF rest\nnext", 15), "????? rest"},
      {"\n second", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandFileLine(c.data, 100), c.line) << c.data;
}

TEST(CommandFileLine, CutsLongLinesAtACharacter) {
  EXPECT_EQ(CommandFileLine(std::string(500, 'x'), 100), std::string(100, 'x'));
  EXPECT_EQ(CommandFileLine("aВВ", 4), "aВ");  // "В" takes two bytes
}

class CommandFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fDir = test::MakeTempDir("command_file_test_");
    ASSERT_FALSE(fDir.empty());
    fs::create_directories(fDir / "tmp");
    fs::create_directories(fDir / "work");
    fPath = (fDir / "tmp" / "_stdin_X").string();
    fLink = (fDir / "work" / "@ss._stdin_").string();
  }
  void TearDown() override { fs::remove_all(fDir); }

  void Write(const std::string& APath, const std::string& AText) {
    std::ofstream(APath, std::ios::binary | std::ios::trunc) << AText;
  }

  fs::path fDir;
  std::string fPath, fLink;
};

TEST_F(CommandFileTest, RecreatesAMissingFileWithItsLink) {
  TCommandFile file(fPath, fLink);
  EXPECT_EQ(file.Look(), TCommandFile::cfMissing);
  ASSERT_TRUE(file.Recreate());
  EXPECT_TRUE(fs::is_regular_file(fPath));
  EXPECT_EQ(fs::file_size(fPath), 0u);
  EXPECT_EQ(fs::status(fPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(fs::is_symlink(fLink));
  EXPECT_EQ(fs::read_symlink(fLink), fPath);
  // The fresh empty file is not a command.
  EXPECT_EQ(file.Look(), TCommandFile::cfUnchanged);

  // Deleted while in use: created again, with a fresh link replacing a stale one.
  fs::remove(fPath);
  EXPECT_EQ(file.Look(), TCommandFile::cfMissing);
  ASSERT_TRUE(file.Recreate());
  EXPECT_EQ(fs::read_symlink(fLink), fPath);
  EXPECT_EQ(file.Look(), TCommandFile::cfUnchanged);
}

TEST_F(CommandFileTest, TakesTheLinesThroughTheLinkOneByOneAndEmptiesTheFile) {
  {
    TCommandFile file(fPath, fLink);
    ASSERT_TRUE(file.Recreate());
    Write(fLink, "version\r\n\nuptime\n");
    EXPECT_EQ(file.Look(), TCommandFile::cfChanged);
    EXPECT_EQ(file.Take(), "version");
    EXPECT_EQ(test::ReadAll(fPath), "");
    EXPECT_EQ(fs::status(fPath).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_symlink(fLink));
    // The second command waits its turn; the empty line is none.
    EXPECT_EQ(file.Look(), TCommandFile::cfChanged);
    EXPECT_EQ(file.Take(), "uptime");
    // Emptying is not a new command.
    EXPECT_EQ(file.Look(), TCommandFile::cfUnchanged);
    // The same command again, at once (possibly within the same file-time tick).
    Write(fLink, "version\n");
    EXPECT_EQ(file.Look(), TCommandFile::cfChanged);
    EXPECT_EQ(file.Take(), "version");
  }
  // The taken file goes with the reader.
  EXPECT_FALSE(fs::exists(fPath + ".taken"));
}

// Writers append commands while the reader takes them: each one is taken once, in
// order, whenever it lands (also between the reader's read and its emptying).
TEST_F(CommandFileTest, CommandsAppendedAtAnyMomentAreTakenExactlyOnce) {
  TCommandFile file(fPath, fLink);
  ASSERT_TRUE(file.Recreate());
  constexpr int kCommands = 3000;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < kCommands && !stop; ++i) {
      const int fd = open(fLink.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return;
      const std::string line = "c" + std::to_string(i) + "\n";
      const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
      close(fd);
      if (!written) return;
      if (i % 3 == 0) std::this_thread::yield();
    }
  });
  std::vector<std::string> taken;
  test::WaitFor([&] {
    for (int spin = 0; spin < 1000 && taken.size() < kCommands; ++spin) {
      if (file.Look() != TCommandFile::cfChanged) continue;
      if (std::string line = file.Take(); !line.empty()) taken.push_back(line);
    }
    return taken.size() >= kCommands;
  }, std::chrono::seconds(60));
  stop = true;
  writer.join();
  ASSERT_EQ(taken.size(), size_t(kCommands)) << "stuck after " << taken.size() << " commands";
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(taken[i], "c" + std::to_string(i));
}

// A writer empties the file when it opens it and writes a little later; a look in
// between sees a change with nothing in it. The command written next must not be taken
// for already seen.
TEST_F(CommandFileTest, CommandWrittenWhileAnEmptyFileIsTakenIsNotMissed) {
  TCommandFile file(fPath, fLink);
  ASSERT_TRUE(file.Recreate());
  constexpr int kCommands = 3000;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < kCommands && !stop; ++i) {
      std::error_code ec;
      while (!stop && (fs::file_size(fPath, ec) != 0 || ec)) std::this_thread::yield();
      const int fd = open(fPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) return;
      std::this_thread::yield();
      const std::string line = "c" + std::to_string(i) + "\n";
      const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
      close(fd);
      if (!written) return;
    }
  });
  std::vector<std::string> taken;
  // A missed command stalls the hand-over for good (the writer waits for an empty
  // file); a loaded machine only slows it. So the limit is on a stall, not on the whole.
  for (size_t before = 0; taken.size() < kCommands; before = taken.size()) {
    const bool moved = test::WaitFor([&] {
      for (int spin = 0; spin < 1000 && taken.size() < kCommands; ++spin) {
        if (file.Look() != TCommandFile::cfChanged) continue;
        if (std::string line = file.Take(); !line.empty()) taken.push_back(line);
      }
      return taken.size() > before;
    }, std::chrono::seconds(20));
    if (!moved) break;
  }
  stop = true;
  writer.join();
  ASSERT_EQ(taken.size(), size_t(kCommands)) << "stuck after " << taken.size() << " commands";
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(taken[i], "c" + std::to_string(i));
}

TEST_F(CommandFileTest, UnreadableContentsGiveAnEmptyLine) {
  TCommandFile file(fPath, fLink);
  ASSERT_TRUE(file.Recreate());
  fs::remove(fPath);
  fs::create_directory(fPath);  // something that is no file
  EXPECT_EQ(file.Look(), TCommandFile::cfChanged);
  EXPECT_EQ(file.Take(), "");
  EXPECT_EQ(file.Look(), TCommandFile::cfUnchanged);
}

TEST_F(CommandFileTest, PrepareEmptiesAnExistingFile) {
  Write(fPath, "old command\n");
  EXPECT_TRUE(TCommandFile::Prepare(fPath));
  EXPECT_EQ(test::ReadAll(fPath), "");
  EXPECT_FALSE(TCommandFile::Prepare((fDir / "missing" / "cmd").string()));
  EXPECT_FALSE(TCommandFile::Prepare(""));
}

// A writer that holds the file open while the reader takes it writes on into the
// taken file: a line split over two writes is one command, and lines appended to a
// UTF-16 file stay UTF-16.
TEST_F(CommandFileTest, LinesAppendedToTheTakenFileKeepTheirEndAndEncoding) {
  const std::string le = std::string("\xFF\xFE", 2);
  auto utf16 = [](const std::string& AAscii) {
    std::string out;
    for (char c : AAscii) out += std::string(1, c) + std::string(1, '\0');
    return out;
  };
  struct TCase {
    std::string name;
    std::vector<std::string> writes;  // each written, then the reader looks
    std::vector<std::string> lines;   // every line taken, in order
  } cases[] = {
      {"split line", {"ru", "ns\n"}, {"runs"}},
      {"split after a whole one", {"version\nru", "n", "s\r\n"}, {"version", "runs"}},
      {"utf-16 appended", {le + utf16("version\r\n"), utf16("runs\r\n")}, {"version", "runs"}},
      {"utf-16 split", {le + utf16("ru"), utf16("ns\n")}, {"runs"}},
      {"utf-16 split in a unit", {le + utf16("ru") + "n", std::string("\0", 1) + utf16("s\n")}, {"runs"}},
  };
  for (const auto& c : cases) {
    fs::remove(fPath);
    TCommandFile file(fPath, fLink);
    ASSERT_TRUE(file.Recreate()) << c.name;
    const int fd = open(fPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::string> taken;
    for (const std::string& data : c.writes) {
      ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
      test::WaitFor([&] {
        while (file.Look() == TCommandFile::cfChanged)
          if (std::string line = file.Take(); !line.empty()) taken.push_back(line);
        return taken.size() >= c.lines.size();
      }, std::chrono::milliseconds(300));
    }
    close(fd);
    EXPECT_EQ(taken, c.lines) << c.name;
  }
  // An unfinished line is taken as it is once the file it is in has been replaced.
  fs::remove(fPath);
  TCommandFile file(fPath, fLink);
  ASSERT_TRUE(file.Recreate());
  Write(fPath, "uptime");
  ASSERT_EQ(file.Look(), TCommandFile::cfChanged);
  EXPECT_EQ(file.Take(), "");
  Write(fPath, "version\n");
  std::vector<std::string> taken;
  test::WaitFor([&] {
    while (file.Look() == TCommandFile::cfChanged)
      if (std::string line = file.Take(); !line.empty()) taken.push_back(line);
    return taken.size() >= 2;
  });
  EXPECT_EQ(taken, (std::vector<std::string>{"uptime", "version"}));
}

// What another user could have put in place of the file or its folder is not used.
TEST_F(CommandFileTest, FilesAreNeverReachedThroughALinkOrInAFolderOfOthers) {
  Write((fDir / "target").string(), "keep\n");
  fs::permissions(fDir / "target", fs::perms(0644));
  // A link in place of the command file: neither created through nor emptied.
  fs::create_symlink(fDir / "target", fPath);
  std::string problem;
  EXPECT_FALSE(TCommandFile::Prepare(fPath, &problem));
  EXPECT_NE(problem.find(fPath), std::string::npos) << problem;
  {
    TCommandFile file(fPath, fLink);
    EXPECT_FALSE(file.Recreate());
  }
  EXPECT_EQ(test::ReadAll(fDir / "target"), "keep\n");
  EXPECT_EQ(fs::status(fDir / "target").permissions() & fs::perms::all, fs::perms(0644));
  // A folder others can write.
  fs::create_directories(fDir / "open");
  fs::permissions(fDir / "open", fs::perms(0777));
  EXPECT_FALSE(TCommandFile::Prepare((fDir / "open" / "cmd").string(), &problem));
  EXPECT_NE(problem.find((fDir / "open").string()), std::string::npos) << problem;
  EXPECT_FALSE(fs::exists(fDir / "open" / "cmd"));
  // An existing file of the operator's: emptied, and kept to its owner.
  Write((fDir / "tmp" / "cmd").string(), "old\n");
  fs::permissions(fDir / "tmp" / "cmd", fs::perms(0644));
  EXPECT_TRUE(TCommandFile::Prepare((fDir / "tmp" / "cmd").string()));
  EXPECT_EQ(test::ReadAll(fDir / "tmp" / "cmd"), "");
  EXPECT_EQ(fs::status(fDir / "tmp" / "cmd").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(CommandFileTest, RemoveLinkLeavesTheFileAndFolders) {
  TCommandFile file(fPath, fLink);
  ASSERT_TRUE(file.Recreate());
  file.RemoveLink();
  EXPECT_FALSE(fs::exists(fs::symlink_status(fLink)));
  EXPECT_TRUE(fs::exists(fPath));
  fs::create_directory(fLink);
  file.RemoveLink();
  EXPECT_TRUE(fs::is_directory(fLink));
}

}  // namespace
}  // namespace ostrel
