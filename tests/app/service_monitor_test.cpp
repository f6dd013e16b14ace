#include "app/service_monitor.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrel
