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

#include "link/kivo_sender.h"

namespace ostrel {

struct TSentMsg {
  uint16_t Code;
  std::string Text;  // the payload as bytes
};

// In-memory log lines, waitable.
class TScriptLog {
 public:
  static TScriptLog& Get();
  bool Wait(const std::string& AText, std::chrono::milliseconds ATimeout = std::chrono::seconds(20));
  size_t Count(const std::string& AText);
  std::vector<std::string> Lines();
  void Add(const std::string& ALine);
  // Called with every line on the logging thread, before the line is stored.
  void SetObserver(std::function<void(const std::string&)> AObserver);

 private:
  std::mutex fSync;
  std::condition_variable fChanged;
  std::vector<std::string> fLines;
  std::function<void(const std::string&)> fObserver;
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

// The link that "delivered" the events.
class TFakeSender : public IKivoMsgSender {
 public:
  IKivoAssbuffer& Assbuffer() override;
  bool Send(TKivoMsg&) override { return true; }
  uintptr_t GetHandle() const override { return 1; }
  std::string GetName() const override { return "!kernel!"; }
  uint16_t GetAppId() const override { return 11; }
  std::string GetRemoteAddr() const override { return "127.0.0.1:40000"; }
  std::string Info() const override { return "fake"; }
  std::string ToString() const override { return "fake"; }
  void Disconnect() override {}
};

// Loads the interpreter found with AArgs as command line (once per process) and sets
// up registries, log capture, main-thread servicer and kernel capture.
bool ScriptEnvironmentUp(const std::vector<std::string>& AArgs = {"ss"});
TFakeSender& FakeSender();
// The script-done message of script number AScriptId: its status, or -1 when none came.
int32_t WaitDone(int32_t AScriptId);

}  // namespace ostrel
