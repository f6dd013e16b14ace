// Runs on sub-interpreters made ahead: isolation from earlier runs, the run's log lines,
// bursts larger than the number prepared, and no preparing while work is active.
#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/kernel_protocol.h"
#include "script/event_threads.h"
#include "script/py_dm.h"
#include "script/py_prepared.h"
#include "tests/script/script_fixture.h"
#include "tests/support/wait.h"

namespace ostrel {
namespace {

class PreparedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ScriptTestUp()) << "Python could not be loaded";
  }
  void TearDown() override {
    // The parked interpreters end before the next test, or the process, goes on.
    StartPyPrepared(0);
    EXPECT_TRUE(test::WaitFor([] { return PyPrepared().Threads() == 0; }));
  }

  // Keeps ACount ready and waits until they are.
  static void Prepare(int ACount) {
    StartPyPrepared(ACount);
    ASSERT_TRUE(test::WaitFor([&] { return PyPrepared().Ready() == ACount; }))
        << PyPrepared().Ready();
  }

  int32_t Xdev(const std::string& AScript) {
    return StartXdev(AScript, ++fNextScriptId);
  }

  // The run numbers of the "Start" lines from log line AFrom on, in log order.
  static std::vector<int> StartedRuns(size_t AFrom = 0) {
    std::vector<int> started;
    const auto lines = ScriptLog().Lines();
    for (size_t i = AFrom; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      std::smatch m;
      if (std::regex_search(line, m, std::regex("#(\\d+) \\+[0-9:]+ -!- TXDEV_PyThread\\.Start")))
        started.push_back(std::stoi(m[1]));
    }
    return started;
  }

  static inline std::atomic<int32_t> fNextScriptId{5000};
};

// What one run leaves behind in its interpreter, and what a later run sees of it.
const char* kPolluter =
    "import builtins, sys, json\n"
    "builtins.leaked_builtin = 1\n"
    "json.dumps = lambda *a, **k: 'patched'\n"
    "sys.path.append('/leaked/path')\n"
    "leaked_global = 1\n"
    "def SCRIPT(h): pass\n";

const char* kInspector =
    "import VentarModule, builtins, sys, json\n"
    "def SCRIPT(h):\n"
    "    seen = []\n"
    "    if hasattr(builtins, 'leaked_builtin'): seen.append('builtin')\n"
    "    if json.dumps(1) == 'patched': seen.append('module')\n"
    "    if '/leaked/path' in sys.path: seen.append('path')\n"
    "    if 'leaked_global' in globals(): seen.append('global')\n"
    "    VentarModule.show_camera_by_name(h, 'seen%d:' % h + ','.join(seen))\n";

TEST_F(PreparedRun, RunSeesNothingOfEarlierRuns) {
  Prepare(2);
  const int64_t served = PyPrepared().Served();
  EXPECT_EQ(WaitDone(Xdev(kPolluter)), 1);
  // One inspector gets an interpreter made before the polluting run, the other one
  // made after it.
  ASSERT_TRUE(test::WaitFor([] { return PyPrepared().Ready() == 2; }));
  const int32_t first = Xdev(kInspector);
  const int32_t second = Xdev(kInspector);
  EXPECT_EQ(WaitDone(first), 1);
  EXPECT_EQ(WaitDone(second), 1);
  EXPECT_EQ(PyPrepared().Served(), served + 3);
  std::vector<std::string> reports;
  for (const auto& msg : TKernelCapture::Get().Messages())
    if (msg.Code == kKivoShowCamera) reports.push_back(msg.Text);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& text : reports) EXPECT_NE(text.find(":</Name>"), std::string::npos) << text;
}

