// The road of an event through the real server: script pieces and notices from the
// kernel, the entry functions and their values, state reads answered or left
// unanswered, every request the scripts can send, script-done reports, bad input from
// the kernel, a reconnect in the middle, and quitting through the command file.
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/ss_fixture.h"

namespace ostrel {
namespace {

// Reports the entry's name and its arguments after the run number as a command text.
std::string EntryScript(const std::string& AEntry) {
  // The entry takes the handle and any further arguments and sends `<entry>:` plus the `repr` of
  // each argument, comma-joined, as the text of command 0. The test then reads the arguments from
  // the payload; with `kXdevFields`, for example, `SCRIPT_V2` gives
  // `SCRIPT_V2:101,2,1,2,3,4,7,10`.
  return "import VentarModule as vm\n"
         "def " + AEntry + "(h, *args):\n"
         "    vm.send_command(h, '" + AEntry + ":' + ','.join(repr(a) for a in args), 0)\n";
}

// Each state field has its own value, so the payload shows which fields an entry gets and in what
// order. `SCRIPT_V3` gets `CustNum` 101, `ZoneNum` 2, then values 1 to 10. `SCRIPT_V2` gets only
// the `*StateHw` pair of the hardware fields (7 and 10), and `SCRIPT` gets none.
const TNoticeFields kXdevFields = {
    {"Prev_Cust_State", "1"}, {"Prev_Cust_StateEx", "2"}, {"Curr_Cust_State", "3"},
    {"Curr_Cust_StateEx", "4"}, {"Prev_Hw_State", "5"},  {"Prev_Hw_StateEx", "6"},
    {"Prev_Hw_StateHw", "7"},  {"Curr_Hw_State", "8"},    {"Curr_Hw_StateEx", "9"},
    {"Curr_Hw_StateHw", "10"}, {"CustNum", "101"},        {"ZoneNum", "2"}};

// The `OBJ_ID` 3, `USER_ID` 5, `MSG_ID` 6 and `CustId` 44 values reappear in the `kWrites`
// payloads, and `CustNumEx` `A-7` shows up as an entry argument.
const TNoticeFields kContactIdFields = {
    {"Msg", "12 34 18 11 31 01 01 5C"}, {"OBJ_ID", "3"},       {"CustId", "44"},
    {"USER_ID", "5"},                   {"MSG_ID", "6"},       {"Cust_Status", "1"},
    {"Cust_StatusEx", "2"},             {"CustNumEx", "A-7"},  {"CANDISARM", "1"},
    {"Chn", "4"}};

// The script's text goes in `custnum`. When the script gives no third argument to `send_command`,
// `intParam1` is -1.
std::string CommandText(const std::string& ACustNum, int ACommand = 0) {
  return "<command>" + std::to_string(ACommand) + "</command><custnum>" + ACustNum +
         "</custnum><intParam1>-1</intParam1>";
}

struct TEntryCase {
  const char* fEntry;
  const char* fXdevArgs;
  const char* fContactIdArgs;
};

class EntryTest : public SsE2eTest, public ::testing::WithParamInterface<TEntryCase> {};

// Each entry runs three times: as XDEV, as XDEV2 run 71 and as ContactId. The SendCommand frames
// are indexed 0 to 2 in that order, and only the numbered XDEV2 run reports done, with status 1.
TEST_P(EntryTest, EveryEventKindCallsTheEntryWithItsValues) {
  const TEntryCase& c = GetParam();
  StartServer();
  const std::string script = EntryScript(c.fEntry);
  const std::string entry = std::string(c.fEntry) + ":";

  ASSERT_TRUE(fSim->SendXdev(script, kXdevFields));
  EXPECT_EQ(WaitRequest(kKivoSendCommand, 0), CommandText(entry + c.fXdevArgs));

  ASSERT_TRUE(fSim->SendXdev2(71, script, kXdevFields));
  EXPECT_EQ(WaitRequest(kKivoSendCommand, 1), CommandText(entry + c.fXdevArgs));
  ASSERT_TRUE(fSim->WaitDone(1, kE2eTimeout));
  EXPECT_EQ(fSim->Done()[0], std::make_pair(71, 1));

  ASSERT_TRUE(fSim->SendContactId(script, kContactIdFields));
  EXPECT_EQ(WaitRequest(kKivoSendCommand, 2), CommandText(entry + c.fContactIdArgs));

  // Both the XDEV and the XDEV2 run log as `TXDEV_PyThread`, hence two ends.
  EXPECT_TRUE(WaitAppLog("-!- TXDEV_PyThread.End", 2));
  EXPECT_TRUE(WaitAppLog("-!- TContactID_PyThread.End", 1));
  EXPECT_TRUE(WaitAppLog("TXDEV_PyThread.Done: 1", 1));
  // Only the numbered XDEV2 run reports its end.
  EXPECT_EQ(CountInAppLog(".Done: "), 1u);
  EXPECT_EQ(fSim->Done().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, EntryTest,
    ::testing::Values(
        TEntryCase{"SCRIPT", "", "'1234','18','1','131','01','015',1,2,'A-7'"},
        TEntryCase{"SCRIPT_V2", "101,2,1,2,3,4,7,10",
                   "'1234','18','1','131','01','015',1,2,'A-7',1"},
        TEntryCase{"SCRIPT_V3", "101,2,1,2,3,4,5,6,7,8,9,10",
                   "'1234','18','1','131','01','015',1,2,'A-7',1,4"}),
    [](const auto& AInfo) { return std::string(AInfo.param.fEntry); });

// The kernel sends scripts in Windows-1251; a coding line in them, whatever it names,
// must not decode the text a second time.
TEST_F(SsE2eTest, ScriptsWithACodingLineRunAsTheTextTheyAre) {
  StartServer();
  // The variants put nothing, or a coding line naming different encodings, before the same
  // Cyrillic text. Each run's `SendCommand` is read as raw wire bytes and must be identical apart
  // from the index, which is also the frame index.
  const std::string codings[] = {"", "# -*- coding: cp1251 -*-\n", "# -*- coding: utf-8 -*-\n",
                                 "#!/usr/bin/env python\n# -*- coding: latin-1 -*-\n"};
  for (size_t i = 0; i < std::size(codings); ++i) {
    ASSERT_TRUE(fSim->SendXdev(codings[i] +
                                   "# Проверка: И ј Ё\n"
                                   "import VentarModule as vm\n"
                                   "def SCRIPT(h):\n"
                                   "    vm.send_command(h, 'Ия ј Ё " + std::to_string(i) + "', 0)\n",
                               kXdevFields));
    const auto frame = fPeer.WaitFrame(kKivoSendCommand, i, kE2eTimeout);
    ASSERT_TRUE(frame) << "no command for coding line " << i;
    EXPECT_EQ(frame->fPayload, "<command>0</command><custnum>\xC8\xFF \xBC \xA8 " +
                                   std::to_string(i) + "</custnum><intParam1>-1</intParam1>")
        << codings[i];
  }
  // All four runs must end, and none may log a `SyntaxError`.
  EXPECT_TRUE(WaitAppLog("-!- TXDEV_PyThread.End", std::size(codings)));
  EXPECT_EQ(ErrLog().find("SyntaxError"), std::string::npos) << ErrLog();
}

// C modules of the standard library keep state per interpreter (or wrongly per
// process): every run, in an interpreter of its own, must find them as the first did.
TEST_F(SsE2eTest, StandardLibraryCModulesWorkInEveryRun) {
  StartServer();
  // The script uses the modules in both the interpreter's own thread and a thread it starts. Three
  // numbered runs (600 to 602) must each report status 1 and send the same list.
  const std::string script =
      "import VentarModule as vm\n"
      "import json, datetime, decimal, hashlib, struct, socket, select, csv, io, threading\n"
      "import sqlite3, ssl, zlib, array, unicodedata, math, re, collections, random\n"
      "def SCRIPT(h):\n"
      "    out = []\n"
      "    t = threading.Thread(target=lambda: out.append(json.loads('{\"a\": [1, 2]}')['a'][1]))\n"
      "    t.start(); t.join()\n"
      "    d = datetime.datetime(2026, 12, 13, 8, 30) + datetime.timedelta(minutes=45)\n"
      "    out.append(d.strftime('%H:%M'))\n"
      "    out.append(str(decimal.Decimal('0.1') * 3))\n"
      "    out.append(hashlib.sha256(b'abc').hexdigest()[:8])\n"
      "    out.append(struct.unpack('<I', struct.pack('<I', 513))[0])\n"
      "    a, b = socket.socketpair(); a.sendall(b'x')\n"
      "    out.append(len(select.select([b], [], [], 5)[0])); a.close(); b.close()\n"
      "    rows = io.StringIO(); csv.writer(rows).writerow(['z', 1]); out.append(rows.getvalue().strip())\n"
      "    db = sqlite3.connect(':memory:'); out.append(db.execute('select 6*7').fetchone()[0]); db.close()\n"
      "    out.append(ssl.create_default_context().verify_mode == ssl.CERT_REQUIRED)\n"
      "    out.append(zlib.crc32(b'abc'))\n"
      "    out.append(array.array('h', [1, 2]).tobytes().hex())\n"
      "    out.append(unicodedata.name('\\u0416'))\n"
      "    out.append(int(math.sqrt(99)) + len(re.findall('a', 'banana')))\n"
      "    out.append(collections.Counter('aab')['a'] + random.Random(1).randrange(1))\n"
      "    vm.send_command(h, 'stdlib:' + repr(out), 0)\n";
  // Worked values: 08:30 plus 45 minutes is `09:15`; `Decimal('0.1')*3` is `0.3`; `int(sqrt(99))`
  // 9 plus three `a`s in `banana` is 12; `Counter('aab')['a']` 2 plus `randrange(1)` 0 is 2.
  const std::string expected =
      "stdlib:[2, '09:15', '0.3', 'ba7816bf', 513, 1, 'z,1', 42, True, 891568578, '01000200', "
      "'CYRILLIC CAPITAL LETTER ZHE', 12, 2]";
  for (int run = 0; run < 3; ++run) {
    ASSERT_TRUE(fSim->SendXdev2(600 + run, script, {}));
    // The done count is cumulative, so run N waits for N+1 reports.
    ASSERT_TRUE(fSim->WaitDone(run + 1, kE2eTimeout)) << "run " << run << "\n" << ErrLog();
    EXPECT_EQ(fSim->Done().back(), std::make_pair(600 + run, 1)) << "run " << run << "\n" << ErrLog();
    EXPECT_EQ(WaitRequest(kKivoSendCommand, run), CommandText(expected)) << "run " << run;
  }
  EXPECT_EQ(ErrLog().find("Error"), std::string::npos) << ErrLog();
}

TEST_F(SsE2eTest, StateReadsRoundTripToTheScript) {
  // States are set before the server starts, so each read is answered at once.
  fSim->SetState(kKivoGetStateByCustNum, "1001", 5);
  fSim->SetState(kKivoGetExtStateByCustNum, "1001", 6);
  fSim->SetState(kKivoGetHwStateByCustNum, "1001", 7);
  fSim->SetState(kKivoGetHwExtStateByCustNum, "1001", 8);
  fSim->SetState(kKivoGetHwValueByCustNum, "1001", -9);
  StartServer();
  ASSERT_TRUE(fSim->SendXdev(
      "import VentarModule as vm\n"
      "def SCRIPT(h):\n"
      "    v = [vm.get_state(h, '1001'), vm.get_ext_state(h, '1001'), vm.get_hw_state(h, '1001'),\n"
      "         vm.get_hw_ext_state(h, '1001'), vm.get_hw_value(h, '1001')]\n"
      "    vm.send_command(h, 'reads:' + repr(v), 0)\n",
      {{"CustNum", "1001"}}));
  EXPECT_EQ(WaitRequest(kKivoSendCommand), CommandText("reads:[5, 6, 7, 8, -9]"));
  // Reads are numbered in the order sent, and each request's `ThreadPointer` matches the `REQ#`
  // number logged with its answer.
  int request = 0;
  for (uint16_t code : {kKivoGetStateByCustNum, kKivoGetExtStateByCustNum,
                        kKivoGetHwStateByCustNum, kKivoGetHwExtStateByCustNum,
                        kKivoGetHwValueByCustNum}) {
    ++request;
    EXPECT_EQ(WaitRequest(code), "<CustNum>1001</CustNum><ThreadPointer>" +
                                     std::to_string(request) + "</ThreadPointer>")
        << code;
  }
  const std::string log = AppLog();
  for (const char* line : {"!kernel! REQ#1 CUSTSTATE=5", "!kernel! REQ#2 CUSTSTATEEXT=6",
                           "!kernel! REQ#3 HWSTATE=7", "!kernel! REQ#4 HWEXTSTATE=8",
                           "!kernel! REQ#5 HWSTATEHW=-9"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // Exactly five answers arrive, one per read.
  EXPECT_EQ(CountInAppLog("RecdData: REQ#"), 5u);
}

TEST_F(SsE2eTest, UnansweredReadTimesOutAndALateAnswerIsDropped) {
  // A `nullopt` state leaves the read unanswered. `get_state` then returns -1 after the timeout,
  // and the run still reports status 1.
  fRequestTimeout = 1;
  fSim->SetState(kKivoGetStateByCustNum, "9999", std::nullopt);
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(5,
                              "import VentarModule as vm\n"
                              "def SCRIPT(h):\n"
                              "    vm.send_command(h, 'late:%d' % vm.get_state(h, '9999'), 0)\n",
                              {}));
  EXPECT_EQ(WaitRequest(kKivoGetStateByCustNum),
            "<CustNum>9999</CustNum><ThreadPointer>1</ThreadPointer>");
  EXPECT_EQ(WaitRequest(kKivoSendCommand), CommandText("late:-1"));
  EXPECT_TRUE(WaitAppLog("WaitTimeout: REQ#1"));
  ASSERT_TRUE(fSim->WaitDone(1, kE2eTimeout));
  EXPECT_EQ(fSim->Done()[0], std::make_pair(5, 1));
  // A late answer with the timed-out `ThreadPointer` 1 must be dropped without being logged as
  // `REQ#1`'s value.
  ASSERT_TRUE(fSim->SendNotice("<CUSTSTATE>3</CUSTSTATE><ThreadPointer>1</ThreadPointer>"));
  // A later event proves the late answer has been handled (one handler thread).
  ASSERT_TRUE(fSim->SendXdev(EntryScript("SCRIPT"), {}));
  EXPECT_EQ(WaitRequest(kKivoSendCommand, 1), CommandText("SCRIPT:"));
  EXPECT_EQ(CountInAppLog("REQ#1 CUSTSTATE"), 0u);
}

struct TWriteCase {
  uint16_t fCode;
  const char* fCall;
  const char* fText;
};

// Each call's payload mixes the call's arguments with the ContactId event's fields (`Obj_ID` 3,
// `USER_ID` 5, `MSG_ID` 6, `CustId` 44). `i<&3` shows the `AddInfo` text being XML-escaped, and
// `_by_childs` calls made without a section send `Section` 0.
const TWriteCase kWrites[] = {
    {kKivoAddToLog, "add_to_log(h, 11, 2, 'i1', 'x1')",
     "<Obj_ID>3</Obj_ID><USER_ID>5</USER_ID><CODE>11</CODE><MSG_ID>6</MSG_ID>"
     "<Ev_Class>4096</Ev_Class><CustId>44</CustId><XONum>x1</XONum><AddInfo>i1</AddInfo>"},
    {kKivoAddToLogByNum, "add_to_log_by_num(h, 9, 12, 3, 'i2', 'x2')",
     "<Obj_ID>3</Obj_ID><ZoneNum>9</ZoneNum><USER_ID>5</USER_ID><CODE>12</CODE><MSG_ID>6</MSG_ID>"
     "<Ev_Class>8192</Ev_Class><XONum>x2</XONum><AddInfo>i2</AddInfo>"},
    {kKivoAddToLogByChilds, "add_to_log_by_childs(h, 13, 4, 'i<&3', 'x3', 2)",
     "<Obj_ID>3</Obj_ID><USER_ID>5</USER_ID><CODE>13</CODE><MSG_ID>6</MSG_ID>"
     "<Ev_Class>16384</Ev_Class><CustId>44</CustId><XONum>x3</XONum><AddInfo>i&lt;&amp;3</AddInfo>"
     "<Section>2</Section>"},
    {kKivoUpdateCustState, "update_cust_state(h, 21, 22)",
     "<CustId>44</CustId><NewState>21</NewState><NewStateExt>22</NewStateExt>"},
    {kKivoUpdateCustStateByNum, "update_cust_state_by_num(h, 9, 23, 24)",
     "<Obj_ID>3</Obj_ID><ZoneNum>9</ZoneNum><NewState>23</NewState><NewStateExt>24</NewStateExt>"},
    {kKivoUpdateCustStateByChilds, "update_cust_state_by_childs(h, 25, 26)",
     "<CustId>44</CustId><NewState>25</NewState><NewStateExt>26</NewStateExt><Section>0</Section>"},
    {kKivoUpdateHWState, "update_hw_state(h, 31, 32, 33)",
     "<DevId>3</DevId><Hw_NewState>31</Hw_NewState><Hw_NewStateExt>32</Hw_NewStateExt>"
     "<Hw_NewHWState>33</Hw_NewHWState>"},
    {kKivoUpdateHWStateByNum, "update_hw_state_by_num(h, 9, 34, 35, 36)",
     "<Obj_ID>3</Obj_ID><ZoneNum>9</ZoneNum><Hw_NewState>34</Hw_NewState>"
     "<Hw_NewStateExt>35</Hw_NewStateExt><Hw_NewHWState>36</Hw_NewHWState>"},
    {kKivoUpdateHWStateByChilds, "update_hw_state_by_childs(h, 37, 38, 39, 5)",
     "<DevId>3</DevId><Hw_NewState>37</Hw_NewState><Hw_NewStateExt>38</Hw_NewStateExt>"
     "<Hw_NewHWState>39</Hw_NewHWState><Section>5</Section>"},
    {kKivoUpdateAlarm, "update_alarm(h, 41, 42, 'Тревога')",
     "<ObjId>3</ObjId><CustId>44</CustId><GlassId>41</GlassId><StatusCode>42</StatusCode>"
     "<AddInfo>Тревога</AddInfo>"},
    {kKivoUpdateAlarmByNum, "update_alarm_by_num(h, 9, 43, 44, 'a2')",
     "<ObjId>3</ObjId><ZoneNum>9</ZoneNum><GlassId>43</GlassId><StatusCode>44</StatusCode>"
     "<AddInfo>a2</AddInfo>"},
    {kKivoUpdateAlarmByChilds, "update_alarm_by_childs(h, 45, 46, 'a3')",
     "<ObjId>3</ObjId><CustId>44</CustId><GlassId>45</GlassId><StatusCode>46</StatusCode>"
     "<AddInfo>a3</AddInfo><Section>0</Section>"},
    {kKivoRemoveAlarm, "remove_alarm(h, 51)", "<CustId>44</CustId><PotId>51</PotId>"},
    {kKivoRemoveAlarmByNum, "remove_alarm_by_num(h, 9, 52)",
     "<ObjId>3</ObjId><ZoneNum>9</ZoneNum><PotId>52</PotId>"},
    {kKivoRemoveAlarmByChilds, "remove_alarm_by_childs(h, 53)",
     "<CustId>44</CustId><PotId>53</PotId><Section>0</Section>"},
};

// A ContactId run sends every write in `kWrites`. The same calls in an XDEV run send nothing: its
// final `after` command proves the run got past them, and each write code is still seen exactly
// once.
TEST_F(SsE2eTest, ContactIdScriptSendsEveryWriteRequest) {
  StartServer();
  std::string script = "import VentarModule as vm\ndef SCRIPT_V3(h, *a):\n";
  for (const TWriteCase& w : kWrites) script += "    vm." + std::string(w.fCall) + "\n";
  ASSERT_TRUE(fSim->SendContactId(script, kContactIdFields));
  for (const TWriteCase& w : kWrites) EXPECT_EQ(WaitRequest(w.fCode), w.fText) << w.fCall;
  // The same writes in an XDEV run send nothing.
  ASSERT_TRUE(fSim->SendXdev(script + "    vm.send_command(h, 'after', 1)\n", {}));
  EXPECT_EQ(WaitRequest(kKivoSendCommand), CommandText("after", 1));
  for (const TWriteCase& w : kWrites) {
    size_t n = 0;
    for (const TPeerFrame& f : fPeer.Frames()) n += f.fCode == w.fCode ? 1 : 0;
    EXPECT_EQ(n, 1u) << w.fCall;
  }
}

TEST_F(SsE2eTest, XdevScriptSendsEveryCommand) {
  StartServer();
  // Camera-by-IP and camera-by-name both use `kKivoShowCamera`, so they are frames 0 and 1.
  // `WaitRequest` returns decoded text, while the raw frame carries the name in Windows-1251.
  ASSERT_TRUE(fSim->SendXdev("import VentarModule as vm\n"
                             "def SCRIPT(h):\n"
                             "    vm.show_cameras(h, '77')\n"
                             "    vm.show_camera_by_ip(h, '10.0.0.5', 2)\n"
                             "    vm.show_camera_by_name(h, 'Вход')\n"
                             "    vm.send_skd_command(h, '78', 4)\n"
                             "    vm.set_exec_state(h, '79', 1, 30, 60)\n"
                             "    vm.send_command(h, '80', 5, 6)\n",
                             {}));
  EXPECT_EQ(WaitRequest(kKivoShowAssignedCameras), "<CUSTNUM>77</CUSTNUM>");
  EXPECT_EQ(WaitRequest(kKivoShowCamera, 0), "<IP>10.0.0.5</IP><Num>2</Num>");
  EXPECT_EQ(WaitRequest(kKivoShowCamera, 1), "<Name>Вход</Name>");
  EXPECT_EQ(fPeer.WaitFrame(kKivoShowCamera, 1, kE2eTimeout)->fPayload,
            "<Name>\xc2\xf5\xee\xe4</Name>");  // Windows-1251 on the wire
  EXPECT_EQ(WaitRequest(kKivoSendSkdCommand), "<CustNum>78</CustNum><Cmd>4</Cmd>");
  EXPECT_EQ(WaitRequest(kKivoSetExecState),
            "<ID_OBG>79</ID_OBG><EXT_NUM>1</EXT_NUM><EXT_ON_TIME>30</EXT_ON_TIME>"
            "<EXT_OFF_TIME>60</EXT_OFF_TIME>");
  EXPECT_EQ(WaitRequest(kKivoSendCommand),
            "<command>5</command><custnum>80</custnum><intParam1>6</intParam1>");
}

// A run that loads reports status 1 even if its entry raises or is missing; a script that fails to
// load (bad indentation) reports 0. Runs may finish in any order, so the reports are sorted before
// comparing.
TEST_F(SsE2eTest, ScriptDoneReportsTheStatusOfNumberedRuns) {
  StartServer();
  ASSERT_TRUE(fSim->SendXdev2(11, "def SCRIPT(h):\n    pass\n", {}));
  ASSERT_TRUE(fSim->SendXdev2(12, "def SCRIPT(h):\n  pass\n oops\n", {}));
  ASSERT_TRUE(fSim->SendXdev2(13, "def SCRIPT(h):\n    raise ValueError('x')\n", {}));
  ASSERT_TRUE(fSim->SendXdev2(14, "x = 1\n", {}));
  ASSERT_TRUE(fSim->WaitDone(4, kE2eTimeout));
  auto done = fSim->Done();
  std::sort(done.begin(), done.end());
  const std::vector<std::pair<int32_t, int32_t>> expected = {{11, 1}, {12, 0}, {13, 1}, {14, 1}};
  EXPECT_EQ(done, expected);
  EXPECT_TRUE(WaitErrLog("LoadPyScript"));
  EXPECT_TRUE(WaitErrLog("ExecutePyScript"));
}

TEST_F(SsE2eTest, BadInputFromTheKernelStartsNothingAndTheNextEventRuns) {
  StartServer();
  const std::string bad = "import VentarModule as vm\ndef SCRIPT(h):\n    vm.send_command(h, 'bad', 0)\n";
  // A lying size on the notice, on the script block, one above 64 MiB, broken XML,
  // an answer without ThreadPointer, corrupt script data and a SCRIPT_EX of only an id.
  ASSERT_TRUE(fSim->SendNotice("<SCRIPT/>", 500));
  ASSERT_TRUE(fSim->SendPieces(kKivoXdevPiece, CompressBlock(bad, 10)));
  ASSERT_TRUE(fSim->SendNotice("<SCRIPT/>"));
  ASSERT_TRUE(fSim->SendPieces(kKivoXdevPiece, CompressBlock(bad, 64 * 1024 * 1024 + 1)));
  ASSERT_TRUE(fSim->SendNotice("<SCRIPT/>"));
  ASSERT_TRUE(fSim->SendNotice("<SCRIPT><CustNum>1</SCRIPT>"));
  ASSERT_TRUE(fSim->SendNotice("<CUSTSTATE>5</CUSTSTATE>"));
  std::string corrupt = CompressBlock(bad);
  // Every byte from the ninth on is flipped with 0x33, while the first eight stay as they were.
  for (size_t i = 8; i < corrupt.size(); ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x33);
  ASSERT_TRUE(fSim->SendPieces(kKivoXdevPiece, corrupt));
  ASSERT_TRUE(fSim->SendNotice("<CONTACT_ID/>"));
  ASSERT_TRUE(fSim->SendPieces(kKivoXdev2Piece, CompressBlock(std::string("\x09\0\0\0", 4))));
  ASSERT_TRUE(fSim->SendNotice("<SCRIPT_EX/>"));
  ASSERT_TRUE(fSim->SendNotice("<UNKNOWN>1</UNKNOWN>"));

  // After all the bad input, one good XDEV2 run must still execute and report, and it must be the
  // only interpreter thread created.
  ASSERT_TRUE(fSim->SendXdev2(21, EntryScript("SCRIPT"), {}));
  EXPECT_EQ(WaitRequest(kKivoSendCommand), CommandText("SCRIPT:"));
  ASSERT_TRUE(fSim->WaitDone(1, kE2eTimeout));
  EXPECT_EQ(fSim->Done()[0], std::make_pair(21, 1));
  // The bad inputs log at least six handler errors.
  EXPECT_TRUE(WaitErrLog("KivoClientMsgHandler_Kernel", 6));
  EXPECT_EQ(CountInAppLog("PyThread.Create"), 1u);
  // The XDEV2 block holding only an id is logged as a zero-length script once, and nothing is
  // started for it.
  EXPECT_EQ(CountInAppLog("StartScriptXDEV2: len=0"), 1u);
}

TEST_F(SsE2eTest, EventAfterAReconnectStillRuns) {
  StartServer();
  ASSERT_TRUE(fSim->SendXdev(EntryScript("SCRIPT"), {}));
  EXPECT_EQ(WaitRequest(kKivoSendCommand, 0), CommandText("SCRIPT:"));
  // Half a script cut off by the drop must not spoil the script after it.
  const size_t received = CountInAppLog("recd: kivomsg$");
  const std::string block = CompressBlock(EntryScript("SCRIPT_V2"));
  ASSERT_TRUE(fPeer.SendFrame(kKivoXdevPiece, block.substr(0, block.size() / 2)));
  ASSERT_TRUE(test::WaitFor([&] { return CountInAppLog("recd: kivomsg$") > received; }));
  fPeer.DropConnection();
  // The server connects again, which makes the second registration.
  WaitRegistered(2);
  EXPECT_TRUE(WaitAppLog("disconnected"));
  ASSERT_TRUE(fSim->SendXdev(EntryScript("SCRIPT_V3"), kXdevFields));
  // The full V3 argument list proves the dropped half was discarded rather than joined to the new
  // block. Frame indices carry on across the reconnect.
  EXPECT_EQ(WaitRequest(kKivoSendCommand, 1), CommandText("SCRIPT_V3:101,2,1,2,3,4,5,6,7,8,9,10"));
  ASSERT_TRUE(fSim->SendXdev2(31, EntryScript("SCRIPT"), {}));
  EXPECT_EQ(WaitRequest(kKivoSendCommand, 2), CommandText("SCRIPT:"));
  ASSERT_TRUE(fSim->WaitDone(1, kE2eTimeout));
  EXPECT_EQ(fSim->Done()[0], std::make_pair(31, 1));
}

TEST_F(SsE2eTest, QuitThroughTheCommandFileEndsWithCodeZero) {
  StartServer();
  // The link is named from the server's executable, `ss`, as in the console reader.
  const auto link = fWork / "@ss._stdin_";
  ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(link); })) << link;
  ASSERT_TRUE(fSim->SendXdev(EntryScript("SCRIPT"), {}));
  EXPECT_EQ(WaitRequest(kKivoSendCommand), CommandText("SCRIPT:"));
  // Quitting after a run has finished must end the process with code 0.
  std::ofstream(link) << "quit\n";
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(WaitAppLog("Останов..."));
}

// Each key given a value it cannot use is told of once at start, in the application
// log, with the key, the value, what it may be and what is used instead; the server
// then runs as usual.
TEST_F(SsE2eTest, UnusableKeyValuesAreToldAtStart) {
  // A file below a file cannot be made.
  std::ofstream(fDir / "plain") << "x";
  // No directory can be made below a plain file, so this command-file path is unusable.
  const std::string badFile = (fDir / "plain" / "commands").string();
  // Each pair holds the key as given and the log text after the warning prefix. All keys are
  // passed in a single start.
  const std::pair<std::string, std::string> cases[] = {
      {"-runqueuewarn:1ms", "-runqueuewarn: 1ms (допустимо 0..2147483647), принято 1000"},
      {"-runlongwarn:-5", "-runlongwarn: -5 (допустимо 0..2147483647), принято 10000"},
      {"-runlimit:", "-runlimit: пусто (допустимо 0..2147483647), принято 0 (без ограничения)"},
      {"-pyprepare:99", "-pyprepare: 99 (допустимо 0..16), принято 4"},
      {"-telemetry:often", "-telemetry: often (допустимо 0..2147483647), принято 0 (выключено)"},
      {"-loggersize:1GB", "-loggersize: 1GB (допустимо 0..4294967295), принято 104857600"},
      {"-loggerbuffer:4k", "-loggerbuffer: 4k (допустимо -2147483648..2147483647), принято 4096"},
      {"-fcinfile:" + badFile, "-fcinfile: " + badFile +
                                   " (допустимо файл, который можно создать), принято временный "
                                   "командный файл"},
  };
  for (const auto& c : cases) fExtraArgs.push_back(c.first);
  StartServer();
  // A run after startup shows the server works normally despite the bad keys.
  ASSERT_TRUE(fSim->SendXdev2(41, CommandScript("after-keys"), {}));
  EXPECT_TRUE(WaitCommand("after-keys"));
  for (const auto& c : cases) {
    EXPECT_TRUE(WaitAppLog("[!] Неверное значение ключа " + c.second)) << c.first;
    // Each warning must appear exactly once.
    EXPECT_EQ(CountInAppLog("Неверное значение ключа " + c.second), 1u) << c.first;
  }
  // The total matches the cases, so no other key is reported.
  EXPECT_EQ(CountInAppLog("Неверное значение ключа"), std::size(cases));
}

// Threads of process APid whose name is AName.
size_t ThreadsNamed(pid_t APid, const std::string& AName) {
  size_t count = 0;
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(APid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    count += name == AName ? 1 : 0;
  }
  return count;
}

// Interpreters made ahead: the key's count is kept ready, an event's run takes one
// and it is made again; quit ends the parked ones with the process's code 0.
class SsPreparedTest : public SsE2eTest {
 protected:
  // Waits until exactly `ACount` threads are named `PyPrepared`, runs one event, then waits for
  // the count to be restored before quitting with code 0. With a count of 0 the ready check holds
  // from the start.
  void ServeAndQuit(int ACount) {
    fExtraArgs = {"-pyprepare:" + std::to_string(ACount)};
    StartServer();
    const auto link = fWork / "@ss._stdin_";
    ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(link); })) << link;
    auto ready = [&] { return ThreadsNamed(fPid, "PyPrepared") == static_cast<size_t>(ACount); };
    ASSERT_TRUE(test::WaitFor(ready));
    ASSERT_TRUE(fSim->SendXdev2(41, EntryScript("SCRIPT"), {}));
    EXPECT_EQ(WaitRequest(kKivoSendCommand), CommandText("SCRIPT:"));
    ASSERT_TRUE(fSim->WaitDone(1, kE2eTimeout));
    EXPECT_TRUE(test::WaitFor(ready));
    std::ofstream(link) << "quit\n";
    EXPECT_EQ(WaitExit(), 0);
  }
};

