// Names follow Prometheus's conventions: base units (seconds, bytes), counters end in
// _total, labels from small fixed sets only. Nothing a script or the kernel sends
// (texts, values, object or device numbers) becomes a metric or a label.
//
// The exposer's threads are bounded by civetweb's options: two workers, a short
// request time-out, no keep-alive, small headers. A client that is slow, endless or
// not speaking HTTP holds one worker for the time-out at most; the server's events
// never wait for the endpoint, whose collector only reads atomic counters and /proc.
#include "app/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

#include "app/ventar_app.h"
#include "foundation/command_line.h"
#include "link/kivo_client.h"
#include "logging/log.h"
#include "platform/process_stats.h"
#include "script/py_dm.h"
#include "script/py_prepared.h"

namespace ostrel {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Workers of the exposer, and how long one request may take.
constexpr const char* kThreads = "2";
// Civetweb's option values are strings: each request may take 5000 ms, and a request may be at
// most 8192 bytes.
constexpr const char* kRequestTimeoutMs = "5000";
constexpr const char* kMaxRequestBytes = "8192";

// Label texts are indexed by enum value and sized by the enum's count constant, so position i
// names the enumerator whose value is i.
const char* const kKindNames[rkKindCount] = {"xdev", "contact_id"};
const char* const kOutcomeNames[roOutcomeCount] = {"ok", "script_error", "interrupted", "refused"};
const char* const kCallNames[ckCallKindCount] = {"read", "command", "write"};
const char* const kReadEndNames[reReadEndCount] = {"answered", "timed_out", "cancelled"};

// Builds the families of one scrape. Counter, Gauge and Histogram each add one sample, and Take
// hands the whole list over at the end.
class TFamilies {
 public:
  void Counter(const std::string& AName, const std::string& AHelp, double AValue,
               std::vector<ClientMetric::Label> ALabels = {}) {
    ClientMetric m;
    m.label = std::move(ALabels);
    m.counter.value = AValue;
    Add(AName, AHelp, MetricType::Counter, std::move(m));
  }
  void Gauge(const std::string& AName, const std::string& AHelp, double AValue,
             std::vector<ClientMetric::Label> ALabels = {}) {
    ClientMetric m;
    m.label = std::move(ALabels);
    m.gauge.value = AValue;
    Add(AName, AHelp, MetricType::Gauge, std::move(m));
  }
  // One snapshot feeds the count, the sum and every bucket, so they agree. Bounds go from
  // microseconds to seconds (250000 µs gives 0.25), and the counts are cumulative. The closing
  // +Inf bucket is the total count, as the format requires.
  void Histogram(const std::string& AName, const std::string& AHelp, const TDurations& AValues) {
    const TDurations::TSnapshot s = AValues.Snapshot();
    ClientMetric m;
    m.histogram.sample_count = s.fCount;
    m.histogram.sample_sum = s.fSumSeconds;
    for (size_t i = 0; i < TDurations::kBoundsUs.size(); ++i)
      m.histogram.bucket.push_back(
          {s.fCumulative[i], static_cast<double>(TDurations::kBoundsUs[i]) / 1e6});
    m.histogram.bucket.push_back({s.fCount, std::numeric_limits<double>::infinity()});
    Add(AName, AHelp, MetricType::Histogram, std::move(m));
  }
  // Moves the list out; it is called once, after the last sample.
  std::vector<MetricFamily> Take() { return std::move(fFamilies); }

