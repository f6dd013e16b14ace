// The metrics endpoint of the real ss while the kernel peer sends events: its text as
// promtool reads it, its counts against the events sent, bad and greedy clients that
// must cost the events nothing, and a real Prometheus server that scrapes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "tests/e2e/ss_fixture.h"
#include "tests/support/http_probe.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::HttpExchange;
using test::HttpGet;
using test::HttpStatus;
using test::SampleValue;

class MetricsE2eTest : public SsE2eTest {
 protected:
  void StartWithMetrics() {
    fPort = test::FreeTcpPort();
    fExtraArgs.push_back("-metrics:127.0.0.1:" + std::to_string(fPort));
    fSim->SetState(kKivoGetStateByCustNum, "1001", 5);
    StartServer();
    ASSERT_TRUE(WaitAppLog("/metrics"));
  }
  // Numbered XDEV2 runs AFirst.. that read a state and send a command.
  void SendEvents(int AFirst, int ACount) {
    for (int i = AFirst; i < AFirst + ACount; ++i)
      ASSERT_TRUE(fSim->SendXdev2(i, ReadingScript("m" + std::to_string(i), "1001"), {}));
  }
  std::string Scrape() { return test::HttpBody(HttpGet(fPort, "/metrics")); }
  // Waits until the sample has AValue in a scrape.
  bool WaitSample(const std::string& ASample, double AValue) {
    return test::WaitFor([&] { return SampleValue(Scrape(), ASample) == AValue; }, kE2eTimeout);
  }

  uint16_t fPort = 0;
};

TEST_F(MetricsE2eTest, TheLiveTextPassesPromtoolAndCountsEveryRunAndCall) {
  StartWithMetrics();
  constexpr int kEvents = 20;
  SendEvents(1, kEvents);
  ASSERT_TRUE(fSim->WaitDone(kEvents, kE2eTimeout));
  EXPECT_TRUE(WaitSample("ventar_ss_runs_ended_total{kind=\"xdev\",outcome=\"ok\"}", kEvents));
  const std::string text = Scrape();
  EXPECT_EQ(SampleValue(text, "ventar_ss_runs_started_total"), kEvents) << text;
  EXPECT_EQ(SampleValue(text, "ventar_ss_module_calls_total{kind=\"read\"}"), kEvents);
  EXPECT_EQ(SampleValue(text, "ventar_ss_module_calls_total{kind=\"command\"}"), kEvents);
  EXPECT_EQ(SampleValue(text, "ventar_ss_reads_total{result=\"answered\"}"), kEvents);
  EXPECT_EQ(SampleValue(text, "ventar_ss_reads_waiting"), 0);
  EXPECT_EQ(SampleValue(text, "ventar_ss_runs_active"), 0);
  EXPECT_EQ(SampleValue(text, "ventar_ss_kernel_connected"), 1);
  EXPECT_EQ(SampleValue(text, "ventar_ss_kernel_connections_total"), 1);
  EXPECT_EQ(SampleValue(text, "ventar_ss_run_duration_seconds_count"), kEvents);
  EXPECT_NE(text.find("ventar_ss_python_info{"), std::string::npos);
  // Counts and states only: no script text, no value read, no object number.
  EXPECT_EQ(text.find("1001"), std::string::npos);
  EXPECT_EQ(text.find("vm."), std::string::npos);
  if (test::PromtoolPath().empty()) GTEST_SKIP() << "promtool is not installed (scripts/setup)";
  std::string output;
  EXPECT_EQ(test::PromtoolCheck(text, output), 0) << output;
  EXPECT_EQ(output, "");
}

TEST_F(MetricsE2eTest, TheRunsCommandAndTheEndpointShowTheSameTotals) {
  StartWithMetrics();
  SendEvents(1, 3);
  ASSERT_TRUE(fSim->SendXdev2(4, "def SCRIPT(h):\n    raise ValueError('x')\n", {}));
  ASSERT_TRUE(fSim->WaitDone(4, kE2eTimeout));
  ASSERT_TRUE(WaitSample("ventar_ss_runs_ended_total{kind=\"xdev\",outcome=\"script_error\"}", 1));
  EXPECT_EQ(SampleValue(Scrape(), "ventar_ss_runs_ended_total{kind=\"xdev\",outcome=\"ok\"}"), 3);
  const std::filesystem::path commands = fWork / "@ss._stdin_";
  ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(commands); }));
  std::ofstream(commands, std::ios::binary | std::ios::trunc) << "runs\n";
  EXPECT_TRUE(test::WaitFor([&] {
    return test::ReadAll(fDir / "out").find("> С запуска: запущено 4, завершено 3, с ошибкой 1;") !=
           std::string::npos;
  })) << test::ReadAll(fDir / "out");
}

