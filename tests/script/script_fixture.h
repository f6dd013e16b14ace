// Shared set-up of the script tests: the real interpreter loaded once per process,
// the registries, a main-thread servicer, a log capture, and a kernel client connected
// to the kernel stand-in, which records what the runs send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_sender.h"
#include "tests/support/log_capture.h"

namespace ostrel {

struct TSentMsg {
  uint16_t Code;
  std::string Text;  // the payload as bytes
};

class TKernelPeer;

// Messages the kernel stand-in received from the runs, in order; an optional responder
// runs on each (on the stand-in's thread).
class TKernelCapture {
 public:
  static TKernelCapture& Get();
  // (Re)creates the kernel client and waits until it is connected to the stand-in.
  void Install();
  void SetResponder(std::function<void(const TSentMsg&)> AResponder);
  // Waits for a message satisfying APred; true when one came.
  bool Wait(const std::function<bool(const TSentMsg&)>& APred, TSentMsg* AFound = nullptr,
            std::chrono::milliseconds ATimeout = std::chrono::seconds(20));
  std::vector<TSentMsg> Messages();
  void Clear();

 private:
  void Record(uint16_t ACode, const std::string& AText);

  std::mutex fSync;
  std::condition_variable fChanged;
  std::vector<TSentMsg> fMessages;
  std::function<void(const TSentMsg&)> fResponder;
  std::unique_ptr<TKernelPeer> fPeer;
};

// Loads the interpreter found with AArgs as command line (once per process) and sets
// up registries, log capture, main-thread servicer and kernel capture.
bool ScriptEnvironmentUp(const std::vector<std::string>& AArgs = {"ss"});
// The process's log lines from the set-up on.
TLogCapture& ScriptLog();
// The link that "delivered" the events.
TFakeSender& FakeSender();
// The common start of a script test: the interpreter of the test's Python switches
// loaded, the kernel client connected, no responder and nothing captured yet. False
// when Python could not be loaded. AExtra: further switches, read once per process.
bool ScriptTestUp(const std::vector<std::string>& AExtra = {});
// The script-done message of script number AScriptId: its status, or -1 when none came.
int32_t WaitDone(int32_t AScriptId);
// Starts an XDEV run of AScript with fixed event values as script number AScriptId.
int32_t StartXdev(const std::string& AScript, int32_t AScriptId);
// The text a script reported with show_camera_by_name(h, APrefix + text), or "<none>".
std::string WaitReport(const std::string& APrefix);

}  // namespace ostrel
