// Shared set-up of the script tests.
#include "tests/script/script_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/coding.h"
#include "foundation/command_line.h"
#include "foundation/root.h"
#include "link/kernel_protocol.h"
#include "link/kivo_client.h"
#include "link/kivo_link.h"
#include "link/kivo_msg.h"
#include "script/event_threads.h"
#include "script/py_dm.h"
#include "script/py_registry.h"
#include "script/py_thread.h"
#include "tests/support/process_test_util.h"
#include "tools/kernel_peer.h"

// The interpreter keeps process-lifetime allocations that LeakSanitizer would report.
extern "C" __attribute__((used)) const char* __asan_default_options() {
  // AddressSanitizer reads this hook when the process starts; only leak detection is switched off,
  // and its other checks stay on.
  return "detect_leaks=0";
}

namespace ostrel {

// Created on first call. ScriptEnvironmentUp calls it before the interpreter is loaded, so lines
// logged during loading are captured too.
TLogCapture& ScriptLog() {
  // Never destroyed: runs may still log while the test process exits.
  static auto* log = new TLogCapture();
  return *log;
}

namespace {

// Ends the kernel client and the messaging library's threads once all tests have run.
class TKernelEnvironment : public ::testing::Environment {
 public:
  // Runs once, after the last test. The kernel clients are shut down first and the messaging
  // library second.
  void TearDown() override {
    KivoClientsShutdown();
    KivoShutdown();
  }
};
// Registered during static initialisation, so the environment exists before any test runs; gtest
// owns the object, and the pointer is kept only so the call is made.
const auto* const gKernelEnvironment =
    ::testing::AddGlobalTestEnvironment(new TKernelEnvironment);

// Counts the registration frames the peer has received so far. Install uses this as a baseline, so
// it waits for the new client's registration and not for one left by an earlier client.
size_t RegisterQueries(const TKernelPeer& APeer) {
  size_t n = 0;
  for (const TPeerFrame& frame : APeer.Frames()) n += frame.fCode == kKivoRegisterQuery;
  return n;
}

}  // namespace

// Never destroyed, like the log, so the peer's frame callback into this object stays valid while
// the process exits.
TKernelCapture& TKernelCapture::Get() {
  static auto* capture = new TKernelCapture();
  return *capture;
}

void TKernelCapture::Install() {
  // The peer is created and started only on the first call. Later calls keep it and its port and
  // only recreate the client.
  if (!fPeer) {
    fPeer = std::make_unique<TKernelPeer>();
    fPeer->SetOnFrame([this](const TPeerFrame& AFrame) {
      // The link's own traffic (registration, identity, keep-alive) is not the runs'.
      if (AFrame.fCode > kKivoWhoisReply) Record(AFrame.fCode, AFrame.fPayload);
    });
    fPeer->Start();
  }
  const size_t registrations = RegisterQueries(*fPeer);
  RecreateKernelClient("127.0.0.1", fPeer->Port(), {});
  // The client registers once connected: from then on the runs' sends go out.
  if (!fPeer->WaitFrame(kKivoRegisterQuery, registrations, std::chrono::seconds(20)))
    throw Exception("the kernel client did not connect to the kernel stand-in");
}

// Stores the message and copies the responder under the lock, then notifies waiters and calls the
// responder after the lock is released. A responder can therefore call Messages, Wait or
// SetResponder without deadlocking.
void TKernelCapture::Record(uint16_t ACode, const std::string& AText) {
  std::function<void(const TSentMsg&)> responder;
  TSentMsg msg{ACode, AText};
  {
    std::lock_guard lock(fSync);
    fMessages.push_back(msg);
    responder = fResponder;
  }
  fChanged.notify_all();
  if (responder) responder(msg);
}

void TKernelCapture::SetResponder(std::function<void(const TSentMsg&)> AResponder) {
  std::lock_guard lock(fSync);
  fResponder = std::move(AResponder);
}

// Scans every stored message on each wake-up, not only new ones, so a message recorded before the
// call and not cleared satisfies it. AFound gets the first match in arrival order; false after
// ATimeout.
bool TKernelCapture::Wait(const std::function<bool(const TSentMsg&)>& APred, TSentMsg* AFound,
                          std::chrono::milliseconds ATimeout) {
  std::unique_lock lock(fSync);
  return fChanged.wait_for(lock, ATimeout, [&] {
    for (const auto& m : fMessages)
      if (APred(m)) {
        if (AFound) *AFound = m;
        return true;
      }
    return false;
  });
}

// Returns a copy, so the caller can iterate while the peer thread keeps recording.
std::vector<TSentMsg> TKernelCapture::Messages() {
  std::lock_guard lock(fSync);
  return fMessages;
}

void TKernelCapture::Clear() {
  std::lock_guard lock(fSync);
  fMessages.clear();
}

TFakeSender& FakeSender() {
  static auto* sender = new TFakeSender();
  return *sender;
}

bool ScriptEnvironmentUp(const std::vector<std::string>& AArgs) {
  // A static local: the set-up runs once per process. AArgs from later calls are ignored, and a
  // failed Load stays failed for every later test.
  static const bool up = [&] {
    std::vector<const char*> argv;
    for (const auto& a : AArgs) argv.push_back(a.c_str());
    // The arguments become the command line before ReadSwitches and Load, so both see the test's
    // switches.
    SetCommandLine(static_cast<int>(argv.size()), argv.data());
    ScriptLog();
    TPyDM::ReadSwitches();
    if (!TPyDM::Load()) return false;
    PyThreadRegistriesCreate();
    // Stands in for the application's main loop.
    std::thread([] {
      // Detached and never ends; it services the main-thread queue every 50 ms for the rest of the
      // process.
      for (;;) ServiceMainThreadQueue(50);
    }).detach();
    TKernelCapture::Get().Install();
    return true;
  }();
  return up;
}

bool ScriptTestUp(const std::vector<std::string>& AExtra) {
  std::vector<std::string> args{"ss"};
  for (const auto& s : test::TestPythonSwitches()) args.push_back(s);
  args.insert(args.end(), AExtra.begin(), AExtra.end());
  if (!ScriptEnvironmentUp(args)) return false;
  // Called on every test because a test may have dropped the client; Install waits until the
  // recreated client is registered. Each test then starts with no responder and an empty capture.
  TKernelCapture::Get().Install();
  TKernelCapture::Get().SetResponder({});
  TKernelCapture::Get().Clear();
  return true;
}

int32_t WaitDone(int32_t AScriptId) {
  TSentMsg done{};
  const bool found = TKernelCapture::Get().Wait(
      [&](const TSentMsg& m) {
        // A script-done payload is 8 bytes: the script number in the first four, the status in the
        // last four, both decoded with DecodeFixed32. Payloads of other lengths are skipped.
        if (m.Code != kKivoScriptDone || m.Text.size() != 8) return false;
        return static_cast<int32_t>(DecodeFixed32(m.Text.data())) == AScriptId;
      },
      &done);
  if (!found) return -1;
  return static_cast<int32_t>(DecodeFixed32(done.Text.data() + 4));
}

int32_t StartXdev(const std::string& AScript, int32_t AScriptId) {
  // The fixed values 101, 2, 1, 0, 3, 0 and 7 to 12 are what the entry-argument tests expect back.
  // AScriptId is returned unchanged so it can go straight to WaitDone.
  TXDEV_PyThread::Create(&FakeSender(), AScript, 101, 2, 1, 0, 3, 0, 7, 8, 9, 10, 11, 12, AScriptId);
  return AScriptId;
}

std::string WaitReport(const std::string& APrefix) {
  const std::string head = "<Name>" + APrefix;
  const std::string tail = "</Name>";
  TSentMsg found{};
  const bool ok = TKernelCapture::Get().Wait(
      [&](const TSentMsg& m) { return m.Code == kKivoShowCamera && m.Text.rfind(head, 0) == 0; },
      &found);
  if (!ok) return "<none>";
  return found.Text.substr(head.size(), found.Text.size() - head.size() - tail.size());
}

}  // namespace ostrel
