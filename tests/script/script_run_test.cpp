// Script runs with the machine's real Python 3.11: entry calls, status and script-done
// message, state reads, the module's request texts and failures, preserved scripts and
// the order in which runs start.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "link/kernel_protocol.h"
#include "link/kivo_client.h"
#include "script/event_threads.h"
#include "script/py_dm.h"
#include "script/py_registry.h"
#include "script/py_thread.h"
#include "tests/script/script_fixture.h"
#include "tests/support/process_test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class ScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test needs the interpreter loaded once and a connected, empty capture.
    ASSERT_TRUE(ScriptTestUp()) << "Python could not be loaded";
    // Only checked when a test Python version is configured; the engine info must then name
    // exactly that version.
    if (!test::TestPythonVersion().empty()) {
      ASSERT_EQ(TPyDM::Instance()->EngineInfo(),
                "TPythonEngine v" + test::TestPythonVersion() + " [1013]");
    }
  }

  // An XDEV run with fixed event values and a script number of its own.
  int32_t Xdev(const std::string& AScript) {
    // Pre-increment from a counter shared by all tests, so numbers start at 1001 and never repeat.
    // A script-done message left from an earlier test therefore cannot satisfy a later WaitDone.
    return StartXdev(AScript, ++fNextScriptId);
  }
  void ContactId(const std::string& AScript) {
    TContactID_PyThread::Create(&FakeSender(), AScript, 11, 22, 33, 44, "1234", "18", "1", "130",
                                "01", "005", 5, 6, "77-1", 1, 9);
  }

  static inline std::atomic<int32_t> fNextScriptId{1000};
};

// Two %s fields: the entry name, then a tag. The entry reports every argument after the handle as
// a tuple repr behind the tag, which WaitReport strips off.
const char* kReportArgs =
    "import VentarModule\n"
    "def %s(*a):\n"
    "    VentarModule.show_camera_by_name(a[0], '%s' + repr(a[1:]))\n";

std::string Script(const char* AFormat, const std::string& AEntry, const std::string& ATag) {
  // snprintf truncates at 511 characters; the formats used here stay far below that.
  char text[512];
  std::snprintf(text, sizeof text, AFormat, AEntry.c_str(), ATag.c_str());
  return text;
}

TEST_F(ScriptRun, XdevEntryFunctionsGetTheirArguments) {
  // SCRIPT gets only the handle, so it reports (). SCRIPT_V2 gets eight of StartXdev's twelve
  // values, leaving out 7, 8, 10 and 11. SCRIPT_V3 gets all twelve.
  struct TCase {
    std::string entry, args;
  } cases[] = {
      {"SCRIPT", "()"},
      {"SCRIPT_V2", "(101, 2, 1, 0, 3, 0, 9, 12)"},
      {"SCRIPT_V3", "(101, 2, 1, 0, 3, 0, 7, 8, 9, 10, 11, 12)"},
  };
  for (const auto& c : cases) {
    const int32_t id = Xdev(Script(kReportArgs, c.entry, "X" + c.entry));
    EXPECT_EQ(WaitReport("X" + c.entry), c.args) << c.entry;
    EXPECT_EQ(WaitDone(id), 1) << c.entry;
  }
  EXPECT_TRUE(ScriptLog().Wait("TXDEV_PyThread.Execute: SCRIPT_V2("));
  EXPECT_TRUE(ScriptLog().Wait(", 101, 2, 1, 0, 3, 0, 9, 12)"));
}

