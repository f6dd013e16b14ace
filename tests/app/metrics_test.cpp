// The metrics endpoint in-process: the key's value, the text of every family as
// Prometheus's promtool reads it, and the HTTP endpoint's answers and its port in use.
#include <gtest/gtest.h>

#include "app/metrics.h"
#include "tests/support/http_probe.h"

namespace ostrel {
namespace {

using test::HttpBody;
using test::HttpGet;
using test::HttpStatus;
using test::SampleValue;

TEST(MetricsAddressTest, KeyValues) {
  struct TCase {
    const char* fValue;
    const char* fHost;  // nullptr: refused
    int fPort;
  } cases[] = {
      {"9464", "127.0.0.1", 9464},
      {"0.0.0.0:9464", "0.0.0.0", 9464},
      {"192.168.1.5:80", "192.168.1.5", 80},
      {"[::1]:9464", "::1", 9464},
      {"65535", "127.0.0.1", 65535},
      {"", nullptr, 0},
      {"65536", nullptr, 0},
      {"abc", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {":9464", nullptr, 0},
      {"-1", nullptr, 0},
      {"[::1]", nullptr, 0},
  };
  for (const TCase& c : cases) {
    std::string error;
    const auto address = ParseMetricsAddress(c.fValue, &error);
    // A refused value yields no address and an error text that names metrics.
    if (!c.fHost) {
      EXPECT_FALSE(address) << c.fValue;
      EXPECT_NE(error.find("metrics"), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(address) << c.fValue << ": " << error;
    EXPECT_EQ(address->fHost, c.fHost) << c.fValue;
    EXPECT_EQ(address->fPort, c.fPort) << c.fValue;
  }
}

// Ended runs are counted per kind and outcome, timings are given in milliseconds, and the 700000
// ms run is 700 s.
void FillSomeCounts(TServerCounters& counters) {
  counters.fRuns.fStarted.Add(5);
  counters.fRuns.fEnded[rkXdev][roOk].Add(3);
  counters.fRuns.fEnded[rkContactId][roScriptError].Add(1);
  counters.fRuns.fEnded[rkXdev][roRefused].Add(1);
  counters.fRuns.fQueueWait.ObserveMs(0);
  counters.fRuns.fQueueWait.ObserveMs(3);
  counters.fRuns.fRunTime.ObserveMs(700000);  // above the last bucket
  counters.fCalls.fSent[ckRead].Add(2);
  counters.fCalls.fReads[reTimedOut].Add(1);
  // 2400 microseconds is 2.4 ms, inside the 0.0025 s bucket.
  counters.fInterpreters.fMakeTime.Observe(std::chrono::microseconds(2400));
}

TEST(MetricsTextTest, PromtoolFindsNoProblem) {
  if (test::PromtoolPath().empty()) GTEST_SKIP() << "promtool is not installed (scripts/setup)";
  TServerCounters counters;
  FillSomeCounts(counters);
  std::string output;
  // An exit status of 0 with empty output means promtool reported neither errors nor warnings.
  EXPECT_EQ(test::PromtoolCheck(MetricsText(counters), output), 0) << output;
  EXPECT_EQ(output, "");
}

TEST(MetricsTextTest, TheExampleAlertRulesAreValid) {
  if (test::PromtoolPath().empty()) GTEST_SKIP() << "promtool is not installed (scripts/setup)";
  std::string output;
  // The rules file comes from the source tree, and the check must report exactly three rules.
  EXPECT_EQ(test::PromtoolCheckRules(SS_SOURCE_DIR "/docs/metrics-alerts.yml", output), 0) << output;
  EXPECT_NE(output.find("3 rules found"), std::string::npos) << output;
}

TEST(MetricsTextTest, SamplesCarryTheCounts) {
  TServerCounters counters;
  FillSomeCounts(counters);
  const std::string text = MetricsText(counters);
  EXPECT_EQ(SampleValue(text, "ventar_ss_runs_ended_total{kind=\"xdev\",outcome=\"ok\"}"), 3) << text;
  EXPECT_EQ(SampleValue(text, "ventar_ss_runs_ended_total{kind=\"contact_id\",outcome=\"script_error\"}"), 1);
  EXPECT_EQ(SampleValue(text, "ventar_ss_runs_ended_total{kind=\"xdev\",outcome=\"refused\"}"), 1);
  EXPECT_EQ(SampleValue(text, "ventar_ss_module_calls_total{kind=\"read\"}"), 2);
  EXPECT_EQ(SampleValue(text, "ventar_ss_reads_total{result=\"timed_out\"}"), 1);
  // 0 ms and 3 ms: one each side of 2.5 ms; the 700 s run only in +Inf.
  EXPECT_EQ(SampleValue(text, "ventar_ss_run_queue_wait_seconds_bucket{le=\"0.001\"}"), 1);
  // Buckets are cumulative, so the 0.005 bucket holds both waits.
  EXPECT_EQ(SampleValue(text, "ventar_ss_run_queue_wait_seconds_bucket{le=\"0.005\"}"), 2);
  EXPECT_EQ(SampleValue(text, "ventar_ss_run_duration_seconds_bucket{le=\"600\"}"), 0);
  EXPECT_EQ(SampleValue(text, "ventar_ss_run_duration_seconds_bucket{le=\"+Inf\"}"), 1);
  // The sum is in seconds, converted from the milliseconds observed.
  EXPECT_EQ(SampleValue(text, "ventar_ss_run_duration_seconds_sum"), 700);
  EXPECT_EQ(SampleValue(text, "ventar_ss_interpreter_make_seconds_bucket{le=\"0.0025\"}"), 1);
  // These process samples describe the test process itself, and value_or(0) turns a missing sample
  // into a failure.
  EXPECT_TRUE(SampleValue(text, "process_resident_memory_bytes").value_or(0) > 0);
  EXPECT_TRUE(SampleValue(text, "process_open_fds").value_or(0) > 0);
  EXPECT_TRUE(SampleValue(text, "process_threads").value_or(0) >= 1);
}

TEST(MetricsEndpointTest, ServesMetricsAndNothingElse) {
  TServerCounters counters;
  counters.fRuns.fStarted.Add(7);
  TMetricsEndpoint endpoint(counters);
  const uint16_t port = test::FreeTcpPort();
  // Start returns an empty string on success, and Port then reports the bound port.
  ASSERT_EQ(endpoint.Start({"127.0.0.1", port}), "");
  EXPECT_EQ(endpoint.Port(), port);
  const std::string answer = HttpGet(port, "/metrics");
  EXPECT_EQ(HttpStatus(answer), 200) << answer;
  // The text format; without a version the newest text format (0.0.4) is meant.
  EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos) << answer;
  EXPECT_EQ(SampleValue(HttpBody(answer), "ventar_ss_runs_started_total"), 7) << answer;
  // Only the exact /metrics path is served, so the root, deeper paths and a path with '..' each
  // get 404.
  for (const char* path : {"/", "/metrics/x", "/favicon.ico", "/../etc/passwd"})
    EXPECT_EQ(HttpStatus(HttpGet(port, path)), 404) << path;
}

TEST(MetricsEndpointTest, PortInUseIsAWarningNotAFailure) {
  TServerCounters counters;
  TMetricsEndpoint first(counters), second(counters);
  const uint16_t port = test::FreeTcpPort();
  ASSERT_EQ(first.Start({"127.0.0.1", port}), "");
  // A second endpoint on a taken port gets back a warning naming host and port instead of failing.
  // It reports port 0, and the first endpoint keeps answering.
  const std::string warning = second.Start({"127.0.0.1", port});
  EXPECT_NE(warning.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << warning;
  EXPECT_EQ(second.Port(), 0);
  EXPECT_EQ(HttpStatus(HttpGet(port, "/metrics")), 200);
}

}  // namespace
}  // namespace ostrel