TEST_F(SsPreparedTest, ThreePreparedServeARunAndEndAtQuit) { ServeAndQuit(3); }
TEST_F(SsPreparedTest, NoneReadyWithCountZero) { ServeAndQuit(0); }

// Counts the processors in this test process's affinity mask, the count each script thread's own
// mask must match.
int AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return CPU_COUNT(&set);
}

// A new interpreter is made on the processor where the previous one ended; the script
// itself, and every thread it starts, may still use all of the server's processors.
class ProcessorTest : public SsE2eTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProcessorTest, ScriptsRunOnEveryProcessorTheServerMayUse) {
  fExtraArgs = {GetParam()};
  StartServer();
  // The script reports the processor count seen by its own thread and by a thread it starts. Both
  // must equal the full count on each of three runs, with and without prepared interpreters.
  const std::string script =
      "import os, threading, VentarModule as vm\n"
      "def SCRIPT(h):\n"
      "    seen = []\n"
      "    t = threading.Thread(target=lambda: seen.append(len(os.sched_getaffinity(0))))\n"
      "    t.start()\n"
      "    t.join()\n"
      "    vm.send_command(h, 'cpus:%d,%d' % (len(os.sched_getaffinity(0)), seen[0]), 0)\n";
  const std::string all = std::to_string(AllowedProcessors());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fSim->SendXdev(script, {}));
    EXPECT_EQ(WaitRequest(kKivoSendCommand, i), CommandText("cpus:" + all + "," + all)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Prepared, ProcessorTest,
                         ::testing::Values("-pyprepare:0", "-pyprepare:2"));