TEST_F(ScriptRun, ContactIdEntryFunctionsGetTheirArguments) {
  // ContactId passes 11, 22, 33 and 44 first, and these do not reach the entry. SCRIPT gets the
  // nine fields from 1234 to 77-1, SCRIPT_V2 adds 1, and SCRIPT_V3 adds 1 and 9.
  const std::string base = "('1234', '18', '1', '130', '01', '005', 5, 6, '77-1'";
  struct TCase {
    std::string entry, args;
  } cases[] = {
      {"SCRIPT", base + ")"},
      {"SCRIPT_V2", base + ", 1)"},
      {"SCRIPT_V3", base + ", 1, 9)"},
  };
  for (const auto& c : cases) {
    ContactId(Script(kReportArgs, c.entry, "C" + c.entry));
    EXPECT_EQ(WaitReport("C" + c.entry), c.args) << c.entry;
  }
  EXPECT_TRUE(ScriptLog().Wait(
      "TContactID_PyThread.Execute: SCRIPT_V3(", std::chrono::seconds(5)));
  EXPECT_TRUE(ScriptLog().Wait(
      "\"1234\", \"18\", \"1\", \"130\", \"01\", \"005\", 5, 6, \"77-1\", 1, 9)"));
  // Contact ID runs never report their end.
  for (const auto& m : TKernelCapture::Get().Messages()) EXPECT_NE(m.Code, 1610);
}

// A coding line does not decode the (already decoded) text again: literals and
// comments reach the wire in Windows-1251 as written, on every supported version.
TEST_F(ScriptRun, CodingLineDoesNotDecodeTheTextAgain) {
  // Empty, several spellings of a coding declaration, and a head whose comment holds non-ASCII
  // text. Each must leave the literal's bytes unchanged.
  const std::string heads[] = {
      "",
      "# -*- coding: cp1251 -*-\n",
      "# -*- coding: windows-1251 -*-\n",
      "# -*- coding: utf-8 -*-\n",
      "# -*- coding: latin-1 -*-\n",
      "#!/usr/bin/python\n# vim: set fileencoding=cp1251 :\n",
      "# coding: koi8-r\n# Комментарий с И и ј\n",
  };
  for (size_t i = 0; i < std::size(heads); ++i) {
    const std::string tag = "ENC" + std::to_string(i) + ":";
    const int32_t id = Xdev(heads[i] +
                            "import VentarModule  # модуль\n"
                            "def SCRIPT(h):\n"
                            "    VentarModule.show_camera_by_name(h, '" + tag + "Ия ј Ё')\n");
    // The same expected bytes for every head show that the coding line has no effect on what is
    // sent.
    EXPECT_EQ(WaitReport(tag), "\xC8\xFF \xBC \xA8") << heads[i];
    EXPECT_EQ(WaitDone(id), 1) << heads[i];
  }
}

TEST_F(ScriptRun, OnlyTheFirstPlainFunctionIsCalled) {
  // With both SCRIPT and SCRIPT_V3 defined, only SCRIPT runs, so F3 must never be sent. A class
  // named SCRIPT is passed over and SCRIPT_V2 runs instead.
  const int32_t both = Xdev(
      "import VentarModule\n"
      "def SCRIPT(h): VentarModule.show_camera_by_name(h, 'F1')\n"
      "def SCRIPT_V3(*a): VentarModule.show_camera_by_name(a[0], 'F3')\n");
  EXPECT_EQ(WaitDone(both), 1);
  const int32_t cls = Xdev(
      "import VentarModule\n"
      "class SCRIPT: pass\n"
      "def SCRIPT_V2(*a): VentarModule.show_camera_by_name(a[0], 'FC2')\n");
  EXPECT_EQ(WaitDone(cls), 1);
  // The report is empty because these entries send the bare tag with nothing after it.
  EXPECT_EQ(WaitReport("F1"), "");
  EXPECT_EQ(WaitReport("FC2"), "");
  for (const auto& m : TKernelCapture::Get().Messages()) EXPECT_NE(m.Text, "<Name>F3</Name>");
}

