// The runs' records in process: queued runs as "runs" shows them while the start gate
// is held, the rest of a long queue counted, the growing-queue warning once and the
// late starts without a flood, the totals, and runs over the time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

// A late-start line: the number of runs it tells of (1 for a run's own line), the
// longest wait in it and the run that waited so; nullopt for another line.
struct TLateLine {
  int64_t fRuns, fWorstMs;
  int32_t fWorstRun;
};
std::optional<TLateLine> ParseLate(const std::string& ALine) {
  static const std::regex own(R"(py: сценарий #(\d+) \(.+\) ждал запуска в очереди (\d+) мс \(порог \d+ мс\))");
  static const std::regex counted(
      R"(py: сценариев, ждавших запуска в очереди дольше \d+ мс, с прошлого предупреждения: (\d+); )"
      R"(дольше всех ждал сценарий #(\d+) \(.+\) (\d+) мс)");
  std::smatch m;
  if (std::regex_search(ALine, m, own)) return TLateLine{1, std::stoll(m[2]), std::stoi(m[1])};
  if (std::regex_search(ALine, m, counted))
    return TLateLine{std::stoll(m[1]), std::stoll(m[3]), std::stoi(m[2])};
  return std::nullopt;
}

// A flood of late starts, driven by the clock of the test: 550 a second for 60 s,
// with a watcher looking every 250 ms. The first is told at once by its own line; the
// rest by one line a period at most, each with the number of runs since the line
// before and the longest wait among them; none is lost, and the last count comes when
// its period is over even after the flood has ended.
TEST(LateStarts, FloodIsToldFirstAtOnceThenOnceAPeriodByNumber) {
  constexpr int kPeriodMs = 10000;
  TLateStarts late;
  struct TTold {
    int64_t fAtMs;
    TLateLine fLine;
    int64_t fWindowWorstMs;  // the longest wait of the runs since the line before
  };
  std::vector<TTold> told;
  int64_t windowWorst = 0;
  const auto keep = [&](int64_t ANow, const std::string& ALine) {
    if (ALine.empty()) return;
    const auto parsed = ParseLate(ALine);
    ASSERT_TRUE(parsed) << ALine;
    told.push_back({ANow, *parsed, windowWorst});
    windowWorst = 0;
  };
  const int kRuns = 550 * 60;
  int64_t nextLookMs = 0, now = 0;
  for (int i = 0; i < kRuns; ++i) {
    now = int64_t{i} * 1000 / 550;
    for (; nextLookMs <= now; nextLookMs += 250) keep(nextLookMs, late.Due(nextLookMs, kPeriodMs));
    const int64_t waited = 1001 + (i * 7919) % 30000;  // ups and downs, all over 1000
    windowWorst = std::max(windowWorst, waited);
    keep(now, late.Late(now, i + 1, "XDEV", waited, 1000, kPeriodMs));
  }
  EXPECT_TRUE(late.Pending());
  for (int64_t end = now + 2 * kPeriodMs; nextLookMs <= end; nextLookMs += 250)
    keep(nextLookMs, late.Due(nextLookMs, kPeriodMs));
  EXPECT_FALSE(late.Pending());

  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told[0].fAtMs, 0);
  EXPECT_EQ(told[0].fLine.fRuns, 1);
  EXPECT_EQ(told[0].fLine.fWorstRun, 1);
  EXPECT_EQ(told[0].fLine.fWorstMs, 1001);
  int64_t runs = 0;
  for (size_t i = 0; i < told.size(); ++i) {
    runs += told[i].fLine.fRuns;
    if (i == 0) continue;
    EXPECT_GE(told[i].fAtMs - told[i - 1].fAtMs, kPeriodMs) << i;
    EXPECT_EQ(told[i].fLine.fWorstMs, told[i].fWindowWorstMs) << i;
  }
  EXPECT_EQ(runs, kRuns);
  EXPECT_LE(told.size(), 1u + 60000 / kPeriodMs + 1);
}