 private:
  // Samples of one name go into one family, in the order they come.
  void Add(const std::string& AName, const std::string& AHelp, MetricType AType, ClientMetric AMetric) {
    // A new family starts only when the name differs from the last one added. Samples of one name
    // must therefore come one after another, as the nested loops below add them; otherwise the
    // same name would appear in two families.
    if (fFamilies.empty() || fFamilies.back().name != AName)
      fFamilies.push_back(MetricFamily{AName, AHelp, AType, {}});
    fFamilies.back().metric.push_back(std::move(AMetric));
  }
  std::vector<MetricFamily> fFamilies;
};

// ended_total has a sample for every kind and outcome pair, zero counts included, so every series
// exists from the first scrape on.
void CollectRuns(const TRunCounters& R, TFamilies& F) {
  F.Counter("ventar_ss_runs_started_total", "Script runs that began to run their script.",
            static_cast<double>(R.fStarted.Get()));
  for (int kind = 0; kind < rkKindCount; ++kind)
    for (int outcome = 0; outcome < roOutcomeCount; ++outcome)
      F.Counter("ventar_ss_runs_ended_total",
                "Script runs ended, by kind of event and by outcome (ok, script_error, "
                "interrupted by the run limit, refused before it started).",
                static_cast<double>(R.fEnded[kind][outcome].Get()),
                {{"kind", kKindNames[kind]}, {"outcome", kOutcomeNames[outcome]}});
  // Active counts runs taken from the queue; queued counts runs still waiting, so a run is in at
  // most one of the two.
  F.Gauge("ventar_ss_runs_active", "Script runs taken from the start queue and not yet ended.",
          static_cast<double>(R.fActive.Get()));
  F.Gauge("ventar_ss_runs_queued", "Script runs waiting in the start queue.",
          static_cast<double>(R.fQueued.Get()));
  F.Histogram("ventar_ss_run_queue_wait_seconds",
              "Time from an event's run being queued until its script began.", R.fQueueWait);
  F.Histogram("ventar_ss_run_duration_seconds", "Time a run's script ran, to its end.",
              R.fRunTime);
  F.Counter("ventar_ss_late_start_warnings_total",
            "Warnings given of runs that waited too long in the start queue.",
            static_cast<double>(R.fLateStartWarnings.Get()));
  F.Counter("ventar_ss_long_run_warnings_total",
            "Warnings given of runs still going after the long-run threshold.",
            static_cast<double>(R.fLongRunWarnings.Get()));
}

// One sent-calls sample per call kind and one read sample per way a read ended, each labelled from
// the tables above.
void CollectCalls(const TCallCounters& C, TFamilies& F) {
  for (int kind = 0; kind < ckCallKindCount; ++kind)
    F.Counter("ventar_ss_module_calls_total",
              "Module calls of scripts sent to the kernel, by kind (read, command, write).",
              static_cast<double>(C.fSent[kind].Get()), {{"kind", kCallNames[kind]}});
  F.Gauge("ventar_ss_reads_waiting", "State reads waiting for the kernel's answer now.",
          static_cast<double>(C.fReadsWaiting.Get()));
  for (int end = 0; end < reReadEndCount; ++end)
    F.Counter("ventar_ss_reads_total",
              "State reads ended, by result (answered, timed_out, cancelled).",
              static_cast<double>(C.fReads[end].Get()), {{"result", kReadEndNames[end]}});
  F.Counter("ventar_ss_unreadable_answers_total",
            "Kernel answers to state reads that could not be read.",
            static_cast<double>(C.fUnreadableAnswers.Get()));
}

void CollectLink(const TLinkCounters& L, TFamilies& F) {
  F.Gauge("ventar_ss_kernel_connected", "1 while the link to the kernel is connected.",
          ConnectedClients() > 0 ? 1 : 0);
  F.Counter("ventar_ss_kernel_connections_total", "Connections made to the kernel.",
            static_cast<double>(L.fConnections.Get()));
  F.Counter("ventar_ss_kernel_drops_total", "Connections to the kernel that were lost.",
            static_cast<double>(L.fDrops.Get()));
  F.Counter("ventar_ss_kernel_stall_drops_total",
            "Connections dropped because the kernel read nothing for the send time-out.",
            static_cast<double>(L.fStallDrops.Get()));
  F.Counter("ventar_ss_kernel_discarded_frames_total",
            "Frames queued for the kernel and thrown away unsent when a connection dropped.",
            static_cast<double>(L.fDiscardedFrames.Get()));
}

void CollectInterpreters(const TInterpreterCounters& I, TFamilies& F) {
  F.Gauge("ventar_ss_interpreters_prepared", "Sub-interpreters made ahead and ready for a run.",
          PyPrepared().Ready());
  F.Counter("ventar_ss_interpreters_made_total", "Sub-interpreters made.",
            static_cast<double>(I.fMade.Get()));
  // TPyDM may not exist yet; the kept-interpreter figures are then 0 rather than missing.
  TPyDM* dm = TPyDM::Instance();
  F.Gauge("ventar_ss_interpreters_kept",
          "Sub-interpreters left to threads their scripts started; each ends once its last "
          "thread has ended.",
          dm ? dm->Kept().Count() : 0);
  F.Counter("ventar_ss_interpreters_kept_total",
            "Sub-interpreters left to threads their scripts started, since start.",
            dm ? static_cast<double>(dm->Kept().KeptTotal()) : 0);
  F.Histogram("ventar_ss_interpreter_make_seconds",
              "Time to make a sub-interpreter, the wait for the interpreter lock included.",
              I.fMakeTime);
}

// Info gauges always have the value 1 and carry their facts in labels. The Python line is left out
// while no TPyDM instance exists.
void CollectInfo(TFamilies& F) {
  F.Gauge("ventar_ss_build_info", "The server's version.", 1,
          {{"version", VentarApp::Version()}});
  const TPyDM* dm = TPyDM::Instance();
  if (!dm) return;
  F.Gauge("ventar_ss_python_info",
          "The Python loaded, and whether runs share its lock or have one of their own.", 1,
          {{"mode", dm->Parallel() ? "own_lock" : "shared_lock"},
           {"version", std::to_string(dm->MajorVersion()) + "." + std::to_string(dm->MinorVersion())}});
}

void CollectProcess(TFamilies& F) {
  const TProcessStats p = ReadProcessStats();
  // Each process figure is optional; one that could not be read is left out, not reported as 0.
  if (p.fCpuSeconds)
    F.Counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
              *p.fCpuSeconds);
  if (p.fOpenFds)
    F.Gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(*p.fOpenFds));
  if (p.fMaxFds)
    F.Gauge("process_max_fds", "Maximum number of open file descriptors.",
            static_cast<double>(*p.fMaxFds));
  if (p.fVirtualBytes)
    F.Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
            static_cast<double>(*p.fVirtualBytes));
  if (p.fResidentBytes)
    F.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
            static_cast<double>(*p.fResidentBytes));
  if (p.fStartTimeSeconds)
    F.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            *p.fStartTimeSeconds);
  if (p.fThreads)
    F.Gauge("process_threads", "Number of OS threads in the process.",
            static_cast<double>(*p.fThreads));
}