TEST_F(ScriptRun, StatusOfTheScriptDoneMessage) {
  // Status 0 means the module failed to load: a syntax error, an exception or SystemExit at top
  // level. Status 1 means it loaded, even when the entry raises or there is no entry at all.
  struct TCase {
    const char* name;
    std::string script;
    int32_t status;
    const char* logged;  // context of the error line, or null
  } cases[] = {
      {"good", "def SCRIPT(h): pass\n", 1, nullptr},
      {"syntax", "def SCRIPT(h) pass\n", 0, "LoadPyScript"},
      {"no entry", "x = 1\n", 1, nullptr},
      {"raising top level", "raise ValueError('top')\n", 0, "LoadPyScript"},
      {"raising entry", "def SCRIPT(h): raise KeyError('entry')\n", 1, "ExecutePyScript"},
      {"sys.exit top level", "import sys\nsys.exit(3)\n", 0, "LoadPyScript"},
      {"sys.exit in entry", "import sys\ndef SCRIPT(h): sys.exit()\n", 1, "ExecutePyScript"},
      {"SystemExit in entry", "def SCRIPT(h): raise SystemExit(0)\n", 1, "ExecutePyScript"},
      {"empty", "", 1, nullptr},
  };
  for (const auto& c : cases) {
    const int32_t id = Xdev(c.script);
    EXPECT_EQ(WaitDone(id), c.status) << c.name;
  }
  EXPECT_TRUE(ScriptLog().Wait("EPySyntaxError"));
  EXPECT_TRUE(ScriptLog().Wait("EPySystemExit"));
  EXPECT_TRUE(ScriptLog().Wait("ExecutePyScript"));
  // The Done line with status 0 is logged for the runs that failed to load.
  EXPECT_TRUE(ScriptLog().Wait("<<< TXDEV_PyThread.Done: 0"));
  // The process is still here and still runs scripts.
  EXPECT_EQ(WaitDone(Xdev("def SCRIPT_V2(*a): pass\n")), 1);
}

TEST_F(ScriptRun, StateReadAnswered) {
  // Runs on the peer's thread for each recorded message. It takes the request number from the
  // ThreadPointer tag and answers each state read with value 3.
  TKernelCapture::Get().SetResponder([](const TSentMsg& m) {
    std::smatch match;
    if (m.Code == kKivoGetStateByCustNum &&
        std::regex_search(m.Text, match, std::regex("<ThreadPointer>(\\d+)<")))
      APyThread::Response(FakeSender(), std::stoi(match[1]), 3, "CUSTSTATE");
  });
  const int32_t id = Xdev(
      "import VentarModule\n"
      "def SCRIPT(h):\n"
      "    v = VentarModule.get_state(0, '1001')\n"
      "    VentarModule.show_camera_by_name(h, 'READ' + repr(v))\n");
  EXPECT_EQ(WaitReport("READ"), "3");
  EXPECT_EQ(WaitDone(id), 1);
  EXPECT_TRUE(ScriptLog().Wait("!kernel! REQ#"));
  EXPECT_TRUE(ScriptLog().Wait(" CUSTSTATE=3"));
  EXPECT_TRUE(ScriptLog().Wait("-?- TXDEV_PyThread.RecdData: REQ#"));
}

TEST_F(ScriptRun, AnswerIsLoggedBeforeTheWaiterIsWoken) {
  constexpr int32_t kId = 987654;
  // The waiter is registered directly under a made-up request number, with no script run involved.
  TSimpleJdun<int32_t> waiter;
  KernelRequestMap().Put(kId, &waiter);
  std::atomic<int> completedAtLine{-1};
  // Runs while the answer's log line is written. If GetData(0, …) already succeeds at that moment,
  // the value was delivered before the line, and the check below fails.
  ScriptLog().SetObserver([&](const std::string& ALine) {
    int32_t value = 0;
    if (ALine.find("!kernel! REQ#987654 CUSTSTATE=4") != std::string::npos)
      completedAtLine = waiter.GetData(0, value) ? 1 : 0;
  });
  APyThread::Response(FakeSender(), kId, 4, "CUSTSTATE");
  ScriptLog().SetObserver({});
  int32_t value = 0;
  EXPECT_TRUE(waiter.GetData(0, value));
  EXPECT_EQ(value, 4);
  // Without this the waiter, a local, would stay registered in the map after the test.
  KernelRequestMap().Remove(kId);  // cancels the waiter
  EXPECT_EQ(completedAtLine, 0) << "1: the waiter had its value before the line was written";
}