TEST_F(MetricsE2eTest, TheKernelLinksDropAndReconnectionAreCounted) {
  StartWithMetrics();
  EXPECT_TRUE(WaitSample("ventar_ss_kernel_connected", 1));
  fPeer.DropConnection();
  WaitRegistered(2);
  EXPECT_TRUE(WaitSample("ventar_ss_kernel_connections_total", 2));
  const std::string text = Scrape();
  EXPECT_EQ(SampleValue(text, "ventar_ss_kernel_drops_total"), 1) << text;
  EXPECT_EQ(SampleValue(text, "ventar_ss_kernel_stall_drops_total"), 0);
  EXPECT_EQ(SampleValue(text, "ventar_ss_kernel_connected"), 1);
}

// Each outcome of a run and of a read where the kernel and the scripts cause it: a read
// never answered and then cancelled by the run limit, a script computing past the limit,
// one that raises, one that ends well.
TEST_F(MetricsE2eTest, OutcomesAreCountedByKind) {
  fRequestTimeout = 120;  // only the limit ends the withheld read
  fExtraArgs = {"-runlimit:1500", "-runlongwarn:1000"};
  fSim->SetState(kKivoGetStateByCustNum, "9", std::nullopt);
  StartWithMetrics();
  ASSERT_TRUE(fSim->SendXdev2(1, ReadingScript("withheld", "9"), {}));
  ASSERT_TRUE(fSim->SendXdev2(2, "def SCRIPT(h):\n    while True:\n        pass\n", {}));
  ASSERT_TRUE(fSim->SendXdev2(3, "def SCRIPT(h):\n    raise ValueError('x')\n", {}));
  ASSERT_TRUE(fSim->SendContactId(
      "import VentarModule as vm\ndef SCRIPT(h, *a):\n    vm.send_command(h, 'fine', 0)\n",
      {{"Msg", "12 34 18 11 31 01 01 5C"}}));
  ASSERT_TRUE(fSim->WaitDone(3, kE2eTimeout));
  const std::string ended = "ventar_ss_runs_ended_total";
  EXPECT_TRUE(WaitSample(ended + "{kind=\"xdev\",outcome=\"interrupted\"}", 2));
  EXPECT_TRUE(WaitSample(ended + "{kind=\"contact_id\",outcome=\"ok\"}", 1));
  const std::string text = Scrape();
  EXPECT_EQ(SampleValue(text, ended + "{kind=\"xdev\",outcome=\"script_error\"}"), 1) << text;
  EXPECT_EQ(SampleValue(text, ended + "{kind=\"xdev\",outcome=\"ok\"}"), 0);
  EXPECT_EQ(SampleValue(text, "ventar_ss_reads_total{result=\"cancelled\"}"), 1);
  EXPECT_EQ(SampleValue(text, "ventar_ss_reads_total{result=\"answered\"}"), 0);
  EXPECT_EQ(SampleValue(text, "ventar_ss_module_calls_total{kind=\"command\"}"), 1);
  EXPECT_GE(SampleValue(text, "ventar_ss_long_run_warnings_total").value_or(0), 2);
}

// Sends a partial header and then one byte every 200 ms, for up to 60 s; how long
// until the endpoint cut it off.
double DribblingClient(uint16_t APort) {
  const int fd = test::ConnectLocal(APort);
  if (fd < 0) return -1;
  const auto begun = std::chrono::steady_clock::now();
  const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: ";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  while (std::chrono::steady_clock::now() - begun < 60s) {
    std::this_thread::sleep_for(200ms);  // the client's own pace, not a wait for the server
    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
    char byte;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) break;
  }
  ::close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