TEST_F(PreparedRun, RunKeepsItsLogLines) {
  const std::string script =
      "import VentarModule\n"
      "def SCRIPT(h):\n"
      "    VentarModule.show_camera_by_name(h, 'lines')\n";
  // The lines of a run on a thread of its own, then of one on a prepared thread.
  auto linesOf = [&](int32_t AScriptId) {
    EXPECT_EQ(WaitDone(AScriptId), 1);
    const int run = StartedRuns().back();
    // Destroy is the last line of a run, written after its script-done.
    const std::string destroy = "#" + std::to_string(run) + " ";
    EXPECT_TRUE(test::WaitFor([&] {
      for (const auto& line : ScriptLog().Lines())
        if (line.find(destroy) != std::string::npos && line.find("Destroy") != std::string::npos)
          return true;
      return false;
    }));
    std::vector<std::string> actions;
    std::map<std::string, int> threads;
    const std::regex pattern("py@([0-9A-F]{10})#" + std::to_string(run) + R"( \+\S+ (\S+ \w+\.\w+))");
    for (const auto& line : ScriptLog().Lines()) {
      std::smatch m;
      if (!std::regex_search(line, m, pattern)) continue;
      actions.push_back(m[2]);
      // The lines written on the run's thread name one thread, not the creator's 0.
      if (m[2].str().find("Create") == std::string::npos) ++threads[m[1]];
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count("0000000000"), 0u);
    return actions;
  };
  const int64_t served = PyPrepared().Served();
  const auto own = linesOf(Xdev(script));
  EXPECT_EQ(PyPrepared().Served(), served);
  Prepare(1);
  const auto prepared = linesOf(Xdev(script));
  EXPECT_EQ(PyPrepared().Served(), served + 1);
  EXPECT_EQ(prepared, own);
  EXPECT_GE(own.size(), 7u);
}

TEST_F(PreparedRun, BurstLargerThanThePreparedCountRunsInArrivalOrder) {
  Prepare(2);
  const int64_t served = PyPrepared().Served();
  const int64_t made = PyPrepared().Made();
  const size_t from = ScriptLog().Lines().size();
  std::vector<int32_t> ids;
  // The first run stays active until the whole burst has arrived: nothing is idle.
  ids.push_back(Xdev("import time\ndef SCRIPT(h): time.sleep(0.3)\n"));
  for (int i = 0; i < 6; ++i) ids.push_back(Xdev("def SCRIPT(h): pass\n"));
  for (int32_t id : ids) EXPECT_EQ(WaitDone(id), 1) << id;
  // The two ready ones served the first two; the rest made their own while the burst
  // waited, without any preparing in between.
  EXPECT_EQ(PyPrepared().Served(), served + 2);
  const auto started = StartedRuns(from);
  ASSERT_EQ(started.size(), ids.size());
  EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
  // Once all is over the two are made again.
  EXPECT_TRUE(test::WaitFor([] { return PyPrepared().Ready() == 2; }));
  EXPECT_EQ(PyPrepared().Made(), made + 2);
}

TEST_F(PreparedRun, NothingIsPreparedWhileARunIsActive) {
  const std::string script =
      "import VentarModule, time\n"
      "def SCRIPT(h):\n"
      "    VentarModule.show_camera_by_name(h, 'busy')\n"
      "    time.sleep(0.5)\n";
  const int32_t id = Xdev(script);
  ASSERT_EQ(WaitReport("busy"), "");
  const int64_t made = PyPrepared().Made();
  StartPyPrepared(2);
  EXPECT_EQ(PyPrepared().Made(), made);
  EXPECT_EQ(PyPrepared().Ready(), 0);
  EXPECT_EQ(WaitDone(id), 1);
  EXPECT_TRUE(test::WaitFor([] { return PyPrepared().Ready() == 2; }));
  // Count 0 ends the parked ones.
  StartPyPrepared(0);
  EXPECT_EQ(PyPrepared().Ready(), 0);
  // And a count again, also while they are still ending, makes new ones.
  StartPyPrepared(1);
  EXPECT_TRUE(test::WaitFor([] { return PyPrepared().Ready() == 1; }));
}

}  // namespace
}  // namespace ostrel