TEST_F(ScriptRun, StateReadCancelledReturnsNoReplyValue) {
  // Removing the request from the map while the run waits ends the wait as a timeout. The read
  // returns -1, and the run still finishes with status 1.
  const int32_t id = Xdev(
      "import VentarModule\n"
      "def SCRIPT(h):\n"
      "    v = VentarModule.get_hw_value(h, '55')\n"
      "    VentarModule.show_camera_by_name(h, 'LATE' + repr(v))\n");
  TSentMsg request{};
  ASSERT_TRUE(TKernelCapture::Get().Wait(
      [](const TSentMsg& m) { return m.Code == kKivoGetHwValueByCustNum; }, &request));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(request.Text, match, std::regex("<ThreadPointer>(\\d+)<")));
  const int32_t req = std::stoi(match[1]);
  // Waits for the WaitData line so that Remove happens only once the run is really waiting.
  ASSERT_TRUE(ScriptLog().Wait("WaitData: REQ#" + std::to_string(req)));
  KernelRequestMap().Remove(req);  // what the release at process end does
  EXPECT_EQ(WaitReport("LATE"), "-1");
  EXPECT_EQ(WaitDone(id), 1);
  EXPECT_TRUE(ScriptLog().Wait("WaitTimeout: REQ#" + std::to_string(req)));
  // A reply that comes afterwards finds no waiter and is dropped without a line.
  APyThread::Response(FakeSender(), req, 9, "HWVALUE");
  // Nothing is waiting for that number any more, so the reply leaves no log line.
  EXPECT_EQ(ScriptLog().Count("HWVALUE=9"), 0u);
}

// A failure after a read's waiter has been registered (here the read's own log line
// fails) must not leave the waiter behind for a reply to reach after the read.
TEST_F(ScriptRun, FailureWhileAReadWaitsLeavesNoWaiterBehind) {
  const std::string waitLine = "-?- TXDEV_PyThread.WaitData: REQ#";
  std::atomic<int32_t> request{-1};
  // Throws only at the first WaitData line, after recording its request number. The guard on
  // request keeps later lines from throwing.
  ScriptLog().SetObserver([&](const std::string& ALine) {
    const size_t at = ALine.find(waitLine);
    if (at == std::string::npos || request.load() >= 0) return;
    request = std::stoi(ALine.substr(at + waitLine.size()));
    throw std::runtime_error("the log failed");
  });
  const int32_t id = Xdev(
      "import VentarModule\n"
      "def SCRIPT(h):\n"
      "    VentarModule.get_state(h, '1003')\n");
  // Only that a done message came is checked; the status after the failure is not.
  EXPECT_NE(WaitDone(id), -1);
  ScriptLog().SetObserver({});
  ASSERT_GE(request.load(), 0);
  // The failed read must have removed its waiter from the map.
  EXPECT_EQ(KernelRequestMap().Get(request.load(), nullptr), nullptr);
  APyThread::Response(FakeSender(), request.load(), 5, "CUSTSTATE");
  EXPECT_EQ(ScriptLog().Count("REQ#" + std::to_string(request.load()) + " CUSTSTATE=5"), 0u);
}

TEST_F(ScriptRun, StateReadWithoutKernelClientReturnsAtOnce) {
  // With no client, the read returns -1 at once. The script's check therefore never raises, so
  // NOCLIENT never appears in the log.
  DropKernelClient();
  Xdev(
      "import VentarModule\n"
      "def SCRIPT(h):\n"
      "    v = VentarModule.get_ext_state(h, '1002')\n"
      "    if v != -1: raise ValueError('NOCLIENT')\n");
  EXPECT_TRUE(ScriptLog().Wait("<x< TXDEV_PyThread.GetExtStateByCustNum: <CustNum>1002</CustNum>"));
  EXPECT_TRUE(ScriptLog().Wait("-!- TXDEV_PyThread.End"));
  // Reconnects the client before the check.
  TKernelCapture::Get().Install();
  EXPECT_EQ(ScriptLog().Count("NOCLIENT"), 0u);
}

