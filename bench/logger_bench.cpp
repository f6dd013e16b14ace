// Lines per second of one file logger, from one thread and from four, beside a
// baseline that write()s the same bytes per line to a file of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "logging/logger.h"

namespace {

namespace fs = std::filesystem;

const std::string kText =
    "kivo-client[1A2B3C4D] recd: code=36 len=412 [SCRIPT] object 1042 device 7 state 3";

// A temporary folder for the whole run, removed at exit.
const fs::path& Folder() {
  // Created once on first use; mkdtemp fills the XXXXXX with a unique suffix, and the process
  // aborts if it cannot, since no benchmark can run without the folder.
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "ss-logger-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    return fs::path(pattern);
  }();
  return folder;
}

// Shared by all threads of a run. Setup and Teardown run once per run, outside the threads, so
// each thread count gets a fresh logger and file.
ostrel::TLogger* logger = nullptr;
int baseline = -1;

void SetUpLogger(const benchmark::State&) {
  // The counter gives each run its own logger name: bench0 for one thread, bench1 for four.
  static int run = 0;
  logger = new ostrel::TLogger("bench" + std::to_string(run++), Folder().string(), true,
                               ostrel::lchDefault, ostrel::lmTerm);
}

void TearDownLogger(const benchmark::State&) {
  delete logger;
  logger = nullptr;
}

void SetUpBaseline(const benchmark::State&) {
  static int run = 0;
  const fs::path file = Folder() / ("baseline" + std::to_string(run++) + ".log");
  // O_APPEND sends each write to the current end of the file, even with four threads sharing the
  // descriptor.
  baseline = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (baseline < 0) abort();
}

void TearDownBaseline(const benchmark::State&) {
  ::close(baseline);
  baseline = -1;
}

void BM_Logger(benchmark::State& state) {
  for (auto _ : state) logger->Write(kText);
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainWrite(benchmark::State& state) {
  // A fixed time stamp and line end are added so the baseline writes a whole log line per call
  // with no formatting work.
  const std::string line = "14:43:09.123 " + kText + "\r\n";
  for (auto _ : state) {
    if (::write(baseline, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainWrite)->Setup(SetUpBaseline)->Teardown(TearDownBaseline)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Logger)->Setup(SetUpLogger)->Teardown(TearDownLogger)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error-code form keeps a failed removal of the folder and its logs from throwing at exit.
  fs::remove_all(Folder(), ec);
  return 0;
}
