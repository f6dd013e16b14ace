// Failing module calls as a script and the operator see them, through the real ss on
// every Python at hand and in both lock modes: SystemError with a text that names the
// function, the argument and why, and the same text as one warning line of the run.
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/ss_fixture.h"

namespace ostrel {
namespace {

// (call, text) of tests/authoring/bad_calls.txt.
std::vector<std::pair<std::string, std::string>> BadCalls() {
  std::ifstream in(std::string(SS_SOURCE_DIR) + "/tests/authoring/bad_calls.txt");
  std::vector<std::pair<std::string, std::string>> calls;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
    calls.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return calls;
}

// Each call in turn; the SystemError's text goes back to the kernel as a camera name.
std::string BadCallScript(const std::vector<std::pair<std::string, std::string>>& ACalls) {
  std::string script = "import threading\nimport VentarModule as vm\nCALLS = [\n";
  for (const auto& c : ACalls) script += "    lambda h: vm." + c.first + ",\n";
  script +=
      "]\n"
      "def report(h, call):\n"
      "    try:\n"
      "        call(h)\n"
      "    except SystemError as e:\n"
      "        return str(e)\n"
      "    return 'no error'\n"
      "def SCRIPT(h):\n"
      "    for call in CALLS:\n"
      "        vm.show_camera_by_name(h, report(h, call))\n"
      "    out = []\n"
      "    t = threading.Thread(target=lambda: out.append(report(h, lambda h: vm.get_state(h, "
      "'1'))))\n"
      "    t.start()\n"
      "    t.join()\n"
      "    vm.show_camera_by_name(h, out[0])\n";
  return script;
}

std::string Escaped(const std::string& AText) {
  std::string out;
  for (char c : AText)
    out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}

struct TModeCase {
  const char* fPython;  // "" for the one the server finds
  bool fParallel;       // -pyparallel: a lock of each run's own
};

void PrintTo(const TModeCase& ACase, std::ostream* AOut) {
  *AOut << (*ACase.fPython ? ACase.fPython : "found") << (ACase.fParallel ? " own lock" : "");
}

class ModuleErrorTest : public SsE2eTest, public ::testing::WithParamInterface<TModeCase> {};

TEST_P(ModuleErrorTest, AFailingCallSaysWhatFailedToTheScriptAndTheLog) {
  if (!UsePython(GetParam().fPython))
    GTEST_SKIP() << "no shared Python " << GetParam().fPython << " from pyenv here";
  if (GetParam().fParallel) fExtraArgs.push_back("-pyparallel");
  StartServer();
  if (GetParam().fParallel && CountInAppLog("Сценарии выполняются параллельно") == 0)
    GTEST_SKIP() << "this Python gives no interpreters with a lock of their own";
  const auto calls = BadCalls();
  ASSERT_GE(calls.size(), 8u);
  ASSERT_TRUE(fSim->SendXdev2(1, BadCallScript(calls), {}));
  ASSERT_TRUE(fSim->WaitDone(1, kE2eTimeout));
  EXPECT_EQ(fSim->Done()[0], std::make_pair(1, 1));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    EXPECT_EQ(WaitRequest(kKivoShowCamera, i), "<Name>" + Escaped(calls[i].second) + "</Name>");
    // One warning line of the run, with the same text.
    EXPECT_EQ(CountInAppLog(" " + calls[i].second), 1u) << AppLog();
  }
  const std::string outside =
      "VentarModule.get_state: called outside the run's own thread (from a thread the script "
      "started, or after the run ended); module functions work only on the thread that runs "
      "the script";
  EXPECT_EQ(WaitRequest(kKivoShowCamera, calls.size()), "<Name>" + outside + "</Name>");
  EXPECT_EQ(CountInAppLog("[!] py: " + outside), 1u) << AppLog();
  // The run's own warnings carry its prefix: "[!] py@<thread>#<run> +<elapsed> ".
  EXPECT_EQ(CountInAppLog("[!] py@"), calls.size()) << AppLog();
  EXPECT_TRUE(ErrLog().find("ExecutePyScript") == std::string::npos) << ErrLog();
}

INSTANTIATE_TEST_SUITE_P(Python, ModuleErrorTest,
                         ::testing::Values(TModeCase{"", false}, TModeCase{"3.8", false},
                                           TModeCase{"3.9", false}, TModeCase{"3.12", false},
                                           TModeCase{"3.13", false}, TModeCase{"3.14", false},
                                           TModeCase{"3.14", true}),
                         [](const auto& AInfo) {
                           return PythonCaseName(AInfo.param.fPython) +
                                  (AInfo.param.fParallel ? "_OwnLock" : "");
                         });

}  // namespace
}  // namespace ostrel
