// e2e_load: the real ss under load from the kernel side over loopback. Each mode
// starts a fresh server and prints its figures as "key value" lines (tables as lines
// of numbers after their name).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/load_driver.h"
#include "bench/e2e/stats.h"

using namespace ostrel;

namespace {

const char* const kUsage =
    "usage: e2e_load --ss PATH --scripts DIR [--wrap CMD]... MODE [--events N] [--rate R]\n"
    "                [--inflight W] [--rates R1,R2,...] [--seconds S] [--every N]\n"
    "                [--answer-delay MS] [--burst B] [--ss-arg ARG]... [--script FILE]\n"
    "                [--first FILE]\n"
    "--script: the script of throughput, latency and memory (default trivial.py)\n"
    "--first: a script run once, to its end, before anything else (recurse_first.py)\n"
    "modes:\n"
    "  throughput  N events (default 3000), W in flight (default 16): events per second\n"
    "  latency     N events, B at a time (default 1) R times per second: latency p50/p99\n"
    "              from send to script-done\n"
    "  sweep       for each rate, S seconds of events (at least 200): latency and rate\n"
    "  read        N events whose script times 20 state reads each: round trip p50/p99\n"
    "  memory      N events (default 20000), W in flight: resident memory every N events\n"
    "  hol         a trivial event while another script waits for an unanswered read\n"
    "  slowkernel  N events, W in flight, one in ten reads a state answered MS late\n"
    "  count       N events, 4 in flight, nothing printed but their count (for callgrind)\n"
    "  idle        after a few events, CPU time and resident memory over S quiet seconds\n"
    "  burst       N runs alive at once (default 300, burst_sleep.py): resident memory\n"
    "              before, at the peak, and S seconds after the last ended\n"
    "  endure      N rounds (default 10) of a mix (endure.py: 40-160 MB allocations,\n"
    "              raises, recursion, Cyrillic prints, 300 commands, reads, sleeps,\n"
    "              loops stopped by -runlimit; a 4-40 MB script frame; the kernel not\n"
    "              reading for 2 s), W in flight, each followed by S quiet seconds:\n"
    "              resident memory at every quiet gap\n";

struct TArgs {
  std::string fSs, fScripts, fMode, fRates = "50,100,200", fScript = "trivial.py", fFirst;
  std::vector<std::string> fWrap;
  std::vector<std::string> fSsArgs;
  int32_t fEvents = 0, fInFlight = 16, fEvery = 500, fAnswerDelayMs = 0, fBurst = 1;
  double fRate = 100, fSeconds = 3;
};

TArgs ParseArgs(int argc, char** argv) {
  TArgs a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--ss" && value) a.fSs = argv[++i];
    else if (arg == "--scripts" && value) a.fScripts = argv[++i];
    else if (arg == "--wrap" && value) a.fWrap.push_back(argv[++i]);
    else if (arg == "--events" && value) a.fEvents = std::stoi(argv[++i]);
    else if (arg == "--rate" && value) a.fRate = std::stod(argv[++i]);
    else if (arg == "--rates" && value) a.fRates = argv[++i];
    else if (arg == "--inflight" && value) a.fInFlight = std::stoi(argv[++i]);
    else if (arg == "--seconds" && value) a.fSeconds = std::stod(argv[++i]);
    else if (arg == "--every" && value) a.fEvery = std::stoi(argv[++i]);
    else if (arg == "--answer-delay" && value) a.fAnswerDelayMs = std::stoi(argv[++i]);
    else if (arg == "--ss-arg" && value) a.fSsArgs.push_back(argv[++i]);
    else if (arg == "--burst" && value) a.fBurst = std::stoi(argv[++i]);
    else if (arg == "--script" && value) a.fScript = argv[++i];
    else if (arg == "--first" && value) a.fFirst = argv[++i];
    else if (arg[0] != '-' && a.fMode.empty()) a.fMode = arg;
    else throw std::invalid_argument(arg);
  }
  if (a.fSs.empty() || a.fScripts.empty() || a.fMode.empty()) throw std::invalid_argument("");
  return a;
}

std::string ReadText(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + APath);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void CheckAllDone(const TLoadResult& AResult, const std::string& AWhat) {
  if (AResult.fDone != AResult.fSent || AResult.fOk != AResult.fSent)
    throw std::runtime_error(AWhat + ": " + std::to_string(AResult.fSent) + " sent, " +
                             std::to_string(AResult.fDone) + " done, " +
                             std::to_string(AResult.fOk) + " with status 1");
}

// A few runs first, so that the figures do not include the first run's start-up.
void WarmUp(TLoadDriver& ADriver, const std::string& AScript) {
  CheckAllDone(ADriver.RunWindow(AScript, 50, 4), "warm-up");
}

