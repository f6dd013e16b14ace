// Shared pieces of the configuration tests: a temporary folder per test, file helpers,
// and a capture of the application log (the logger registry is set up once).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/date_time.h"
#include "logging/log.h"
#include "tests/support/process_test_util.h"

namespace ostrel::testing_support {

namespace fs = std::filesystem;

// Collects the lines written to the application log.
class TLogCapture : public ILogger {
 public:
  void Write(const std::string& AText) override {
    std::lock_guard lock(fSync);
    fLines.push_back(AText);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(fSync);
    return std::exchange(fLines, {});
  }
  static TLogCapture& Instance() {
    static TLogCapture capture;
    return capture;
  }

 private:
  std::mutex fSync;
  std::vector<std::string> fLines;
};

using test::ReadAll;

inline std::string MakeTempDir(const char* APrefix) {
  const fs::path dir = test::MakeTempDir(APrefix);
  if (dir.empty()) throw std::runtime_error("mkdtemp");
  return dir.string();
}

// The logger registry, initialised once for the whole test program with a log folder
// of its own; the application log goes to the capture.
inline void EnsureLogging() {
  static const bool done = [] {
    TLog::Create("ss-test\\", Now());
    TLog::Init(MakeTempDir("ss_cfg_logs_") + "/");
    TLog::New("app")->SetListener(&TLogCapture::Instance());
    return true;
  }();
  (void)done;
}

inline void WriteAll(const std::string& APath, const std::string& AText) {
  std::ofstream(APath, std::ios::binary) << AText;
}

// Inode and modification time: a rewrite by rename changes the inode.
inline std::pair<ino_t, int64_t> FileIdentity(const std::string& APath) {
  struct stat st {};
  ::stat(APath.c_str(), &st);
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

inline bool Contains(const std::vector<std::string>& ALines, const std::string& AText) {
  for (const auto& line : ALines) {
    if (line.find(AText) != std::string::npos) return true;
  }
  return false;
}

class TTempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureLogging();
    TLog::SetLevel(llRelease);
    fDir = MakeTempDir("ss_cfg_");
    fPath = fDir + "/ventar.ini";
    TLogCapture::Instance().Take();
  }
  void TearDown() override {
    TLog::SetLevel(llRelease);
    std::error_code ec;
    fs::remove_all(fDir, ec);
  }

  std::string fDir;
  std::string fPath;
};

}  // namespace ostrel::testing_support
