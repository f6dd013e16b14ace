// Script runs per second through the server's whole path (queue, thread, sub-
// interpreter, module, entry call, end of run) against a bare loop that only creates
// a sub-interpreter on a fresh thread, runs the same text and ends it; and the
// memory growth over 5000 runs; and what the runs' records (the "runs" command and
// the run watcher) cost one run.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/command_line.h"
#include "foundation/date_time.h"
#include "foundation/root.h"
#include "link/kivo_client.h"
#include "link/kivo_msg.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "platform/process.h"
#include "script/event_threads.h"
#include "script/py_dm.h"
#include "script/py_registry.h"
#include "script/py_thread.h"
#include "script/run_watch.h"
#include "tools/kernel_peer.h"

namespace ostrel {
namespace {

const char* kScript = "def SCRIPT_V2(*a):\n    return\n";
constexpr int kBatch = 50;

std::mutex gSync;
std::condition_variable gChanged;
int64_t gDone = 0;

bool SetUpOnce() {
  static const bool up = [] {
    const char* argv[] = {"ss"};
    SetCommandLine(1, argv);
    const auto dir = std::filesystem::temp_directory_path() / ("ss-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    TLogger::SetOutput([](const std::string&, const std::string&, TLoggerChannel) {});
    TLog::Create("ss", Now());
    TLog::Init(dir.string() + "/");
    TPyDM::ReadSwitches();
    if (!TPyDM::Load()) return false;
    PyThreadRegistriesCreate();
    std::thread([] {
      for (;;) ServiceMainThreadQueue(50);
    }).detach();
    // The runs report their ends to a kernel stand-in through a real kernel client.
    static auto* kernel = new TKernelPeer();
    kernel->SetOnFrame([](const TPeerFrame& AFrame) {
      if (AFrame.fCode != kKivoScriptDone) return;
      std::lock_guard lock(gSync);
      ++gDone;
      gChanged.notify_all();
    });
    kernel->Start();
    RecreateKernelClient("127.0.0.1", kernel->Port(), {});
    return kernel->WaitFrame(kKivoRegisterQuery, 0, std::chrono::seconds(20)).has_value();
  }();
  return up;
}

void RunServerBatch(int ACount) {
  int64_t target;
  {
    std::lock_guard lock(gSync);
    target = gDone + ACount;
  }
  for (int i = 0; i < ACount; ++i)
    TXDEV_PyThread::Create(nullptr, kScript, 101, 2, 1, 0, 3, 0, 7, 8, 9, 10, 11, 12, 5);
  std::unique_lock lock(gSync);
  gChanged.wait(lock, [&] { return gDone >= target; });
}

void RunBareOnce(TPyDM& ADm) {
  std::thread([&ADm] {
    const TPyApi& api = ADm.Api();
    const int gil = api.PyGILState_Ensure();
    PyThreadState* saved = api.PyThreadState_Get();
    api.PyThreadState_Swap(nullptr);
    PyThreadState* state = api.Py_NewInterpreter();
    PyObject* main = api.PyImport_AddModule("__main__");
    PyObject* globals = api.PyModule_GetDict(main);
    PyObject* result = api.PyRun_StringFlags(kScript, kPyFileInput, globals, globals, nullptr);
    if (result) api.Py_DecRef(result);
    api.Py_EndInterpreter(state);
    api.PyThreadState_Swap(saved);
    api.PyGILState_Release(gil);
  }).join();
}

void BM_ServerPath(benchmark::State& state) {
  if (!SetUpOnce()) {
    state.SkipWithError("Python not loaded");
    return;
  }
  for (auto _ : state) RunServerBatch(kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ServerPath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_BareLoop(benchmark::State& state) {
  if (!SetUpOnce()) {
    state.SkipWithError("Python not loaded");
    return;
  }
  TPyDM& dm = *TPyDM::Instance();
  for (auto _ : state)
    for (int i = 0; i < kBatch; ++i) RunBareOnce(dm);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The bookkeeping of one run for the "runs" command and the watcher: every phase
// change a run with one state read goes through, without the run itself.
void BM_RunRecordsPerRun(benchmark::State& state) {
  int32_t run = 0;
  for (auto _ : state) {
    TRunNote note(++run);
    note.Queued("XDEV[1]");
    note.Starting();
    {
      const TRunActive active(note);
      note.Waiting(run);
      note.Resumed();
    }
    note.Ended(false);
  }
}
BENCHMARK(BM_RunRecordsPerRun)->Unit(benchmark::kNanosecond)->UseRealTime();

// The "runs" command with 16000 runs queued, as after the measured overload: it lists
// 20 and counts the rest without walking them.
void BM_RunsReportWithLongQueue(benchmark::State& state) {
  std::vector<std::unique_ptr<TRunNote>> queue;
  for (int32_t run = 1; run <= 16000; ++run) {
    queue.push_back(std::make_unique<TRunNote>(run));
    queue.back()->Queued("XDEV[1]");
  }
  for (auto _ : state) benchmark::DoNotOptimize(RunsReport());
  for (auto& note : queue) note->Ended(false);
}
BENCHMARK(BM_RunsReportWithLongQueue)->Unit(benchmark::kMicrosecond)->UseRealTime();

long RssKb() { return static_cast<long>(ProcessResidentBytes().value_or(0) / 1024); }

// Resident memory after every 1000 of 5000 server runs.
void BM_MemoryOver5000Runs(benchmark::State& state) {
  if (!SetUpOnce()) {
    state.SkipWithError("Python not loaded");
    return;
  }
  for (auto _ : state) {
    const long start = RssKb();
    long last = start;
    for (int k = 1; k <= 5; ++k) {
      for (int i = 0; i < 1000 / kBatch; ++i) RunServerBatch(kBatch);
      last = RssKb();
      state.counters["rss_kb_after_" + std::to_string(k * 1000)] = static_cast<double>(last);
    }
    state.counters["rss_kb_start"] = static_cast<double>(start);
    state.counters["growth_kb"] = static_cast<double>(last - start);
  }
}
BENCHMARK(BM_MemoryOver5000Runs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