void AnswerEveryRead() {
  // Answers every message that carries a ThreadPointer tag with value 1, so reads return at once
  // instead of waiting for the timeout.
  TKernelCapture::Get().SetResponder([](const TSentMsg& m) {
    std::smatch match;
    if (std::regex_search(m.Text, match, std::regex("<ThreadPointer>(\\d+)<")))
      APyThread::Response(FakeSender(), std::stoi(match[1]), 1, "X");
  });
}

TEST_F(ScriptRun, StateReadTimesOutAfterTheConfiguredTime) {
  const fs::path dir = fs::temp_directory_path() / ("ss-config-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The key is written with CRLF line ends into a per-process temporary folder. The assertion
  // below shows that a RequestTimeout of 1 is read as 1000 ms.
  std::ofstream(dir / "ventar.ini") << "[SS\\1]\r\n{kernel}.RequestTimeout=1\r\n";
  TConfig::Create((dir / "ventar.ini").string()).Load(false);
  ASSERT_EQ(TConfig::Instance()->GetKernelRequestTimeout(), 1000u);
  const auto start = std::chrono::steady_clock::now();
  const int32_t id = Xdev(
      "import VentarModule\n"
      "def SCRIPT(h):\n"
      "    VentarModule.show_camera_by_name(h, 'TO' + repr(VentarModule.get_state(h, '9')))\n");
  EXPECT_EQ(WaitReport("TO"), "-1");
  // No responder is set, so the read waits the whole timeout; 900 ms leaves room for timer
  // granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(WaitDone(id), 1);
  EXPECT_TRUE(ScriptLog().Wait("-?- TXDEV_PyThread.WaitTimeout: REQ#"));
  fs::remove_all(dir);
}

// Calls each module function in a fixed order, and the expected list in the Contact ID test
// follows that order. The *rest parameter lets SCRIPT accept the extra arguments a Contact ID run
// passes.
const char* kAllCalls = R"PY(import VentarModule as V
def SCRIPT(h, *rest):
    V.add_to_log(h, '12', 3, 'info<&>', '7')
    V.add_to_log_by_num(h, 4, 5, 2, 'ai', 'xo')
    V.add_to_log_by_childs(h, 6, 1, 'ai', 'xo')
    V.update_cust_state(h, 1, 2)
    V.update_cust_state_by_num(h, 3, 4, 5)
    V.update_cust_state_by_childs(h, 6, 7, 8)
    V.update_hw_state(h, 1, 2, 3)
    V.update_hw_state_by_num(h, 4, 5, 6, 7)
    V.update_hw_state_by_childs(h, 8, 9, 10)
    V.update_alarm(h, 1, 2, 'text')
    V.update_alarm_by_num(h, 3, 4, 5, 'z')
    V.update_alarm_by_childs(h, 6, 7, 'c', 9)
    V.remove_alarm(h, 1)
    V.remove_alarm_by_num(h, 2, 3)
    V.remove_alarm_by_childs(h, 4)
    V.show_cameras(h, '77')
    V.show_camera_by_ip(h, '10.0.0.1', '0x10')
    V.send_command(h, '77', 5, 'x')
    V.send_command(h, '77', 5)
    V.send_command(h, '78', 6, 9)
    V.send_skd_command(h, 'obj', 2)
    V.set_exec_state(h, 'obj', 1, 2, 3)
    for f in (V.get_state, V.get_ext_state, V.get_hw_state, V.get_hw_ext_state, V.get_hw_value):
        f(h, 'c1')
    V.show_camera_by_name(h, 'ALLDONE')
)PY";

std::string WithoutRequestNumber(std::string AText) {
  // Request numbers differ on every run, so they are replaced with R before comparing.
  return std::regex_replace(AText, std::regex("<ThreadPointer>\\d+</ThreadPointer>"),
                            "<ThreadPointer>R</ThreadPointer>");
}