// AEvents events (or --events) with --inflight in flight, after a warm-up.
TLoadResult RunWindowed(TLoadDriver& ADriver, const TArgs& A, const std::string& AScript,
                        int32_t AEvents, const std::string& AWhat) {
  WarmUp(ADriver, AScript);
  const TLoadResult r = ADriver.RunWindow(AScript, A.fEvents > 0 ? A.fEvents : AEvents, A.fInFlight);
  CheckAllDone(r, AWhat);
  return r;
}

void Throughput(TLoadDriver& ADriver, const TArgs& A, const std::string& AScript) {
  const TLoadResult r = RunWindowed(ADriver, A, AScript, 3000, "throughput");
  PrintFigure("server.events", r.fDone);
  PrintFigure("server.inflight", A.fInFlight);
  PrintFigure("server.eps", r.EventsPerSecond());
  PrintSummary("server.window_latency_us", r.fLatencyUs);
}

void Latency(TLoadDriver& ADriver, const TArgs& A, const std::string& AScript) {
  WarmUp(ADriver, AScript);
  const TLoadResult r =
      ADriver.RunPaced(AScript, A.fEvents > 0 ? A.fEvents : 1000, A.fRate, A.fBurst);
  CheckAllDone(r, "latency");
  PrintFigure("server.latency.rate", A.fRate);
  PrintFigure("server.latency.eps", r.EventsPerSecond());
  PrintSummary("server.latency_us", r.fLatencyUs);
}

