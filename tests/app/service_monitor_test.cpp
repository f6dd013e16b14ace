#include "app/service_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

TEST(ServiceStatusText, SaysWhatTheServerDoes) {
  const auto state = [](bool AReady, bool AStopping, const char* AHost, int APort, bool AConnected,
                        int AActive, int AQueued) {
    TServiceState s;
    s.fReady = AReady;
    s.fStopping = AStopping;
    s.fHost = AHost;
    s.fPort = APort;
    s.fConnected = AConnected;
    s.fActive = AActive;
    s.fQueued = AQueued;
    return s;
  };
  struct Case {
    TServiceState state;
    const char* text;
  } cases[] = {
      {state(false, false, "", 0, false, 0, 0), "Запуск..."},
      {state(true, false, "", 0, false, 0, 0), "Ядро не задано в конфигурации"},
      {state(true, false, "k", 0, false, 0, 0), "Ядро не задано в конфигурации"},
      {state(true, false, "k", 1700, false, 0, 0), "Ожидание подключения к Ядру k:1700"},
      {state(true, false, "k", 1700, true, 2, 5),
       "Подключен к Ядру k:1700; сценариев выполняется: 2, в очереди: 5"},
      {state(true, true, "k", 1700, true, 2, 5), "Останов..."},
      {state(false, true, "", 0, false, 0, 0), "Останов..."},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceStatusText(c.state), c.text);
}

