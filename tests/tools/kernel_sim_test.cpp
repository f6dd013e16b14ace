// The kernel simulator's command line: help asked for goes to standard output with
// exit 0; a wrong option goes to standard error with exit 2.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/process_test_util.h"

namespace {

using ostrel::test::BuiltProgram;

// Standard output of the simulator run with AArgs (standard error dropped), and its
// exit code.
std::string RunSim(const std::string& AArgs, int& ACode) {
  const std::string command = "'" + BuiltProgram("tools/kernel-sim").string() + "' " + AArgs + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = pipe ? pclose(pipe) : -1;
  ACode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(KernelSimCommandLine, HelpGoesToStandardOutputAndAMistakeDoesNot) {
  if (BuiltProgram("tools/kernel-sim").empty()) GTEST_SKIP() << "SS_BINARY_DIR is not set";
  struct {
    const char* args;
    bool usageOnStdout;
    int code;
  } cases[] = {{"--help", true, 0}, {"-h", true, 0}, {"--no-such-option", false, 2}};
  for (const auto& c : cases) {
    int code = -1;
    const std::string out = RunSim(c.args, code);
    EXPECT_EQ(out.rfind("usage: kernel-sim", 0) == 0, c.usageOnStdout) << c.args << ": " << out;
    EXPECT_EQ(code, c.code) << c.args;
  }
}

}  // namespace
