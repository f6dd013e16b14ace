// The VentarModule stub for script authors against the server's own function table:
// the same functions in the same order, the same argument names, minimum counts,
// optional arguments and types, so that the stub cannot drift from the server.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "script/ventar_module.h"

namespace ostrel {
namespace {

struct TStubParam {
  std::string fName;
  std::string fType;
  bool fDefault = false;
};
struct TStubDef {
  std::string fName;
  std::vector<TStubParam> fParams;
  std::string fReturns;
};

std::string ReadStub() {
  std::ifstream in(std::string(SS_SOURCE_DIR) + "/authoring/VentarModule.pyi");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every "def name(...) -> type:" of the stub, its parameters split at the commas.
std::vector<TStubDef> StubDefs(const std::string& AText) {
  std::vector<TStubDef> defs;
  const std::regex def(R"(def\s+(\w+)\(([^)]*)\)\s*->\s*(\w+)\s*:)");
  const std::regex param(R"(^\s*(\w+)\s*:\s*(\w+)\s*(=\s*(-?\d+))?\s*$)");
  for (std::sregex_iterator it(AText.begin(), AText.end(), def), end; it != end; ++it) {
    TStubDef d{(*it)[1], {}, (*it)[3]};
    std::stringstream params((*it)[2].str());
    for (std::string p; std::getline(params, p, ',');) {
      if (p.find_first_not_of(" \n") == std::string::npos || p.find('/') != std::string::npos)
        continue;
      std::smatch m;
      if (!std::regex_match(p, m, param)) {
        ADD_FAILURE() << d.fName << ": cannot read the parameter '" << p << "'";
        continue;
      }
      d.fParams.push_back({m[1], m[2], m[3].matched});
    }
    defs.push_back(d);
  }
  return defs;
}

TEST(AuthoringStubTest, MatchesTheServersFunctionTable) {
  const std::vector<TStubDef> defs = StubDefs(ReadStub());
  const std::vector<TVentarModuleMethod> table = VentarModuleMethodTable();
  const std::vector<TModuleSignature>& signatures = VentarModuleSignatures();
  ASSERT_EQ(table.size(), signatures.size());
  ASSERT_EQ(defs.size(), table.size()) << "the stub has another number of functions";
  for (size_t i = 0; i < defs.size(); ++i) {
    const TStubDef& d = defs[i];
    const TModuleSignature& s = signatures[i];
    SCOPED_TRACE(d.fName);
    EXPECT_EQ(d.fName, table[i].fMethodName) << "function " << i + 1 << " in another place";
    EXPECT_EQ(d.fName, s.fName);
    ASSERT_EQ(d.fParams.size(), s.fArgs.size() + 1);
    EXPECT_EQ(d.fParams[0].fName, "handle");
    size_t required = 0;
    for (const TStubParam& p : d.fParams) required += p.fDefault ? 0 : 1;
    EXPECT_EQ(required, s.fMin) << "minimum number of arguments";
    for (size_t a = 0; a < s.fArgs.size(); ++a) {
      const TStubParam& p = d.fParams[a + 1];
      EXPECT_EQ(p.fName, s.fArgs[a].fName);
      EXPECT_EQ(p.fType, s.fArgs[a].fInt ? "int" : "str") << p.fName;
      EXPECT_EQ(p.fDefault, s.fArgs[a].fOptional) << p.fName;
    }
    EXPECT_EQ(d.fReturns, d.fName.rfind("get_", 0) == 0 ? "int" : "None");
  }
}

}  // namespace
}  // namespace ostrel
