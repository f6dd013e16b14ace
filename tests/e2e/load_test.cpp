// Load through the real ss: events sent as fast as the kernel peer can send them, half
// numbered XDEV2 runs that read a state and send a command, half Contact ID runs that
// read a state and write to the event log. Every request must reach the kernel once,
// every numbered run must report its end, and the memory of ss must level off.
// SS_LOAD_EVENTS sets the count (300 by default; scripts/load runs 10000).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/ss_fixture.h"

namespace ostrel {
namespace {

using std::chrono::steady_clock;

int EventCount() {
  const char* value = std::getenv("SS_LOAD_EVENTS");
  const int count = value ? std::atoi(value) : 0;
  return count > 0 ? count : 300;
}

long RssKb(pid_t APid) {
  std::ifstream in("/proc/" + std::to_string(APid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

std::string XdevScript(int AIndex) {
  return "import VentarModule as vm\n"
         "def SCRIPT(h):\n"
         "    v = vm.get_state(h, '1001')\n"
         "    vm.send_command(h, 'x" + std::to_string(AIndex) + ":%d' % v, 0)\n";
}

std::string ContactIdScript(int AIndex) {
  return "import VentarModule as vm\n"
         "def SCRIPT(h, *a):\n"
         "    v = vm.get_state(h, '1001')\n"
         "    vm.add_to_log(h, 11, v, 'ev" + std::to_string(AIndex) + "', 'x')\n";
}

class LoadTest : public SsE2eTest {
 protected:
  size_t CountFrames(uint16_t ACode) const {
    size_t n = 0;
    for (const TPeerFrame& f : fPeer.Frames()) n += f.fCode == ACode;
    return n;
  }
};

TEST_F(LoadTest, EveryRequestOnceEveryNumberedRunEndsAndMemoryLevelsOff) {
  const int count = EventCount();
  const int numbered = (count + 1) / 2;
  const int contactIds = count / 2;
  fSim->SetState(kKivoGetStateByCustNum, "1001", 7);
  StartServer();

  const auto start = steady_clock::now();
  for (int i = 1; i <= count; ++i) {
    if (i % 2) {
      ASSERT_TRUE(fSim->SendXdev2(i, XdevScript(i), {{"CustNum", "1001"}}));
    } else {
      ASSERT_TRUE(fSim->SendContactId(ContactIdScript(i), {{"Msg", "12 34 18 11 31 01 01 5C"}}));
    }
  }
  const double sendSeconds = std::chrono::duration<double>(steady_clock::now() - start).count();

  // Memory at every tenth of the finished runs.
  std::vector<std::pair<size_t, long>> rss;
  size_t nextSample = 0;
  const auto limit = std::chrono::seconds(60) + std::chrono::milliseconds(100) * count;
  const bool finished = test::WaitFor([&] {
    const size_t done = fSim->Done().size() + CountFrames(kKivoAddToLog);
    if (done >= nextSample) {
      rss.emplace_back(done, RssKb(fPid));
      nextSample += std::max<size_t>(count / 10, 1);
    }
    return fSim->Done().size() >= static_cast<size_t>(numbered) &&
           CountFrames(kKivoAddToLog) >= static_cast<size_t>(contactIds);
  }, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  rss.emplace_back(static_cast<size_t>(count), RssKb(fPid));
  EXPECT_TRUE(finished) << fSim->Done().size() << " of " << numbered << " numbered runs, "
                        << CountFrames(kKivoAddToLog) << " of " << contactIds
                        << " event-log writes";

  // Nothing lost or doubled on the wire: one state read per run with its own request
  // number, one command per numbered run, one event-log write per Contact ID run, one
  // script-done per numbered run.
  std::set<std::string> pointers, commands, writes;
  std::map<int32_t, int> done;
  for (const TPeerFrame& f : fPeer.Frames()) {
    if (f.fCode == kKivoGetStateByCustNum)
      pointers.insert(ElementText(f.fPayload, "ThreadPointer"));
    if (f.fCode == kKivoSendCommand) commands.insert(ElementText(f.fPayload, "custnum"));
    if (f.fCode == kKivoAddToLog) writes.insert(ElementText(f.fPayload, "AddInfo"));
  }
  for (const auto& [id, status] : fSim->Done()) {
    ++done[id];
    EXPECT_EQ(status, 1) << id;
  }
  EXPECT_EQ(CountFrames(kKivoGetStateByCustNum), static_cast<size_t>(count));
  EXPECT_EQ(pointers.size(), static_cast<size_t>(count));
  EXPECT_EQ(CountFrames(kKivoSendCommand), static_cast<size_t>(numbered));
  EXPECT_EQ(commands.size(), static_cast<size_t>(numbered));
  EXPECT_EQ(CountFrames(kKivoAddToLog), static_cast<size_t>(contactIds));
  EXPECT_EQ(writes.size(), static_cast<size_t>(contactIds));
  EXPECT_EQ(done.size(), static_cast<size_t>(numbered));
  for (int i = 1; i <= count; i += 2) {
    EXPECT_EQ(done[i], 1) << "script-done of run " << i;
    EXPECT_TRUE(commands.count("x" + std::to_string(i) + ":7")) << "command of run " << i;
  }
  for (int i = 2; i <= count; i += 2) EXPECT_TRUE(writes.count("ev" + std::to_string(i))) << i;

  std::cout << "load: " << count << " events sent in " << sendSeconds << " s, all done in "
            << seconds << " s (" << count / seconds << " events/s)\n";
  for (const auto& [finishedRuns, kb] : rss)
    std::cout << "load: rss after " << finishedRuns << " runs: " << kb << " KiB\n";
  RecordProperty("events_per_second", static_cast<int>(count / seconds));
  // Levelled off: the second half of the runs adds little to what the first half left.
  if (count >= 2000 && rss.size() > 2) {
    const long middle = rss[rss.size() / 2].second;
    EXPECT_LT(rss.back().second, middle + middle / 5) << "memory still grows";
  }

  kill(fPid, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

}  // namespace
}  // namespace ostrel