// Collects the families in a fixed order: runs, calls, link, interpreters, info, process.
std::vector<MetricFamily> Collect(const TServerCounters& ACounters) {
  TFamilies families;
  CollectRuns(ACounters.fRuns, families);
  CollectCalls(ACounters.fCalls, families);
  CollectLink(ACounters.fLink, families);
  CollectInterpreters(ACounters.fInterpreters, families);
  CollectInfo(families);
  CollectProcess(families);
  return families.Take();
}

class TCollector : public prometheus::Collectable {
 public:
  explicit TCollector(const TServerCounters& ACounters) : fCounters(ACounters) {}
  std::vector<MetricFamily> Collect() const override { return ostrel::Collect(fCounters); }

 private:
  // Only a reference is held, so the counters must outlive the collector and any exposer serving
  // it.
  const TServerCounters& fCounters;
};

bool IsPort(const std::string& AText, int& APort) {
  // Digits only, at most five, so atoi cannot overflow. "99999" passes this test and fails the
  // range check. "0" is accepted, leaving the port to the system.
  if (AText.empty() || AText.size() > 5 || AText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  APort = std::atoi(AText.c_str());
  return APort <= 65535;
}

}  // namespace

std::string TMetricsAddress::ListenText() const {
  // A host containing a colon is taken as IPv6 and bracketed, e.g. "::1" and 9464 give
  // "[::1]:9464".
  const bool v6 = fHost.find(':') != std::string::npos;
  return (v6 ? "[" + fHost + "]" : fHost) + ":" + std::to_string(fPort);
}

