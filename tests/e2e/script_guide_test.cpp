// The script authors' guide (docs/SCRIPTS.md) against the server: every example runs
// through the real ss, with the event and the answers its "sh try" block names, and the
// kernel must receive what its "text kernel" block says, and what the authors' test
// double (authoring/ventar_double) says the server sends; the guide's reference
// describes exactly the functions VentarModule has.
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "script/ventar_module.h"
#include "tests/e2e/ss_fixture.h"
#include "tests/support/process_test_util.h"

namespace ostrel {
namespace {

const std::string kGuide = std::string(SS_SOURCE_DIR) + "/docs/SCRIPTS.md";

struct TBlock {
  std::string fInfo;  // the info string after the opening fence
  std::string fText;
  size_t fLine = 0;   // of the opening fence, 1-based
};

std::string GuideText() {
  std::ifstream in(kGuide, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<TBlock> FencedBlocks(const std::string& AText) {
  std::vector<TBlock> blocks;
  std::istringstream in(AText);
  std::string line;
  std::optional<TBlock> open;
  for (size_t n = 1; std::getline(in, line); ++n) {
    if (line.rfind("```", 0) != 0) {
      if (open) open->fText += line + "\n";
    } else if (open) {
      blocks.push_back(*open);
      open.reset();
    } else {
      open = TBlock{line.substr(3), "", n};
    }
  }
  return blocks;
}

// Words as a shell splits a simple command line: blanks separate, double quotes group.
std::vector<std::string> Words(const std::string& ALine) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : ALine) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\n' || c == '\t')) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  std::istringstream in(AText);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// One "sh try" block: the example it runs, its arguments and what the kernel receives.
struct TGuideTry {
  std::string fName;
  std::string fFile;
  std::string fScript;
  std::vector<std::string> fArgs;  // after the file
  std::vector<std::string> fExpected;
  size_t fLine = 0;
};

std::vector<TGuideTry> GuideTries() {
  const std::vector<TBlock> blocks = FencedBlocks(GuideText());
  std::map<std::string, std::string> examples;
  for (const TBlock& b : blocks)
    if (b.fInfo.rfind("python example ", 0) == 0) examples[b.fInfo.substr(15)] = b.fText;
  std::vector<TGuideTry> tries;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].fInfo != "sh try") continue;
    TGuideTry t;
    t.fLine = blocks[i].fLine;
    const std::vector<std::string> words = Words(blocks[i].fText);
    if (words.size() >= 2 && words[0] == "scripts/try-script") {
      t.fFile = words[1];
      t.fArgs.assign(words.begin() + 2, words.end());
    }
    if (examples.count(t.fFile)) t.fScript = examples[t.fFile];
    if (i + 1 < blocks.size() && blocks[i + 1].fInfo == "text kernel")
      t.fExpected = Lines(blocks[i + 1].fText);
    t.fName = "line" + std::to_string(t.fLine) + "_";
    for (char c : t.fFile) t.fName += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    tries.push_back(t);
  }
  return tries;
}

uint16_t ReadCode(const std::string& AQuery) {
  static const std::map<std::string, uint16_t> codes = {
      {"get_state", kKivoGetStateByCustNum},         {"CUSTSTATE", kKivoGetStateByCustNum},
      {"get_ext_state", kKivoGetExtStateByCustNum},  {"CUSTSTATEEXT", kKivoGetExtStateByCustNum},
      {"get_hw_state", kKivoGetHwStateByCustNum},    {"HWSTATE", kKivoGetHwStateByCustNum},
      {"get_hw_ext_state", kKivoGetHwExtStateByCustNum},
      {"HWEXTSTATE", kKivoGetHwExtStateByCustNum},
      {"get_hw_value", kKivoGetHwValueByCustNum},    {"HWSTATEHW", kKivoGetHwValueByCustNum}};
  const auto it = codes.find(AQuery);
  return it == codes.end() ? 0 : it->second;
}

class GuideExampleTest : public SsE2eTest, public ::testing::WithParamInterface<TGuideTry> {
 protected:
  // What the kernel received from the server's runs, as the simulator prints it.
  std::vector<std::string> Received() const {
    std::vector<std::string> lines;
    for (const TPeerFrame& f : fPeer.Frames()) {
      const std::string d = DescribeRequest(f.fCode, f.fPayload);
      if (!d.empty()) lines.push_back(d);
    }
    return lines;
  }
  // What the test double says the kernel receives for the try at ALine.
  std::vector<std::string> FromDouble(size_t ALine) const {
    test::TChildSpec child;
    child.Exe = SS_SYSTEM_PYTHON;
    child.Args = {std::string(SS_SOURCE_DIR) + "/tests/authoring/double_try.py", std::to_string(ALine)};
    child.WorkDir = fDir;
    child.Output = fDir / "double.out";
    pid_t pid = test::StartChild(child);
    const int code = test::WaitChild(pid, std::chrono::seconds(60));
    if (code == -1) test::KillChild(pid);
    const std::string out = test::ReadAll(fDir / "double.out");
    EXPECT_EQ(code, 0) << out;
    return test::Lines(out);
  }
};