TEST_F(ScriptRun, RequestTextsOfAllFunctionsInAContactIdRun) {
  AnswerEveryRead();
  ContactId(std::string(kAllCalls) + "SCRIPT_V2 = None\n");
  // ALLDONE is the script's last send. Waiting for it comes before reading the capture.
  WaitReport("ALLDONE");
  std::vector<std::pair<uint16_t, std::string>> sent;
  for (const auto& m : TKernelCapture::Get().Messages())
    if (m.Code != kKivoScriptDone) sent.emplace_back(m.Code, WithoutRequestNumber(m.Text));
  // Worked values: 11, 22, 33 and 44 from ContactId appear as Obj_ID, CustId, USER_ID and MSG_ID;
  // info<&> is XML-escaped; '0x10' becomes Num 16; and send_command with 'x' or without a third
  // argument sends intParam1 -1.
  const std::vector<std::pair<uint16_t, std::string>> expected = {
      {kKivoAddToLog, "<Obj_ID>11</Obj_ID><USER_ID>33</USER_ID><CODE>12</CODE><MSG_ID>44</MSG_ID><Ev_Class>8192</Ev_Class><CustId>22</CustId><XONum>7</XONum><AddInfo>info&lt;&amp;&gt;</AddInfo>"},
      {kKivoAddToLogByNum, "<Obj_ID>11</Obj_ID><ZoneNum>4</ZoneNum><USER_ID>33</USER_ID><CODE>5</CODE><MSG_ID>44</MSG_ID><Ev_Class>4096</Ev_Class><XONum>xo</XONum><AddInfo>ai</AddInfo>"},
      {kKivoAddToLogByChilds, "<Obj_ID>11</Obj_ID><USER_ID>33</USER_ID><CODE>6</CODE><MSG_ID>44</MSG_ID><Ev_Class>0</Ev_Class><CustId>22</CustId><XONum>xo</XONum><AddInfo>ai</AddInfo><Section>0</Section>"},
      {kKivoUpdateCustState, "<CustId>22</CustId><NewState>1</NewState><NewStateExt>2</NewStateExt>"},
      {kKivoUpdateCustStateByNum, "<Obj_ID>11</Obj_ID><ZoneNum>3</ZoneNum><NewState>4</NewState><NewStateExt>5</NewStateExt>"},
      {kKivoUpdateCustStateByChilds, "<CustId>22</CustId><NewState>6</NewState><NewStateExt>7</NewStateExt><Section>8</Section>"},
      {kKivoUpdateHWState, "<DevId>11</DevId><Hw_NewState>1</Hw_NewState><Hw_NewStateExt>2</Hw_NewStateExt><Hw_NewHWState>3</Hw_NewHWState>"},
      {kKivoUpdateHWStateByNum, "<Obj_ID>11</Obj_ID><ZoneNum>4</ZoneNum><Hw_NewState>5</Hw_NewState><Hw_NewStateExt>6</Hw_NewStateExt><Hw_NewHWState>7</Hw_NewHWState>"},
      {kKivoUpdateHWStateByChilds, "<DevId>11</DevId><Hw_NewState>8</Hw_NewState><Hw_NewStateExt>9</Hw_NewStateExt><Hw_NewHWState>10</Hw_NewHWState><Section>0</Section>"},
      {kKivoUpdateAlarm, "<ObjId>11</ObjId><CustId>22</CustId><GlassId>1</GlassId><StatusCode>2</StatusCode><AddInfo>text</AddInfo>"},
      {kKivoUpdateAlarmByNum, "<ObjId>11</ObjId><ZoneNum>3</ZoneNum><GlassId>4</GlassId><StatusCode>5</StatusCode><AddInfo>z</AddInfo>"},
      {kKivoUpdateAlarmByChilds, "<ObjId>11</ObjId><CustId>22</CustId><GlassId>6</GlassId><StatusCode>7</StatusCode><AddInfo>c</AddInfo><Section>9</Section>"},
      {kKivoRemoveAlarm, "<CustId>22</CustId><PotId>1</PotId>"},
      {kKivoRemoveAlarmByNum, "<ObjId>11</ObjId><ZoneNum>2</ZoneNum><PotId>3</PotId>"},
      {kKivoRemoveAlarmByChilds, "<CustId>22</CustId><PotId>4</PotId><Section>0</Section>"},
      {kKivoShowAssignedCameras, "<CUSTNUM>77</CUSTNUM>"},
      {kKivoShowCamera, "<IP>10.0.0.1</IP><Num>16</Num>"},
      {kKivoSendCommand, "<command>5</command><custnum>77</custnum><intParam1>-1</intParam1>"},
      {kKivoSendCommand, "<command>5</command><custnum>77</custnum><intParam1>-1</intParam1>"},
      {kKivoSendCommand, "<command>6</command><custnum>78</custnum><intParam1>9</intParam1>"},
      {kKivoSendSkdCommand, "<CustNum>obj</CustNum><Cmd>2</Cmd>"},
      {kKivoSetExecState, "<ID_OBG>obj</ID_OBG><EXT_NUM>1</EXT_NUM><EXT_ON_TIME>2</EXT_ON_TIME><EXT_OFF_TIME>3</EXT_OFF_TIME>"},
      {kKivoGetStateByCustNum, "<CustNum>c1</CustNum><ThreadPointer>R</ThreadPointer>"},
      {kKivoGetExtStateByCustNum, "<CustNum>c1</CustNum><ThreadPointer>R</ThreadPointer>"},
      {kKivoGetHwStateByCustNum, "<CustNum>c1</CustNum><ThreadPointer>R</ThreadPointer>"},
      {kKivoGetHwExtStateByCustNum, "<CustNum>c1</CustNum><ThreadPointer>R</ThreadPointer>"},
      {kKivoGetHwValueByCustNum, "<CustNum>c1</CustNum><ThreadPointer>R</ThreadPointer>"},
      {kKivoShowCamera, "<Name>ALLDONE</Name>"},
  };
  EXPECT_EQ(sent, expected);
}

