// One binary serves older interpreters too: a script run with pyenv's shared 3.6
// (or 3.7) library, when the machine has one.
#include <filesystem>

#include <gtest/gtest.h>

#include "link/kernel_protocol.h"
#include "script/event_threads.h"
#include "script/py_dm.h"
#include "tests/script/script_fixture.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// The lib folder of a pyenv 3.6 or 3.7 build with a shared library, or empty.
std::pair<std::string, std::string> FindOldPython() {
  const fs::path root = "/root/.pyenv/versions";
  std::error_code ec;
  for (const char* minor : {"3.6", "3.7"}) {
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const fs::path lib = it->path() / "lib" / ("libpython" + std::string(minor) + "m.so.1.0");
      if (name.rfind(std::string(minor) + ".", 0) == 0 && fs::exists(lib))
        return {(it->path() / "lib").string(), minor};
    }
  }
  return {};
}

TEST(OldPython, ScriptRunsWithPyenvSharedLibrary) {
  const auto [folder, version] = FindOldPython();
  if (folder.empty()) GTEST_SKIP() << "no pyenv Python 3.6 or 3.7 with a shared libpython here";
  ASSERT_TRUE(ScriptEnvironmentUp({"ss", "-pyhome:" + folder, "-pyver:" + version}));
  ASSERT_NE(TPyDM::Instance(), nullptr);
  EXPECT_EQ(TPyDM::Instance()->EngineInfo(), "TPythonEngine v" + version + " [1013]");
  TXDEV_PyThread::Create(&FakeSender(),
                         "import sys, VentarModule\n"
                         "def SCRIPT_V2(h, *a):\n"
                         "    VentarModule.show_camera_by_name(h, 'V' + sys.version[:3])\n",
                         1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 77);
  EXPECT_EQ(WaitDone(77), 1);
  TSentMsg found{};
  EXPECT_TRUE(TKernelCapture::Get().Wait(
      [](const TSentMsg& m) { return m.Code == kKivoShowCamera; }, &found));
  EXPECT_EQ(found.Text, "<Name>V" + version + "</Name>");
}

}  // namespace
}  // namespace ostrel
