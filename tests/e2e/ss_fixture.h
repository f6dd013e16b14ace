// Runs the real ss against an in-process kernel peer on 127.0.0.1: a private working,
// temporary, configuration and log folder per test, the server registered before the
// test body starts, and helpers to wait for frames, log lines and the process end.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process_test_util.h"
#include "tests/support/wait.h"
#include "tools/kernel_events.h"
#include "tools/kernel_peer.h"

namespace ostrel {

constexpr std::chrono::seconds kE2eTimeout = test::kWaitTimeout;

// A numbered run that sends one command with ATag as its customer number, and the
// text of that command as the kernel receives it.
std::string CommandScript(const std::string& ATag);
std::string CommandText(const std::string& ACustNum);
// A numbered run that reads the state of ACustNum and reports it as a command
// "ATag:value".
std::string ReadingScript(const std::string& ATag, const std::string& ACustNum);
// The lib folder of pyenv's shared Python AVersion ("3.9"), for -pyhome; empty when
// this machine has none.
std::filesystem::path PyenvLib(const std::string& AVersion);
// The test name of a case run with Python AVersion: "Found" for "", "V3_9" for "3.9".
std::string PythonCaseName(const std::string& AVersion);

class SsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The RequestTimeout (seconds) the server's configuration gets; 10 unless a test
  // changes it before StartServer.
  int fRequestTimeout = 10;
  // Further command-line parameters of ss, set before StartServer; fLeadArgs come
  // first ("sc@RUN" for service mode).
  std::vector<std::string> fExtraArgs, fLeadArgs;
  // Further variables of its environment (as test::TChildSpec::Env), set before StartServer.
  std::vector<std::pair<std::string, std::optional<std::string>>> fExtraEnv;
  // Lines added at the end of the server's ventar.ini, set before StartServer.
  std::string fConfigTail;
  // Starts ss against the in-process peer (or the kernel on APort) and waits until it
  // has registered; called by the tests.
  void StartServer(uint16_t APort = 0);
  // The same without waiting for anything.
  void LaunchServer(uint16_t APort = 0);
  // The server is to load Python AVersion: "" is the one it finds by itself, another
  // is pyenv's (through -pyhome, replacing fExtraArgs). False when this machine has
  // no such Python; the test then skips.
  bool UsePython(const std::string& AVersion);
  // Waits for the n-th (1-based) registration to be accepted by the server.
  void WaitRegistered(int ACount);

  // The payload of the AIndex-th frame with ACode as UTF-8 (empty on time-out).
  std::string WaitRequest(uint16_t ACode, size_t AIndex = 0);
  // Whether the kernel received the command text of ATag (see CommandScript).
  bool HasCommand(const std::string& ATag) const;
  bool WaitCommand(const std::string& ATag) const;
  std::string AppLog() const;
  std::string ErrLog() const;
  size_t CountInAppLog(const std::string& AText) const;
  bool WaitAppLog(const std::string& AText, size_t ACount = 1);
  bool WaitErrLog(const std::string& AText, size_t ACount = 1);
  // Exit code of ss once it ended; -1 on time-out or death by a signal.
  int WaitExit();
  bool Running() const { return fPid > 0; }

  std::filesystem::path fDir, fWork;
  TKernelPeer fPeer;
  std::unique_ptr<TKernelSim> fSim;
  pid_t fPid = -1;

 private:
  std::string ReadLog(const char* APrefix) const;
  std::filesystem::path FindLog(const char* APrefix) const;
  void RefreshAppLog() const;

  // The application log as read so far and, per text looked for, where the next
  // search starts and how often it was found: a log of tens of megabytes is read and
  // searched once, not at every poll.
  struct TLogScan {
    size_t fFrom = 0;
    size_t fCount = 0;
  };
  mutable std::filesystem::path fAppLogPath;
  mutable std::string fAppLogText;
  mutable std::map<std::string, TLogScan> fAppLogScans;
};

}  // namespace ostrel