TEST_F(ScriptRun, WritesOfAnXdevRunSendNothing) {
  AnswerEveryRead();
  const int32_t id = Xdev(kAllCalls);
  EXPECT_EQ(WaitDone(id), 1);
  for (const auto& m : TKernelCapture::Get().Messages()) {
    // An XDEV run may only show cameras, send commands, set execution state and read state. Its
    // log, state and alarm writes must not reach the kernel.
    EXPECT_TRUE(m.Code == kKivoScriptDone || m.Code == kKivoShowAssignedCameras ||
                m.Code == kKivoShowCamera || m.Code == kKivoSendCommand ||
                m.Code == kKivoSendSkdCommand || m.Code == kKivoSetExecState ||
                m.Code == kKivoGetStateByCustNum || m.Code == kKivoGetExtStateByCustNum ||
                m.Code == kKivoGetHwStateByCustNum || m.Code == kKivoGetHwExtStateByCustNum ||
                m.Code == kKivoGetHwValueByCustNum)
        << m.Code << " " << m.Text;
  }
}

TEST_F(ScriptRun, FailingCallsRaiseSystemError) {
  // Each call in cases must raise SystemError, the two in the second dict must succeed, and a call
  // from a thread other than the run's must raise SystemError as well. The report lists all the
  // names in that order.
  const int32_t id = Xdev(R"PY(import VentarModule as V, threading
def SCRIPT(h):
    cases = {
        'too few': lambda: V.get_state(h),
        'doc args': lambda: V.update_alarm(h, 1, 2),
        'float': lambda: V.add_to_log(h, 1.5, 3, 'info', '7'),
        'bad section': lambda: V.remove_alarm_by_childs(h, 4, 'x'),
        'bad command': lambda: V.send_skd_command(h, 'o', 'x'),
        'by_num short': lambda: V.update_cust_state_by_num(h, 1, 2),
        'none': lambda: V.update_cust_state(h, None, 1),
    }
    failed = []
    for name, call in cases.items():
        try:
            call()
        except SystemError:
            failed.append(name)
    ok = []
    for name, call in {'text number': lambda: V.add_to_log(h, '12', 3, 'info', '7'),
                       'any handle': lambda: V.update_alarm('x', 1, 2, 'text')}.items():
        call()
        ok.append(name)
    result = []
    def other():
        try:
            V.show_cameras(h, '1')
        except SystemError:
            result.append('thread')
    t = threading.Thread(target=other)
    t.start()
    t.join()
    V.show_camera_by_name(h, 'SE' + ','.join(failed + ok + result))
)PY");
  EXPECT_EQ(WaitReport("SE"),
            "too few,doc args,float,bad section,bad command,by_num short,none,text number,any "
            "handle,thread");
  EXPECT_EQ(WaitDone(id), 1);
}