// After a quiet period the next late run is told at once again by its own line; one
// soon after it waits for the period, and nothing is told while nothing is late.
TEST(LateStarts, AfterQuietTheNextIsToldAtOnceAgain) {
  TLateStarts late;
  EXPECT_EQ(late.Due(0, 1000), "");
  EXPECT_FALSE(late.Pending());
  const std::string first = late.Late(5000, 1, "XDEV", 1500, 1000, 1000);
  EXPECT_EQ(first, "py: сценарий #1 (XDEV) ждал запуска в очереди 1500 мс (порог 1000 мс)");
  EXPECT_EQ(late.Due(9000, 1000), "");
  const std::string again = late.Late(9000, 2, "Contact ID", 1200, 1000, 1000);
  EXPECT_EQ(again, "py: сценарий #2 (Contact ID) ждал запуска в очереди 1200 мс (порог 1000 мс)");
  EXPECT_EQ(late.Late(9001, 3, "XDEV[7]", 1300, 1000, 1000), "");
  EXPECT_EQ(late.Late(9500, 4, "XDEV", 1100, 1000, 1000), "");
  EXPECT_TRUE(late.Pending());
  EXPECT_EQ(late.Due(9999, 1000), "");
  EXPECT_EQ(late.Due(10000, 1000),
            "py: сценариев, ждавших запуска в очереди дольше 1000 мс, с прошлого предупреждения: 2; "
            "дольше всех ждал сценарий #3 (XDEV[7]) 1300 мс");
  EXPECT_FALSE(late.Pending());
  EXPECT_EQ(late.Due(20000, 1000), "");
}

class RunWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ScriptTestUp()) << "Python could not be loaded";
    ASSERT_TRUE(test::WaitFor(Idle)) << RunsReport();
  }
  void TearDown() override { SetRunWatchSettings(TRunWatchSettings{}); }

  void ContactId(const std::string& AScript) {
    TContactID_PyThread::Create(&FakeSender(), AScript, 11, 22, 33, 44, "1234", "18", "1", "130",
                                "01", "005", 5, 6, "77-1", 1, 9);
  }
};

// With the gate held nothing starts: every run is queued, the first 20 are listed in
// arrival order, the rest counted; the queue's growth is told once, and the runs that
// waited too long are told of when they start: every one counted, in fewer lines than
// runs, the last count written by the watcher after the runs have ended.
TEST_F(RunWatch, HeldGateListsTheQueueAndTellsTheLateRunsWithoutAFlood) {
  TRunWatchSettings settings;
  settings.fQueueWarnMs = 200;
  settings.fLongWarnMs = 0;
  settings.fGrowthPeriodMs = 300;
  settings.fLatePeriodMs = 1000;
  settings.fTickMs = 50;
  SetRunWatchSettings(settings);
  const std::vector<int> before = Totals();
  ASSERT_EQ(before.size(), 3u);
  const std::string body = "def SCRIPT(*a): pass\n";
  const size_t growthBefore = ScriptLog().Count("очередь запуска сценариев растёт");

  PyThreadQueue().Gate().ResetEvent();  // idle: no run will set it
  ContactId(body);
  StartXdev(body, -1);
  std::vector<int32_t> ids;
  for (int i = 0; i < 23; ++i) ids.push_back(StartXdev(body, 500 + i));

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
  const size_t released = ScriptLog().Lines().size();
  PyThreadQueue().Gate().SetEvent();
  for (int32_t id : ids) EXPECT_EQ(WaitDone(id), 1) << id;
  ASSERT_TRUE(test::WaitFor(Idle)) << RunsReport();
  // One growth: told once, though the queue stayed long for several periods.
  EXPECT_EQ(ScriptLog().Count("очередь запуска сценариев растёт"), growthBefore + 1);
  // Every late run told, in far fewer lines: at once the first, the rest by number.
  int64_t told = 0;
  size_t lines = 0, own = 0;
  const bool all = test::WaitFor([&] {
    told = 0;
    lines = own = 0;
    const std::vector<std::string> log = ScriptLog().Lines();
    for (size_t i = released; i < log.size(); ++i) {
      const auto late = ParseLate(log[i]);
      if (!late) continue;
      told += late->fRuns;
      ++lines;
      own += log[i].find("ждал запуска") != std::string::npos ? 1 : 0;
    }
    return told >= 25;
  });
  EXPECT_TRUE(all) << told;
  EXPECT_EQ(told, 25);
  EXPECT_LE(own, 1u);
  EXPECT_LT(lines, 25u);
  const std::vector<int> after = Totals();
  EXPECT_EQ(after, (std::vector<int>{before[0] + 25, before[1] + 25, before[2]}));
}