// The kernel-sim program itself: state table file, load mode and decoded requests.
TEST_F(SsE2eTest, KernelSimProgramAnswersFromItsTableAndCountsLoadReplies) {
  // The states file gives answers for `1001`. The command file sets one more state, waits for one
  // registration, runs 20 load events and quits. The simulator writes its listening port to a file
  // that is polled before the server is started against it.
  const std::filesystem::path sim = test::BuiltProgram("tools/kernel-sim");
  std::ofstream(fDir / "states") << "CUSTSTATE 1001 5\nHWSTATE 1001 -\n";
  std::ofstream(fDir / "load.py") << "import VentarModule as vm\n"
                                     "def SCRIPT(h):\n"
                                     "    vm.send_command(h, 'n', vm.get_state(h, '1001'))\n";
  std::ofstream(fDir / "commands") << "state CUSTSTATEEXT 1001 6\n"
                                      "waitreg 1\n"
                                      "load 20 200 load.py CustNum=1001\n"
                                      "quit\n";
  const std::filesystem::path out = fDir / "sim.out";
  test::TChildSpec child;
  child.Exe = sim;
  child.Args = {"--commands", "commands", "--states", "states", "--port-file", "port"};
  child.WorkDir = fDir;
  child.Output = out;
  pid_t pid = test::StartChild(child);
  ASSERT_GE(pid, 0);
  uint16_t port = 0;
  ASSERT_TRUE(test::WaitFor([&] {
    std::ifstream in(fDir / "port");
    return static_cast<bool>(in >> port);
  }));
  StartServer(port);
  const int exitCode = test::WaitChild(pid, std::chrono::seconds(90));
  // The child counts as ended only if `pid` reads -1 after the wait; `KillChild` then runs either
  // way so a live child does not outlast the test.
  const bool ended = pid == -1;
  test::KillChild(pid);
  ASSERT_TRUE(ended);
  EXPECT_EQ(exitCode, 0);
  const std::string printed = test::ReadAll(out);
  EXPECT_NE(printed.find("load: sent 20/20"), std::string::npos) << printed;
  EXPECT_NE(printed.find("script-done 20 (status 1: 20)"), std::string::npos) << printed;
  EXPECT_NE(printed.find("recd GetStateByCustNum (1589) <CustNum>1001</CustNum><ThreadPointer>"),
            std::string::npos);
  EXPECT_NE(printed.find("answer CUSTSTATE 1001=5"), std::string::npos);
  EXPECT_NE(printed.find("recd ScriptDone id="), std::string::npos);
  // Each of the 20 load runs gets one answered read, so 20 `RecdData` lines are logged.
  EXPECT_EQ(CountInAppLog("-?- TXDEV_PyThread.RecdData"), 20u);
}

}  // namespace
}  // namespace ostrel