std::optional<TMetricsAddress> ParseMetricsAddress(const std::string& AValue, std::string* AError) {
  TMetricsAddress address;
  std::string port = AValue;
  if (!AValue.empty() && AValue.front() == '[') {
    const auto close = AValue.find("]:");
    if (close != std::string::npos && close > 1) {
      address.fHost = AValue.substr(1, close - 1);
      port = AValue.substr(close + 2);
    }
  } else if (const auto colon = AValue.rfind(':'); colon != std::string::npos) {
    address.fHost = AValue.substr(0, colon);
    port = AValue.substr(colon + 1);
  }
  if (address.fHost.empty() || !IsPort(port, address.fPort)) {
    if (AError)
      *AError = BadSwitchValueText("metrics", AValue, "[<адрес>:]<порт 0..65535>",
                                   "без конечной точки метрик");
    return std::nullopt;
  }
  return address;
}

std::string MetricsText(const TServerCounters& ACounters) {
  std::ostringstream out;
  // The same Collect that serves a scrape, written out by the library's text serializer.
  prometheus::TextSerializer().Serialize(out, Collect(ACounters));
  return out.str();
}

TMetricsEndpoint::TMetricsEndpoint(const TServerCounters& ACounters)
    : fCollector(std::make_shared<TCollector>(ACounters)) {}

TMetricsEndpoint::~TMetricsEndpoint() { Stop(); }

std::string TMetricsEndpoint::Start(const TMetricsAddress& AAddress) {
  // Stopping first makes a second Start replace the old listener instead of adding one.
  Stop();
  try {
    // Options go as name and value pairs: two workers, the time-out and size limit above, no
    // keep-alive and no linger on close.
    fExposer = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
        "listening_ports", AAddress.ListenText(), "num_threads", kThreads, "request_timeout_ms",
        kRequestTimeoutMs, "max_request_size", kMaxRequestBytes, "enable_keep_alive", "no",
        "linger_timeout_ms", "0"});
    // "$": the path itself, not every path below it.
    fExposer->RegisterCollectable(fCollector, "/metrics$");
    return {};
  } catch (const std::exception& E) {
    // Cleared on failure so that Port reports 0 and Stop has nothing left to end.
    fExposer.reset();
    return "Метрики: не удалось открыть " + AAddress.ListenText() + " (" + E.what() +
           "; порт занят или адрес не принадлежит этому компьютеру): сервер работает без "
           "конечной точки метрик";
  }
}

// Destroying the exposer ends its listener; the destructor calls this too.
void TMetricsEndpoint::Stop() { fExposer.reset(); }

int TMetricsEndpoint::Port() const {
  if (!fExposer) return 0;
  const std::vector<int> ports = fExposer->GetListeningPorts();
  // The first listening port, or 0 when none is reported.
  return ports.empty() ? 0 : ports.front();
}

void StartMetricsFromCommandLine(TMetricsEndpoint& AEndpoint) {
  // Without the switch nothing starts. A bad value or a failed start is only a warning, and the
  // server runs on without the endpoint.
  const std::optional<std::string> value = FindSwitchValue("metrics");
  if (!value) return;
  std::string error;
  const std::optional<TMetricsAddress> address = ParseMetricsAddress(*value, &error);
  if (!address) return TLog::Warn(error);
  error = AEndpoint.Start(*address);
  if (!error.empty()) return TLog::Warn(error);
  TLog::Info("Метрики: http://" + address->ListenText() + "/metrics");
}

}  // namespace ostrel