// Totals: a run whose entry raises and one whose top level raises count as failed, a
// plain one as finished; the longest run is at least as long as the slowest.
TEST_F(RunWatch, TotalsCountFinishedAndFailedRuns) {
  const std::vector<int> before = Totals();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(WaitDone(StartXdev("def SCRIPT(h): pass\n", 601)), 1);
  EXPECT_EQ(WaitDone(StartXdev("def SCRIPT(h): raise ValueError('x')\n", 602)), 1);
  EXPECT_EQ(WaitDone(StartXdev("raise ValueError('x')\n", 603)), 0);
  EXPECT_EQ(WaitDone(StartXdev("import time\ndef SCRIPT(h): time.sleep(0.3)\n", 604)), 1);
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
  EXPECT_TRUE(ScriptLog().Wait(
      "(Contact ID) превысил предел времени выполнения 300 мс: запрошено прерывание"));
  EXPECT_TRUE(ScriptLog().Wait("(Contact ID) завершился через "));
  EXPECT_TRUE(ScriptLog().Wait("EPyKeyboardInterrupt"));
  for (const auto& m : TKernelCapture::Get().Messages())
    EXPECT_EQ(m.Text.find("after-interrupt"), std::string::npos);
}

// A run inside a long call into C code is only asked to stop: the request is told
// while the run goes on, and the run ends when the call returns, told with the time
// it took after the request; the line of the end comes after the run's own end.
TEST_F(RunWatch, RunInALongCCallIsAskedToStopAndItsEndIsToldWhenItComes) {
  TRunWatchSettings settings;
  settings.fLimitMs = 300;
  settings.fTickMs = 50;
  SetRunWatchSettings(settings);
  const size_t from = ScriptLog().Lines().size();
  EXPECT_EQ(WaitDone(StartXdev("import time\ndef SCRIPT(h):\n    time.sleep(1.5)\n", 701)), 1);
  ASSERT_TRUE(test::WaitFor(Idle)) << RunsReport();
  ASSERT_TRUE(ScriptLog().Wait("(XDEV[701]) завершился через "));

  const std::vector<std::string> log = ScriptLog().Lines();
  const auto first = [&](const std::string& AText) {
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].find(AText) != std::string::npos) return i;
    return log.size();
  };
  const size_t asked =
      first("(XDEV[701]) превысил предел времени выполнения 300 мс: запрошено прерывание");
  const size_t raised = first("EPyKeyboardInterrupt on ExecutePyScript");
  const size_t runEnd = first("-!- TXDEV_PyThread.End");
  const size_t told = first("(XDEV[701]) завершился через ");
  ASSERT_LT(told, log.size());
  EXPECT_LT(asked, raised);
  EXPECT_LT(raised, runEnd);
  EXPECT_LT(runEnd, told);
  // The error line carries its run's prefix, as the run's other lines do.
  ASSERT_LT(raised, log.size());
  ASSERT_LT(runEnd, log.size());
  const size_t hash = log[runEnd].find("py@");
  ASSERT_NE(hash, std::string::npos) << log[runEnd];
  const std::string prefix = log[runEnd].substr(hash, log[runEnd].find(" +", hash) - hash);
  EXPECT_NE(log[raised].find(prefix + " +"), std::string::npos) << log[raised] << " / " << prefix;
  EXPECT_TRUE(std::regex_search(
      log[told], std::regex(R"(RunLimit py: сценарий #\d+ \(XDEV\[701\]\) завершился через \d+ мс )"
                            R"(после запроса прерывания \(выполнялся \d+ мс\)$)")))
      << log[told];
  EXPECT_EQ(ScriptLog().Count("(XDEV[701]) превысил предел"), 1u);
  EXPECT_EQ(ScriptLog().Count("(XDEV[701]) прерван"), 0u);
}

}  // namespace
}  // namespace ostrel