// A quiet handler (waiting) or one inside a message for less than its limit is
// progress; a main loop that has not passed within its limit, or a handler inside one
// message for longer, is not.
TEST(WatchdogHealthy, BothThreadsMustProgress) {
  struct Case {
    int mainAge, handlerBusy;
    bool healthy;
  } cases[] = {
      {100, 0, true},         {15000, 0, true},      {15001, 0, false},
      {100, 150000, true},    {100, 150001, false},  {20000, 150001, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WatchdogHealthy(milliseconds(c.mainAge), milliseconds(c.handlerBusy),
                              milliseconds(15000), milliseconds(150000)),
              c.healthy)
        << c.mainAge << " " << c.handlerBusy;
}

// The monitor driven by a clock of the test's own: what it sends at which moment.
class ServiceMonitorTest : public ::testing::Test {
 protected:
  // A monitor with a watchdog period of APeriodMs (0: none).
  TServiceMonitor& Make(int APeriodMs) {
    TMonitorProbe probe;
    probe.fStopping = [this] { return fStopping; };
    probe.fServer = [this](TServiceState& AState) {
      AState.fHost = "k";
      AState.fPort = 1700;
      AState.fConnected = fConnected;
    };
    probe.fHandlerBusy = [this] { return milliseconds(fHandlerBusy); };
    probe.fRequestTimeout = [] { return milliseconds(5000); };
    std::optional<std::chrono::microseconds> watchdog;
    if (APeriodMs > 0) watchdog = std::chrono::milliseconds(APeriodMs);
    fMonitor = std::make_unique<TServiceMonitor>(
        [this](const std::string& AState) {
          fSent.push_back(std::to_string(fNow) + " " + AState);
          return 0;
        },
        watchdog, std::move(probe), [this] { return milliseconds(fNow); });
    return *fMonitor;
  }
  // Passes every 250 ms from the next step up to AUntilMs, beating the main loop on
  // each unless ABeat is false; what was sent meanwhile.
  std::vector<std::string> PassUntil(int AUntilMs, bool ABeat = true) {
    fSent.clear();
    for (fNow += 250; fNow <= AUntilMs; fNow += 250) {
      if (ABeat) fMonitor->Beat();
      fMonitor->Pass();
    }
    fNow -= 250;
    return fSent;
  }

  int fNow = 99750;  // ms; the first pass comes at 100000
  bool fStopping = false, fConnected = false;
  int fHandlerBusy = 0;
  std::vector<std::string> fSent;
  std::unique_ptr<TServiceMonitor> fMonitor;
};

// Half the period between pings; none while the main loop stands still for longer
// than that, and again as soon as it moves.
TEST_F(ServiceMonitorTest, PingsAtHalfThePeriodWhileTheMainLoopBeats) {
  Make(2000).Beat();
  EXPECT_EQ(PassUntil(102000),
            (std::vector<std::string>{"100000 STATUS=Запуск...", "100000 WATCHDOG=1",
                                      "101000 WATCHDOG=1", "102000 WATCHDOG=1"}));
  // The main loop stops beating at 102000: its age passes 1000 ms after 103000.
  EXPECT_EQ(PassUntil(105000, false), (std::vector<std::string>{"103000 WATCHDOG=1"}));
  EXPECT_EQ(PassUntil(105500), (std::vector<std::string>{"105250 WATCHDOG=1"}));
}

// Before ready the default request time-out applies, once ready the configured one:
// a handler inside one message for longer than that plus the period starves the dog.
TEST_F(ServiceMonitorTest, HandlerInsideOneMessageTooLongStopsThePings) {
  TServiceMonitor& monitor = Make(2000);
  struct Case {
    bool ready;
    int busy;
    bool pinged;
  } cases[] = {
      {false, 122000, true}, {false, 122001, false},  // default 120 s + 2 s
      {true, 7000, true},     {true, 7001, false},    // configured 5 s + 2 s
  };
  for (const Case& c : cases) {
    if (c.ready) monitor.SetReady();
    fHandlerBusy = c.busy;
    const auto sent = PassUntil(fNow + 1000);
    const bool pinged = std::any_of(sent.begin(), sent.end(),
                                    [](const std::string& m) { return m.ends_with("WATCHDOG=1"); });
    EXPECT_EQ(pinged, c.pinged) << c.ready << " " << c.busy;
  }
}

// A changed status goes out at most once a second, the newest one; an unchanged one
// not again; without a watchdog no ping.
TEST_F(ServiceMonitorTest, StatusAtMostOnceASecond) {
  TServiceMonitor& monitor = Make(0);
  EXPECT_EQ(PassUntil(100000), (std::vector<std::string>{"100000 STATUS=Запуск..."}));
  monitor.SetReady();
  EXPECT_EQ(PassUntil(100500), std::vector<std::string>{});
  fConnected = true;
  EXPECT_EQ(PassUntil(101250),
            (std::vector<std::string>{
                "101000 STATUS=Подключен к Ядру k:1700; сценариев выполняется: 0, в очереди: 0"}));
  EXPECT_EQ(PassUntil(104000), std::vector<std::string>{});
  fStopping = true;
  EXPECT_EQ(PassUntil(104500), (std::vector<std::string>{"104250 STATUS=Останов..."}));
}

// The thread is joined by Stop: after it the probe is never asked again, so what it
// reads may go away (the configuration at the orderly exit).
TEST(ServiceMonitorThread, StopJoinsTheThread) {
  std::atomic<int> asked{0};
  std::atomic<int> sent{0};
  TMonitorProbe probe;
  probe.fStopping = [&] { return ++asked, false; };
  probe.fServer = [](TServiceState&) {};
  probe.fHandlerBusy = [] { return milliseconds(0); };
  probe.fRequestTimeout = [] { return milliseconds(1000); };
  TServiceMonitor monitor([&](const std::string&) { return ++sent, 0; },
                          std::chrono::milliseconds(40), std::move(probe));
  monitor.Start();
  monitor.SetReady();
  // The test is the main loop here: it beats while it waits.
  ASSERT_TRUE(test::WaitFor([&] {
    monitor.Beat();
    return asked >= 3 && sent >= 2;
  }));
  monitor.Stop();
  const int after = asked;
  monitor.Beat();  // the main loop may still beat: harmless
  monitor.Stop();
  EXPECT_EQ(asked, after);
}

}  // namespace
}  // namespace ostrel