TEST_F(ScriptRun, PreservedScriptHasHeaderAndScript) {
  // The sub folder does not exist beforehand, since its parent is removed first; the run must
  // create it.
  const fs::path dir = fs::temp_directory_path() / ("ss-preserve-" + std::to_string(getpid())) / "sub";
  fs::remove_all(dir.parent_path());
  SetPreserveFolder(dir.string() + "/");
  // Mixed CRLF and LF line ends must both come out as CRLF lines in the saved file.
  const std::string script = "x = 1\r\ndef SCRIPT(h):\n    pass\r\n";
  const int32_t id = Xdev(script);
  EXPECT_EQ(WaitDone(id), 1);
  SetPreserveFolder("");
  ASSERT_TRUE(ScriptLog().Wait("-- TXDEV_PyThread.SaveScript: " + dir.string() + "/ss_xdev"));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("ss_xdev\\d{8}_\\d{6}\\.py")));
  std::ifstream in(files[0], std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  std::vector<std::string> lines;
  // Keeps only pieces ended by CRLF, so an unterminated last piece would not be counted.
  for (size_t pos = 0, next; (next = text.find("\r\n", pos)) != std::string::npos; pos = next + 2)
    lines.push_back(text.substr(pos, next - pos));
  // A five-line header, one empty line, then the script's three lines; the second header line is
  // not checked.
  ASSERT_EQ(lines.size(), 9u) << text;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("# \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d")));
  EXPECT_EQ(lines[2], "# " + TPyDM::Instance()->EngineInfo());
  EXPECT_EQ(lines[3], "# 127.0.0.1:40000");
  EXPECT_EQ(lines[4], "###");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "x = 1");
  EXPECT_EQ(lines[7], "def SCRIPT(h):");
  EXPECT_EQ(lines[8], "    pass");
  fs::remove_all(dir.parent_path());
}

TEST_F(ScriptRun, RunsStartInArrivalOrder) {
  std::vector<int32_t> ids;
  // The middle run has an empty script; all three must still start in the order they were created.
  for (int i = 0; i < 3; ++i) ids.push_back(Xdev(i == 1 ? "" : "def SCRIPT(h): pass\n"));
  for (int32_t id : ids) EXPECT_EQ(WaitDone(id), 1);
  // Run numbers follow creation; the "Start" lines must follow them too.
  std::vector<int> started;
  for (const auto& line : ScriptLog().Lines()) {
    std::smatch m;
    // Start lines from earlier tests are included too; they came earlier and have lower run
    // numbers, so the whole list must still be sorted.
    if (std::regex_search(line, m, std::regex("#(\\d+) \\+[0-9:]+ -!- TXDEV_PyThread\\.Start")))
      started.push_back(std::stoi(m[1]));
  }
  ASSERT_GE(started.size(), 2u);
  EXPECT_TRUE(std::is_sorted(started.begin(), started.end()));
}

}  // namespace
}  // namespace ostrel