// Events go on at a steady pace while bad clients, and then a thousand idle
// connections, take on the endpoint: every event must be done, every bad client must be
// answered or cut off within its bound, and the endpoint must answer again afterwards.
TEST_F(MetricsE2eTest, BadClientsCostTheEventsNothing) {
  StartWithMetrics();
  const uint16_t port = fPort;
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (sending) {
      const int i = ++sent;
      if (!fSim->SendXdev2(i, ReadingScript("m" + std::to_string(i), "1001"), {})) --sent;
      std::this_thread::sleep_for(20ms);  // the kernel's pace
    }
  });
  struct TCase {
    const char* fName;
    std::string fRequest;
    std::vector<int> fStatuses;  // any of these; 0: no HTTP answer (cut off)
  };
  const std::vector<TCase> cases = {
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", {0, 400}},
      {"huge header", "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n",
       {0, 400, 413, 431}},
      {"other path", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", {404}},
      {"other method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {404, 405}},
      {"header never ended", "GET /metrics HTTP/1.1\r\nX-Slow: ", {0, 400, 408}},
      {"nothing at all", "", {0, 400, 408}},
  };
  std::vector<std::thread> clients;
  std::vector<std::string> answers(cases.size());
  std::vector<double> seconds(cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    clients.emplace_back([&, i] {
      const auto begun = std::chrono::steady_clock::now();
      answers[i] = HttpExchange(port, cases[i].fRequest, 60s);
      seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    });
  double dribbled = 0;
  clients.emplace_back([&] { dribbled = DribblingClient(port); });
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const int status = HttpStatus(answers[i]);
    EXPECT_NE(std::find(cases[i].fStatuses.begin(), cases[i].fStatuses.end(), status),
              cases[i].fStatuses.end())
        << cases[i].fName << ": " << answers[i].substr(0, 200);
    // The request time-out and a margin for a loaded machine, never the client's 60 s.
    EXPECT_LT(seconds[i], 30) << cases[i].fName;
    std::cout << cases[i].fName << ": " << status << " after " << seconds[i] << " s\n";
  }
  std::cout << "a byte every 200 ms: cut off after " << dribbled << " s\n";
  EXPECT_GT(dribbled, 0);
  EXPECT_LT(dribbled, 30) << "a client sending a byte at a time was never cut off";
  // A thousand connections at once that send nothing, connected without waiting (room
  // for their descriptors where the limit allows).
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<int> crowd;
  for (int i = 0; i < 1000; ++i)
    if (const int fd = test::ConnectLocal(port, false); fd >= 0) crowd.push_back(fd);
  const int before = sent.load();
  EXPECT_TRUE(test::WaitFor([&] { return sent.load() >= before + 50; }));
  sending = false;
  sender.join();
  const int events = sent.load();
  EXPECT_TRUE(fSim->WaitDone(static_cast<size_t>(events), kE2eTimeout))
      << fSim->Done().size() << " of " << events << " done";
  EXPECT_EQ(fSim->Done().size(), static_cast<size_t>(events));
  for (int fd : crowd) ::close(fd);
  EXPECT_TRUE(test::WaitFor([&] { return HttpStatus(HttpGet(port, "/metrics")) == 200; }, 60s));
  EXPECT_TRUE(WaitSample("ventar_ss_runs_ended_total{kind=\"xdev\",outcome=\"ok\"}", events));
}

TEST_F(MetricsE2eTest, APortInUseIsAWarningAndTheServerRunsOn) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  fPort = test::FreeTcpPort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(fPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  fExtraArgs.push_back("-metrics:" + std::to_string(fPort));
  StartServer();
  EXPECT_TRUE(WaitAppLog("127.0.0.1:" + std::to_string(fPort) + " ("));
  ASSERT_TRUE(fSim->SendXdev2(1, CommandScript("after"), {}));
  EXPECT_TRUE(fSim->WaitDone(1, kE2eTimeout));
  ::close(holder);
}

// A real Prometheus server scrapes ss every second while the events run; its HTTP API
// then tells the runs counted, which must equal the events sent.
TEST_F(MetricsE2eTest, PrometheusScrapesEveryRun) {
  const std::string prometheus = "/usr/bin/prometheus";
  if (!std::filesystem::exists(prometheus))
    GTEST_SKIP() << "prometheus is not installed (scripts/setup)";
  StartWithMetrics();
  const uint16_t apiPort = test::FreeTcpPort();
  const std::filesystem::path dir = fDir / "prometheus";
  std::filesystem::create_directories(dir / "data");
  std::ofstream(dir / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
         "scrape_configs:\n  - job_name: ss\n    static_configs:\n"
         "      - targets: ['127.0.0.1:" << fPort << "']\n";
  test::TChildSpec child;
  child.Exe = prometheus;
  child.Args = {"--config.file=" + (dir / "prometheus.yml").string(),
                "--storage.tsdb.path=" + (dir / "data").string(),
                "--web.listen-address=127.0.0.1:" + std::to_string(apiPort)};
  child.WorkDir = dir;
  child.Output = dir / "prometheus.log";
  pid_t server = test::StartChild(child);
  ASSERT_GT(server, 0);
  constexpr int kEvents = 40;
  SendEvents(1, kEvents);
  ASSERT_TRUE(fSim->WaitDone(kEvents, kE2eTimeout));
  const std::string query =
      "GET /api/v1/query?query=sum(ventar_ss_runs_ended_total) HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string last;
  const bool counted = test::WaitFor(
      [&] {
        last = test::HttpBody(HttpExchange(apiPort, query, 5s));
        return last.find("\"" + std::to_string(kEvents) + "\"]") != std::string::npos;
      },
      90s);
  EXPECT_TRUE(counted) << last << "\n" << test::ReadAll(dir / "prometheus.log").substr(0, 3000);
  test::KillChild(server);
}

}  // namespace
}  // namespace ostrel
