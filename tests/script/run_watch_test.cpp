// The runs' records in process: queued runs as "runs" shows them while the start gate
// is held, the rest of a long queue counted, the growing-queue and late-start
// warnings once each, the totals, and a Contact ID run over the time limit.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "script/event_threads.h"
#include "script/py_dm.h"
#include "script/py_registry.h"
#include "script/run_watch.h"
#include "tests/script/script_fixture.h"
#include "tests/support/wait.h"

namespace ostrel {
namespace {

std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  std::istringstream in(AText);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// started, finished, failed of the totals line.
std::vector<int> Totals() {
  std::smatch m;
  const std::string text = RunsReport();
  if (!std::regex_search(text, m, std::regex(R"(запущено (\d+), завершено (\d+), с ошибкой (\d+);)")))
    return {};
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

bool Idle() { return Lines(RunsReport()).front() == "Выполняется: 0, в очереди: 0"; }

class RunWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ScriptTestUp()) << "Python could not be loaded";
    ASSERT_TRUE(test::WaitFor(Idle)) << RunsReport();
  }
  void TearDown() override { SetRunWatchSettings(TRunWatchSettings{}); }

  int32_t Xdev(const std::string& AScript, int32_t AScriptId) {
    TXDEV_PyThread::Create(&FakeSender(), AScript, 101, 2, 1, 0, 3, 0, 7, 8, 9, 10, 11, 12,
                           AScriptId);
    return AScriptId;
  }
  void ContactId(const std::string& AScript) {
    TContactID_PyThread::Create(&FakeSender(), AScript, 11, 22, 33, 44, "1234", "18", "1", "130",
                                "01", "005", 5, 6, "77-1", 1, 9);
  }
};

// With the gate held nothing starts: every run is queued, the first 20 are listed in
// arrival order, the rest counted; the queue's growth is told once, and each run that
// waited too long is told of once when it starts.
TEST_F(RunWatch, HeldGateListsTheQueueAndWarnsOfEachLateRunOnce) {
  TRunWatchSettings settings;
  settings.fQueueWarnMs = 200;
  settings.fLongWarnMs = 0;
  settings.fGrowthPeriodMs = 300;
  settings.fTickMs = 50;
  SetRunWatchSettings(settings);
  const std::vector<int> before = Totals();
  ASSERT_EQ(before.size(), 3u);
  const std::string body = "def SCRIPT(*a): pass\n";
  const size_t growthBefore = ScriptLog().Count("очередь запуска сценариев растёт");

  PyThreadQueue().Gate().ResetEvent();  // idle: no run will set it
  ContactId(body);
  Xdev(body, -1);
  std::vector<int32_t> ids;
  for (int i = 0; i < 23; ++i) ids.push_back(Xdev(body, 500 + i));

  const std::vector<std::string> report = Lines(RunsReport());
  ASSERT_EQ(report.size(), 1u + kRunsListed + 2u) << RunsReport();
  EXPECT_EQ(report[0], "Выполняется: 0, в очереди: 25");
  const std::regex queued(R"(  #(\d+) (.+) \+\d\d:\d\d:\d\d:::\d{3} в очереди)");
  std::vector<int> runs;
  std::vector<std::string> kinds;
  for (int i = 1; i <= kRunsListed; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(report[i], m, queued)) << report[i];
    runs.push_back(std::stoi(m[1]));
    kinds.push_back(m[2]);
  }
  EXPECT_EQ(kinds[0], "Contact ID");
  EXPECT_EQ(kinds[1], "XDEV");
  EXPECT_EQ(kinds[2], "XDEV[500]");
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i], runs[0] + static_cast<int>(i));
  EXPECT_EQ(report[kRunsListed + 1], "  ... и ещё 5");

  const std::string growth = "очередь запуска сценариев растёт: 25 (";
  const size_t growth25 = ScriptLog().Count(growth);
  ASSERT_TRUE(test::WaitFor([&] { return ScriptLog().Count(growth) > growth25; }))
      << "no growing-queue warning";
  PyThreadQueue().Gate().SetEvent();
  for (int32_t id : ids) EXPECT_EQ(WaitDone(id), 1) << id;
  ASSERT_TRUE(test::WaitFor(Idle)) << RunsReport();
  // One growth: told once, though the queue stayed long for several periods.
  EXPECT_EQ(ScriptLog().Count("очередь запуска сценариев растёт"), growthBefore + 1);
  for (int run = runs[0]; run < runs[0] + 25; ++run)
    EXPECT_EQ(ScriptLog().Count("py: сценарий #" + std::to_string(run) + " (") , 1u)
        << "run #" << run;
  EXPECT_EQ(ScriptLog().Count("py: сценарий #" + std::to_string(runs[0]) +
                                    " (Contact ID) ждал запуска в очереди "),
            1u);
  const std::vector<int> after = Totals();
  EXPECT_EQ(after, (std::vector<int>{before[0] + 25, before[1] + 25, before[2]}));
}

// Totals: a run whose entry raises and one whose top level raises count as failed, a
// plain one as finished; the longest run is at least as long as the slowest.
TEST_F(RunWatch, TotalsCountFinishedAndFailedRuns) {
  const std::vector<int> before = Totals();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(WaitDone(Xdev("def SCRIPT(h): pass\n", 601)), 1);
  EXPECT_EQ(WaitDone(Xdev("def SCRIPT(h): raise ValueError('x')\n", 602)), 1);
  EXPECT_EQ(WaitDone(Xdev("raise ValueError('x')\n", 603)), 0);
  EXPECT_EQ(WaitDone(Xdev("import time\ndef SCRIPT(h): time.sleep(0.3)\n", 604)), 1);
  ASSERT_TRUE(test::WaitFor(Idle)) << RunsReport();
  EXPECT_EQ(Totals(), (std::vector<int>{before[0] + 4, before[1] + 2, before[2] + 2}));
  std::smatch m;
  const std::string report = RunsReport();
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(дольше всех выполнялся 00:00:(\d\d):::(\d{3}))")));
  EXPECT_GE(std::stoi(m[1]) * 1000 + std::stoi(m[2]), 300) << report;
}

// A Contact ID run over the limit ends like one whose entry raised; its module calls
// after the interruption raise it again instead of reaching the kernel.
TEST_F(RunWatch, ContactIdRunOverTheLimitIsInterruptedAndSendsNothingMore) {
  TRunWatchSettings settings;
  settings.fLimitMs = 300;
  settings.fTickMs = 50;
  SetRunWatchSettings(settings);
  ContactId(
      "import VentarModule as vm\n"
      "def SCRIPT(h, *a):\n"
      "    try:\n"
      "        while True:\n"
      "            pass\n"
      "    except BaseException:\n"
      "        pass\n"
      "    vm.show_camera_by_name(h, 'after-interrupt')\n");
  ASSERT_TRUE(ScriptLog().Wait("TContactID_PyThread.End"));
  ASSERT_TRUE(test::WaitFor(Idle)) << RunsReport();
  EXPECT_TRUE(ScriptLog().Wait("(Contact ID) прерван: превышен предел времени выполнения 300 мс"));
  EXPECT_TRUE(ScriptLog().Wait("EPyKeyboardInterrupt"));
  for (const auto& m : TKernelCapture::Get().Messages())
    EXPECT_EQ(m.Text.find("after-interrupt"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