void Sweep(TLoadDriver& ADriver, const TArgs& A, const std::string& AScript) {
  WarmUp(ADriver, AScript);
  std::stringstream rates(A.fRates);
  std::string item;
  // offered rate, achieved rate, p50 and p99 in microseconds, finished, sent
  std::printf("sweep.columns offered achieved p50_us p99_us done sent\n");
  while (std::getline(rates, item, ',')) {
    const double rate = std::stod(item);
    const int32_t count = std::max<int32_t>(200, static_cast<int32_t>(rate * A.fSeconds));
    const TLoadResult r = ADriver.RunPaced(AScript, count, rate);
    std::printf("sweep %.6g %.6g %.6g %.6g %d %d\n", rate, r.EventsPerSecond(),
                Percentile(r.fLatencyUs, 50), Percentile(r.fLatencyUs, 99), r.fDone, r.fSent);
    std::fflush(stdout);
    // Let a saturated server drain before the next rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void Read(TLoadDriver& ADriver, const TArgs& A, const std::string& AScript) {
  ADriver.SetState(kKivoGetStateByCustNum, "2001", 3);
  WarmUp(ADriver, AScript);
  ADriver.ClearReported();
  const TLoadResult r = ADriver.RunWindow(AScript, A.fEvents > 0 ? A.fEvents : 200, 1);
  CheckAllDone(r, "read");
  std::vector<double> us;
  int32_t wrong = 0;
  for (double ns : ADriver.ReportedNumbers()) {
    if (ns < 0) ++wrong;
    else us.push_back(ns / 1000.0);
  }
  if (wrong > 0) throw std::runtime_error(std::to_string(wrong) + " reads got a wrong value");
  PrintFigure("read.count", static_cast<double>(us.size()));
  PrintSummary("read.rtt_us", us);
}

void Memory(TLoadDriver& ADriver, const TArgs& A, const std::string& AScript) {
  std::printf("memory.columns events rss_kb\n");
  std::printf("memory 0 %ld\n", ADriver.RssKb());
  const TLoadResult r =
      ADriver.RunWindow(AScript, A.fEvents > 0 ? A.fEvents : 20000, A.fInFlight, A.fEvery,
                        [&](int32_t ADone) {
                          std::printf("memory %d %ld\n", ADone, ADriver.RssKb());
                          std::fflush(stdout);
                        });
  CheckAllDone(r, "memory");
}

// One event in ten reads a state (slow_read.py); with --answer-delay the kernel
// answers those reads late, and the other runs should not have to wait for them.
void SlowKernel(TLoadDriver& ADriver, const TArgs& A, const std::string& AScript) {
  ADriver.SetState(kKivoGetStateByCustNum, "3001", 7);
  const TLoadResult r = RunWindowed(ADriver, A, AScript, 1000, "slowkernel");
  PrintFigure("slow.answer_delay_ms", A.fAnswerDelayMs);
  PrintFigure("slow.eps", r.EventsPerSecond());
  PrintSummary("slow.window_latency_us", r.fLatencyUs);
}

// User plus system CPU time of process APid so far, in milliseconds.
double CpuMs(pid_t APid) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server with nothing to do, once the warm-up's runs and what follows them are over.
void Idle(TLoadDriver& ADriver, const TArgs& A, const std::string& AScript) {
  WarmUp(ADriver, AScript);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = CpuMs(ADriver.Pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(A.fSeconds));
  PrintFigure("idle.seconds", A.fSeconds);
  PrintFigure("idle.cpu_ms", CpuMs(ADriver.Pid()) - before);
  PrintFigure("idle.rss_kb", static_cast<double>(ADriver.RssKb()));
}

// The highest resident memory of the server from construction to Stop, sampled every
// 20 ms on a thread of its own.
class TPeakRss {
 public:
  explicit TPeakRss(const TLoadDriver& ADriver)
      : fPeak(ADriver.RssKb()), fThread([this, &ADriver] {
          while (fRunning) {
            fPeak = std::max(fPeak.load(), ADriver.RssKb());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~TPeakRss() { Stop(); }
  TPeakRss(const TPeakRss&) = delete;
  TPeakRss& operator=(const TPeakRss&) = delete;

  long Stop() {
    fRunning = false;
    if (fThread.joinable()) fThread.join();
    return fPeak;
  }

 private:
  std::atomic<bool> fRunning{true};
  std::atomic<long> fPeak;
  std::thread fThread;
};

// N runs alive at once, then quiet: what the server keeps of the burst's memory.
void Burst(TLoadDriver& ADriver, const TArgs& A, const std::string& AScript) {
  const int32_t count = A.fEvents > 0 ? A.fEvents : 300;
  const long before = ADriver.RssKb();
  TPeakRss peak(ADriver);
  const TLoadResult r = ADriver.RunWindow(AScript, count, count);
  const long highest = peak.Stop();
  CheckAllDone(r, "burst");
  std::this_thread::sleep_for(std::chrono::duration<double>(A.fSeconds));
  PrintFigure("burst.runs", count);
  PrintFigure("burst.rss_kb.before", static_cast<double>(before));
  PrintFigure("burst.rss_kb.peak", static_cast<double>(highest));
  PrintFigure("burst.seconds_after", A.fSeconds);
  PrintFigure("burst.rss_kb.after", static_cast<double>(ADriver.RssKb()));
}

// A script of the endurance mix: endure.py with its kind and size in front.
std::string EnduranceScript(const std::string& ABody, const std::string& AKind, int AMb) {
  return "KIND = '" + AKind + "'\nMB = " + std::to_string(AMb) + "\n" + ABody;
}

// A valid script AMb MB long (a comment of random text that hardly compresses), sent as
// one frame: the server reads, unpacks and compiles it.
std::string LargeScript(const std::string& ABody, int AMb, std::mt19937& ARandom) {
  static const char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = "# ";
  text.reserve((static_cast<size_t>(AMb) << 20) + ABody.size() + 64);
  while (text.size() < (static_cast<size_t>(AMb) << 20)) {
    for (int i = 0; i < 100; ++i) text += kChars[ARandom() % 64];
    text += "\n# ";
  }
  return text + "\n" + EnduranceScript(ABody, "read", 0);
}

// One round of the mix: every kind in turn, never more than AInFlight without their
// script-done, a large frame in the middle and the kernel deaf for a while.
void EnduranceRound(TLoadDriver& ADriver, const std::string& ABody, int32_t ARuns,
                    int32_t AInFlight, std::mt19937& ARandom) {
  static const char* const kKinds[] = {"bytes", "raise",   "recurse", "print", "objects",
                                       "commands", "read", "sleep",   "loop",  "read"};
  std::deque<int32_t> inFlight;
  auto waitOldest = [&] {
    if (!ADriver.WaitDoneOf(inFlight.front(), std::chrono::seconds(120)))
      throw std::runtime_error("endure: no script-done for 120 s");
    inFlight.pop_front();
  };
  for (int32_t i = 0; i < ARuns; ++i) {
    if (static_cast<int32_t>(inFlight.size()) >= AInFlight) waitOldest();
    const std::string kind = kKinds[i % std::size(kKinds)];
    const int mb = 40 + static_cast<int>(ARandom() % 121);
    if (i == ARuns / 2) {
      inFlight.push_back(ADriver.SendOne(LargeScript(ABody, 4 + ARandom() % 37, ARandom), true));
      ADriver.SetKernelReading(false);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ADriver.SetKernelReading(true);
    }
    inFlight.push_back(ADriver.SendOne(EnduranceScript(ABody, kind, mb)));
  }
  while (!inFlight.empty()) waitOldest();
}

// Rounds of the mix, each followed by a quiet gap: what the server keeps when idle.
void Endure(TLoadDriver& ADriver, const TArgs& A, const std::string& ABody) {
  ADriver.SetState(kKivoGetStateByCustNum, "2001", 3);
  const int32_t rounds = A.fEvents > 0 ? A.fEvents : 10;
  std::mt19937 random(38);
  std::printf("endure.columns round seconds rss_kb_quiet rss_kb_peak\n");
  std::printf("endure 0 0 %ld %ld\n", ADriver.RssKb(), ADriver.RssKb());
  const TClock::time_point start = TClock::now();
  for (int32_t round = 1; round <= rounds; ++round) {
    TPeakRss peak(ADriver);
    EnduranceRound(ADriver, ABody, 120, A.fInFlight, random);
    const long highest = peak.Stop();
    std::this_thread::sleep_for(std::chrono::duration<double>(A.fSeconds));
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    std::printf("endure %d %.0f %ld %ld\n", round, seconds, ADriver.RssKb(), highest);
    std::fflush(stdout);
  }
}

void HeadOfLine(TLoadDriver& ADriver, const std::string& ATrivial, const std::string& ABlocking) {
  ADriver.SetState(kKivoGetStateByCustNum, "9999", std::nullopt);
  WarmUp(ADriver, ATrivial);
  // The second event alone first: its time without a blocked run beside it.
  const auto alone = ADriver.RunWindow(ATrivial, 1, 1);
  CheckAllDone(alone, "alone");
  const auto firstSent = TClock::now();
  const int32_t first = ADriver.SendOne(ABlocking);
  if (!ADriver.WaitQueries(kKivoGetStateByCustNum, 1, std::chrono::seconds(30)))
    throw std::runtime_error("the first script did not read");
  const auto secondSent = TClock::now();
  const int32_t second = ADriver.SendOne(ATrivial);
  const auto secondDone = ADriver.WaitDoneOf(second, std::chrono::seconds(60));
  const auto firstDone = ADriver.WaitDoneOf(first, std::chrono::seconds(60));
  if (!secondDone || !firstDone) throw std::runtime_error("no script-done");
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  PrintFigure("hol.alone_ms", alone.fLatencyUs[0] / 1000.0);
  PrintFigure("hol.second_ms", ms(*secondDone - secondSent));
  PrintFigure("hol.first_ms", ms(*firstDone - firstSent));
}

}  // namespace

int main(int argc, char** argv) {
  TArgs args;
  try {
    args = ParseArgs(argc, argv);
  } catch (const std::exception&) {
    std::cerr << kUsage;
    return 2;
  }
  // The simulator compresses every answer with zlib, whose 256 KiB of state glibc
  // would hand back to the system after each one: 30 µs of page faults per state
  // read that belong to the stand-in kernel, not to the server.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  try {
    const std::string trivial = ReadText(args.fScripts + "/" + args.fScript);
    TLoadDriver::TOptions options;
    options.fSsPath = args.fSs;
    options.fWrapper = args.fWrap;
    options.fSsArgs = args.fSsArgs;
    // The mix has scripts that loop for ever.
    if (args.fMode == "endure") options.fSsArgs.push_back("-runlimit:1000");
    options.fAnswerDelay = std::chrono::milliseconds(args.fAnswerDelayMs);
    if (!options.fWrapper.empty()) options.fStartTimeout = std::chrono::seconds(300);
    TLoadDriver driver(options);
    driver.Start();
    if (!args.fFirst.empty())
      CheckAllDone(driver.RunWindow(ReadText(args.fScripts + "/" + args.fFirst), 1, 1), "first");
    if (args.fMode == "throughput") Throughput(driver, args, trivial);
    else if (args.fMode == "latency") Latency(driver, args, trivial);
    else if (args.fMode == "sweep") Sweep(driver, args, trivial);
    else if (args.fMode == "read") Read(driver, args, ReadText(args.fScripts + "/read_state.py"));
    else if (args.fMode == "memory") Memory(driver, args, trivial);
    else if (args.fMode == "slowkernel")
      SlowKernel(driver, args, ReadText(args.fScripts + "/slow_read.py"));
    else if (args.fMode == "hol")
      HeadOfLine(driver, trivial, ReadText(args.fScripts + "/unanswered_read.py"));
    else if (args.fMode == "idle") Idle(driver, args, trivial);
    else if (args.fMode == "burst")
      Burst(driver, args, ReadText(args.fScripts + "/burst_sleep.py"));
    else if (args.fMode == "endure")
      Endure(driver, args, ReadText(args.fScripts + "/endure.py"));
    else if (args.fMode == "count")
      CheckAllDone(driver.RunWindow(trivial, args.fEvents > 0 ? args.fEvents : 100, 4), "count");
    else throw std::runtime_error("unknown mode " + args.fMode);
    const int rc = driver.Stop(std::chrono::seconds(args.fWrap.empty() ? 30 : 300));
    if (rc != 0) throw std::runtime_error("ss ended with code " + std::to_string(rc));
  } catch (const std::exception& E) {
    std::cerr << "e2e_load: " << E.what() << std::endl;
    return 1;
  }
  return 0;
}
