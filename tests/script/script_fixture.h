// Shared set-up of the script tests: the real interpreter loaded once per process,
// the registries, a main-thread servicer, a log capture and a capturing kernel sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// Messages sent toward the kernel; an optional responder runs on each.
class TKernelCapture {
 public:
  static TKernelCapture& Get();
  void Install(bool AOnline = true);
  void SetResponder(std::function<void(const TSentMsg&)> AResponder);
  // Waits for a message satisfying APred; true when one came.
  bool Wait(const std::function<bool(const TSentMsg&)>& APred, TSentMsg* AFound = nullptr,
            std::chrono::milliseconds ATimeout = std::chrono::seconds(20));
  std::vector<TSentMsg> Messages();
  void Clear();
  bool Send(uint16_t ACode, const std::string& AText);

 private:
  std::mutex fSync;
  std::condition_variable fChanged;
  std::vector<TSentMsg> fMessages;
  std::function<void(const TSentMsg&)> fResponder;
  bool fOnline = true;
};

// Loads the interpreter found with AArgs as command line (once per process) and sets
// up registries, log capture, main-thread servicer and kernel capture.
bool ScriptEnvironmentUp(const std::vector<std::string>& AArgs = {"ss"});
// The process's log lines from the set-up on.
TLogCapture& ScriptLog();
// The link that "delivered" the events.
TFakeSender& FakeSender();
// The 1610 message of script number AScriptId: its status, or -1 when none came.
int32_t WaitDone(int32_t AScriptId);

}  // namespace ostrel