TEST_P(GuideExampleTest, KernelReceivesWhatTheGuideSays) {
  const TGuideTry& t = GetParam();
  ASSERT_FALSE(t.fScript.empty()) << "line " << t.fLine << ": no example named " << t.fFile;
  ASSERT_FALSE(t.fExpected.empty()) << "line " << t.fLine << ": no \"text kernel\" block";
  // As try-script has it, so that an unanswered read does not take long.
  fRequestTimeout = 2;
  StartServer();
  std::string event = "xdev2";
  TNoticeFields fields;
  for (size_t i = 0; i < t.fArgs.size(); ++i) {
    const std::string& a = t.fArgs[i];
    if (a == "--event" && i + 1 < t.fArgs.size()) {
      event = t.fArgs[++i];
    } else if (a == "--state" && i + 3 < t.fArgs.size()) {
      const uint16_t code = ReadCode(t.fArgs[i + 1]);
      ASSERT_NE(code, 0) << "line " << t.fLine << ": unknown read " << t.fArgs[i + 1];
      fSim->SetStates(code, t.fArgs[i + 2], ParseStateAnswers(t.fArgs[i + 3]));
      i += 3;
    } else if (a == "--quick") {
      // The read time-out here is short anyway.
    } else if ((a == "--python" || a == "--python-home") && i + 1 < t.fArgs.size()) {
      ++i;  // the test's own Python
    } else {
      const size_t eq = a.find('=');
      ASSERT_NE(eq, std::string::npos) << "line " << t.fLine << ": not NAME=VALUE: " << a;
      fields.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    }
  }
  bool sent = false;
  if (event == "xdev2") {
    sent = fSim->SendXdev2(1, t.fScript, fields);
  } else if (event == "xdev") {
    sent = fSim->SendXdev(t.fScript, fields);
  } else if (event == "contactid") {
    sent = fSim->SendContactId(t.fScript, fields);
  } else {
    FAIL() << "line " << t.fLine << ": unknown event " << event;
  }
  ASSERT_TRUE(sent);
  // The run's last line; what it sent before may still be on its way.
  ASSERT_TRUE(WaitAppLog("_PyThread.Destroy"));
  test::WaitFor([&] { return Received().size() >= t.fExpected.size(); });
  EXPECT_EQ(Received(), t.fExpected) << "docs/SCRIPTS.md line " << t.fLine;
  EXPECT_EQ(FromDouble(t.fLine), Received())
      << "docs/SCRIPTS.md line " << t.fLine << ": the test double differs from the server";
}

INSTANTIATE_TEST_SUITE_P(Guide, GuideExampleTest, ::testing::ValuesIn(GuideTries()),
                         [](const auto& AInfo) { return AInfo.param.fName; });

TEST(ScriptGuideTest, EveryExampleIsTriedAndEveryTryChecked) {
  const std::vector<TBlock> blocks = FencedBlocks(GuideText());
  ASSERT_FALSE(blocks.empty()) << "cannot read " << kGuide;
  std::set<std::string> examples, tried;
  for (const TBlock& b : blocks) {
    if (b.fInfo.rfind("python example ", 0) == 0) {
      EXPECT_TRUE(examples.insert(b.fInfo.substr(15)).second) << "two examples " << b.fInfo;
    }
  }
  for (const TGuideTry& t : GuideTries()) {
    tried.insert(t.fFile);
    EXPECT_FALSE(t.fExpected.empty()) << "line " << t.fLine << ": no \"text kernel\" block";
  }
  EXPECT_EQ(examples, tried);
  EXPECT_GE(examples.size(), 3u);
}

// The reference section's headings: "#### `name(handle, ...)`".
TEST(ScriptGuideTest, DescribesEveryModuleFunctionAndNoOther) {
  const std::string text = GuideText();
  ASSERT_FALSE(text.empty()) << "cannot read " << kGuide;
  std::set<std::string> described;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#### `", 0) != 0) continue;
    const size_t paren = line.find('(');
    ASSERT_NE(paren, std::string::npos) << line;
    EXPECT_EQ(line.substr(paren, 8), "(handle,") << line;
    EXPECT_TRUE(described.insert(line.substr(6, paren - 6)).second) << "twice: " << line;
  }
  std::set<std::string> module;
  for (const TVentarModuleMethod& m : VentarModuleMethodTable()) module.insert(m.fMethodName);
  EXPECT_EQ(described, module);
}

}  // namespace
}  // namespace ostrel
