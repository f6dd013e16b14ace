// XDEV and Contact ID runs: parameters, entry calls and Contact ID kernel writes.
#include "script/event_threads.h"

#include "script/py_registry.h"

#include <utility>

#include "link/kernel_protocol.h"
#include "script/script_counters.h"

namespace ostrel {

namespace {

// Entry names are tried in this order, and index i also selects the argument list args[i] that
// each RunScriptEntry builds.
constexpr const char* kEntryNames[3] = {"SCRIPT", "SCRIPT_V2", "SCRIPT_V3"};

// Builds the text that is logged for a call: int32_t arguments print as numbers, and strings are
// wrapped in double quotes only when AQuote is set. E.g. "SCRIPT" with {7, "A1"} and AQuote true
// gives SCRIPT(7, "A1").
std::string CallText(const char* AName, const std::vector<TPyArg>& AArgs, bool AQuote) {
  std::string text = std::string(AName) + "(";
  for (size_t i = 0; i < AArgs.size(); ++i) {
    if (i) text += ", ";
    if (auto* n = std::get_if<int32_t>(&AArgs[i]))
      text += std::to_string(*n);
    else if (AQuote)
      text += "\"" + std::get<std::string>(AArgs[i]) + "\"";
    else
      text += std::get<std::string>(AArgs[i]);
  }
  return text + ")";
}

// Calls the first entry function present, logging its call text through ALog.
template <class TLogFn>
void CallFirstEntry(TPyDM& ADm, const std::vector<TPyArg> (&AArgs)[3], bool AQuote,
                    const TLogFn& ALog) {
  // Only the first name the script defines is called, so a script that defines both SCRIPT and
  // SCRIPT_V3 gets SCRIPT; when none is defined, nothing is called or logged.
  for (int i = 0; i < 3; ++i) {
    PyObject* func = ADm.FindFunction(kEntryNames[i]);
    if (!func) continue;
    // The call is logged before it runs, so the log shows it even when the call throws.
    ALog(CallText(kEntryNames[i], AArgs[i], AQuote));
    // DecRef runs on both the normal and the throwing path, so the reference from FindFunction is
    // released once either way and the exception still reaches the caller.
    try {
      ADm.CallFunction(func, AArgs[i]);
    } catch (...) {
      ADm.DecRef(func);
      throw;
    }
    ADm.DecRef(func);
    return;
  }
}

}  // namespace

// --- XDEV ---

TXDEV_PyThread::TXDEV_PyThread(IKivoMsgSender* Sender, const std::string& Script,
                               const TXdevEvent& E, int32_t ScriptId)
    : APyThread(Sender,
                [&] {
                  // The lambda runs at once in the initializer list to give APyThread a ready
                  // parameter list, so E is read only during construction. Some script-visible
                  // names differ from the field names, e.g. "Prev_hw_value" carries
                  // Prev_Hw_StateHw.
                  const std::pair<const char*, int32_t> values[12] = {
                      {"CustNum", E.CustNum},
                      {"ZoneNum", E.ZoneNum},
                      {"Prev_cust_state", E.Prev_Cust_State},
                      {"Prev_cust_state_ex", E.Prev_Cust_StateEx},
                      {"Curr_cust_state", E.Curr_Cust_State},
                      {"Curr_cust_state_ex", E.Curr_Cust_StateEx},
                      {"Prev_hw_state", E.Prev_Hw_State},
                      {"Prev_hw_state_ex", E.Prev_Hw_StateEx},
                      {"Prev_hw_value", E.Prev_Hw_StateHw},
                      {"Curr_hw_state", E.Curr_Hw_State},
                      {"Curr_hw_state_ex", E.Curr_Hw_StateEx},
                      {"Curr_hw_value", E.Curr_Hw_StateHw}};
                  // The Contact ID constructor uses the same "+"/"-" pair, offset 13 and trailing
                  // uint8_t(0), so both kinds of run build their parameter lists the same way.
                  auto params = std::make_unique<TParamStrList>("+", "-");
                  params->SetOffset(13);
                  for (const auto& [name, value] : values)
                    params->AddParam(name, value, uint8_t(0));
                  return params;
                }(),
                Script, ScriptId),
      fEvent(E) {}

void TXDEV_PyThread::Create(IKivoMsgSender* Sender, const std::string& Script,
                            const TXdevEvent& AEvent, int32_t ScriptId) {
  // Create keeps no pointer to the run after calling Queue().
  auto* run = new TXDEV_PyThread(Sender, Script, AEvent, ScriptId);
  run->Queue();
}

void TXDEV_PyThread::Create(IKivoMsgSender* Sender, const std::string& Script, int32_t CustNum,
                            int32_t ZoneNum, int32_t Prev_cust_state, int32_t Prev_cust_state_ex,
                            int32_t Curr_cust_state, int32_t Curr_cust_state_ex,
                            int32_t Prev_hw_state, int32_t Prev_hw_state_ex, int32_t Prev_hw_value,
                            int32_t Curr_hw_state, int32_t Curr_hw_state_ex, int32_t Curr_hw_value,
                            int32_t ScriptId) {
  // Packs the separate values into a TXdevEvent and forwards it to the event overload, so both
  // Create forms build the same run.
  TXdevEvent e;
  e.CustNum = CustNum;
  e.ZoneNum = ZoneNum;
  e.Prev_Cust_State = Prev_cust_state;
  e.Prev_Cust_StateEx = Prev_cust_state_ex;
  e.Curr_Cust_State = Curr_cust_state;
  e.Curr_Cust_StateEx = Curr_cust_state_ex;
  e.Prev_Hw_State = Prev_hw_state;
  e.Prev_Hw_StateEx = Prev_hw_state_ex;
  e.Prev_Hw_StateHw = Prev_hw_value;
  e.Curr_Hw_State = Curr_hw_state;
  e.Curr_Hw_StateEx = Curr_hw_state_ex;
  e.Curr_Hw_StateHw = Curr_hw_value;
  Create(Sender, Script, e, ScriptId);
}

void TXDEV_PyThread::RunScriptEntry(TPyDM& AEngine) {
  const int32_t id = PyThreadId();
  const TXdevEvent& e = fEvent;
  // The three lists match the three entry names: SCRIPT gets only the run id, SCRIPT_V2 gets nine
  // values (the hardware value pair but not the hardware states), and SCRIPT_V3 gets all thirteen.
  const std::vector<TPyArg> args[3] = {
      {id},
      {id, e.CustNum, e.ZoneNum, e.Prev_Cust_State, e.Prev_Cust_StateEx, e.Curr_Cust_State,
       e.Curr_Cust_StateEx, e.Prev_Hw_StateHw, e.Curr_Hw_StateHw},
      {id, e.CustNum, e.ZoneNum, e.Prev_Cust_State, e.Prev_Cust_StateEx, e.Curr_Cust_State,
       e.Curr_Cust_StateEx, e.Prev_Hw_State, e.Prev_Hw_StateEx, e.Prev_Hw_StateHw,
       e.Curr_Hw_State, e.Curr_Hw_StateEx, e.Curr_Hw_StateHw}};
  // XDEV calls are logged with string arguments unquoted; the Contact ID run below quotes them.
  CallFirstEntry(AEngine, args, false, [this](const std::string& AText) {
    LogAction("---", "Execute", AText, llRelease);
  });
}

// --- Contact ID ---

TContactID_PyThread::TContactID_PyThread(IKivoMsgSender* Sender, const std::string& Script,
                                         const TContactIdEvent& E)
    : APyThread(Sender,
                [&] {
                  // Fifteen parameters in a fixed order; the run passes -1 as its script id, while
                  // XDEV runs pass the ScriptId they are given.
                  auto p = std::make_unique<TParamStrList>("+", "-");
                  p->SetOffset(13);
                  // Script-visible names do not always match the fields: "DeviceId" carries OBJ_ID
                  // and "CanDisarm" carries CANDISARM.
                  p->AddParam("DeviceId", E.OBJ_ID, uint8_t(0));
                  p->AddParam("CustId", E.CustId, uint8_t(0));
                  p->AddParam("UserId", E.USER_ID, uint8_t(0));
                  p->AddParam("Ev_MsgId", E.MSG_ID, uint8_t(0));
                  p->AddParam("Account", E.Msg.Account, uint8_t(0));
                  p->AddParam("TypeOfMsg", E.Msg.TypeOfMsg, uint8_t(0));
                  p->AddParam("EvType", E.Msg.EvType, uint8_t(0));
                  p->AddParam("EvCode", E.Msg.EvCode, uint8_t(0));
                  p->AddParam("Group", E.Msg.Group, uint8_t(0));
                  p->AddParam("Zone", E.Msg.Zone, uint8_t(0));
                  p->AddParam("Curr_Status", E.Cust_Status, uint8_t(0));
                  p->AddParam("Curr_StatusEx", E.Cust_StatusEx, uint8_t(0));
                  p->AddParam("CustNumEx", E.CustNumEx, uint8_t(0));
                  p->AddParam("CanDisarm", E.CANDISARM, uint8_t(0));
                  p->AddParam("Chn", E.Chn, uint8_t(0));
                  return p;
                }(),
                Script, -1),
      fEvent(E) {}

void TContactID_PyThread::Create(IKivoMsgSender* Sender, const std::string& Script,
                                 const TContactIdEvent& AEvent) {
  auto* run = new TContactID_PyThread(Sender, Script, AEvent);
  run->Queue();
}

void TContactID_PyThread::Create(IKivoMsgSender* Sender, const std::string& Script,
                                 int32_t DeviceId, int32_t CustId, int32_t UserId,
                                 int32_t Ev_MsgId, const std::string& Account,
                                 const std::string& TypeOfMsg, const std::string& EvType,
                                 const std::string& EvCode, const std::string& Group,
                                 const std::string& Zone, int32_t Curr_Status,
                                 int32_t Curr_StatusEx, const std::string& CustNumEx,
                                 int32_t CanDisarm, int32_t Chn) {
  TContactIdEvent e;
  e.OBJ_ID = DeviceId;
  e.CustId = CustId;
  e.USER_ID = UserId;
  e.MSG_ID = Ev_MsgId;
  // Msg is filled by position, so Account, TypeOfMsg, EvType, EvCode, Group and Zone must stay in
  // the same order as the members of the message type.
  e.Msg = {Account, TypeOfMsg, EvType, EvCode, Group, Zone};
  e.Cust_Status = Curr_Status;
  e.Cust_StatusEx = Curr_StatusEx;
  e.CustNumEx = CustNumEx;
  e.CANDISARM = CanDisarm;
  e.Chn = Chn;
  Create(Sender, Script, e);
}

void TContactID_PyThread::RunScriptEntry(TPyDM& AEngine) {
  const TContactIdEvent& e = fEvent;
  // The SCRIPT list has ten values: the run id, the six message fields, both status words and
  // CustNumEx.
  std::vector<TPyArg> v1 = {PyThreadId(),  e.Msg.Account, e.Msg.TypeOfMsg, e.Msg.EvType,
                            e.Msg.EvCode,  e.Msg.Group,   e.Msg.Zone,      e.Cust_Status,
                            e.Cust_StatusEx, e.CustNumEx};
  // SCRIPT_V2 adds CANDISARM and SCRIPT_V3 adds Chn after it; v2 and v3 are copied before the
  // moves below, so the moves take nothing they still need.
  std::vector<TPyArg> v2 = v1;
  v2.push_back(e.CANDISARM);
  std::vector<TPyArg> v3 = v2;
  v3.push_back(e.Chn);
  const std::vector<TPyArg> args[3] = {std::move(v1), std::move(v2), std::move(v3)};
  // AQuote is true, so string fields such as Account appear in double quotes in the logged call
  // text.
  CallFirstEntry(AEngine, args, true, [this](const std::string& AText) {
    LogAction("---", "Execute", AText, llRelease);
  });
}

// Maps Ev_Class 2, 3 and 4 to the single-bit words 4096, 8192 and 16384 (bits 12, 13 and 14); any
// other class, 0 and 1 included, becomes 0. E.g. Ev_Class 3 is sent as 8192.
int32_t TContactID_PyThread::EventClassWord(int32_t AEvClass) {
  switch (AEvClass) {
    case 2: return 4096;
    case 3: return 8192;
    case 4: return 16384;
    default: return 0;
  }
}

void TContactID_PyThread::AddToLog(int32_t Ev_Code, int32_t Ev_Class, const std::string& Add_Info,
                                   const std::string& XoNum) {
  // Object, user and message ids and CustId come from the event that started this run; the caller
  // supplies only the code, class, extra text and XONum. Elements go out in the order they are
  // concatenated.
  PostRequest(kKivoAddToLog, "AddToLog",
              RequestElement("Obj_ID", fEvent.OBJ_ID) + RequestElement("USER_ID", fEvent.USER_ID) +
                  RequestElement("CODE", Ev_Code) + RequestElement("MSG_ID", fEvent.MSG_ID) +
                  RequestElement("Ev_Class", EventClassWord(Ev_Class)) +
                  RequestElement("CustId", fEvent.CustId) + RequestElement("XONum", XoNum) +
                  RequestElement("AddInfo", Add_Info));
}

void TContactID_PyThread::AddToLogByNum(int32_t ZoneNum, int32_t Ev_Code, int32_t Ev_Class,
                                        const std::string& Add_Info, const std::string& XoNum) {
  // Addresses a zone by ZoneNum under the event's object and sends no CustId element, unlike
  // AddToLog.
  PostRequest(kKivoAddToLogByNum, "AddToLogByNum",
              RequestElement("Obj_ID", fEvent.OBJ_ID) + RequestElement("ZoneNum", ZoneNum) +
                  RequestElement("USER_ID", fEvent.USER_ID) + RequestElement("CODE", Ev_Code) +
                  RequestElement("MSG_ID", fEvent.MSG_ID) +
                  RequestElement("Ev_Class", EventClassWord(Ev_Class)) +
                  RequestElement("XONum", XoNum) + RequestElement("AddInfo", Add_Info));
}

void TContactID_PyThread::AddToLogByChilds(int32_t Ev_Code, int32_t Ev_Class,
                                           const std::string& Add_Info, const std::string& XoNum,
                                           int32_t Section) {
  // Sends the same elements as AddToLog, with Section appended last.
  PostRequest(kKivoAddToLogByChilds, "AddToLogByChilds",
              RequestElement("Obj_ID", fEvent.OBJ_ID) + RequestElement("USER_ID", fEvent.USER_ID) +
                  RequestElement("CODE", Ev_Code) + RequestElement("MSG_ID", fEvent.MSG_ID) +
                  RequestElement("Ev_Class", EventClassWord(Ev_Class)) +
                  RequestElement("CustId", fEvent.CustId) + RequestElement("XONum", XoNum) +
                  RequestElement("AddInfo", Add_Info) + RequestElement("Section", Section));
}

void TContactID_PyThread::UpdateCustState(int32_t NewState, int32_t NewExtState) {
  // Only the customer id comes from the event; NewExtState is sent under the element name
  // NewStateExt.
  PostRequest(kKivoUpdateCustState, "UpdateCustState",
              RequestElement("CustId", fEvent.CustId) + RequestElement("NewState", NewState) +
                  RequestElement("NewStateExt", NewExtState));
}

void TContactID_PyThread::UpdateCustStateByNum(int32_t ZoneNum, int32_t NewState,
                                               int32_t NewExtState) {
  // The by-number form identifies the target by Obj_ID and ZoneNum instead of CustId.
  PostRequest(kKivoUpdateCustStateByNum, "UpdateCustStateByNum",
              RequestElement("Obj_ID", fEvent.OBJ_ID) + RequestElement("ZoneNum", ZoneNum) +
                  RequestElement("NewState", NewState) +
                  RequestElement("NewStateExt", NewExtState));
}

void TContactID_PyThread::UpdateCustStateByChilds(int32_t NewState, int32_t NewExtState,
                                                  int32_t Section) {
  // Sends the same elements as UpdateCustState, with Section appended last.
  PostRequest(kKivoUpdateCustStateByChilds, "UpdateCustStateByChilds",
              RequestElement("CustId", fEvent.CustId) + RequestElement("NewState", NewState) +
                  RequestElement("NewStateExt", NewExtState) + RequestElement("Section", Section));
}

void TContactID_PyThread::UpdateHWState(int32_t HW_NewState, int32_t HW_NewExtState,
                                        int32_t HW_NewHWState) {
  // The event's OBJ_ID is sent under the name DevId here, while the by-number form sends it as
  // Obj_ID.
  PostRequest(kKivoUpdateHWState, "UpdateHWState",
              RequestElement("DevId", fEvent.OBJ_ID) + RequestElement("Hw_NewState", HW_NewState) +
                  RequestElement("Hw_NewStateExt", HW_NewExtState) +
                  RequestElement("Hw_NewHWState", HW_NewHWState));
}

void TContactID_PyThread::UpdateHWStateByNum(int32_t ZoneNum, int32_t HW_NewState,
                                             int32_t HW_NewExtState, int32_t HW_NewHWState) {
  // The three hardware values are sent under the Hw_ prefix, with the extended one as
  // Hw_NewStateExt.
  PostRequest(kKivoUpdateHWStateByNum, "UpdateHWStateByNum",
              RequestElement("Obj_ID", fEvent.OBJ_ID) + RequestElement("ZoneNum", ZoneNum) +
                  RequestElement("Hw_NewState", HW_NewState) +
                  RequestElement("Hw_NewStateExt", HW_NewExtState) +
                  RequestElement("Hw_NewHWState", HW_NewHWState));
}

void TContactID_PyThread::UpdateHWStateByChilds(int32_t HW_NewState, int32_t HW_NewExtState,
                                                int32_t HW_NewHWState, int32_t Section) {
  PostRequest(kKivoUpdateHWStateByChilds, "UpdateHWStateByChilds",
              RequestElement("DevId", fEvent.OBJ_ID) + RequestElement("Hw_NewState", HW_NewState) +
                  RequestElement("Hw_NewStateExt", HW_NewExtState) +
                  RequestElement("Hw_NewHWState", HW_NewHWState) +
                  RequestElement("Section", Section));
}

void TContactID_PyThread::UpdateAlarm(int32_t GlassId, int32_t Ev_Code,
                                      const std::string& Add_Info) {
  // Ev_Code is sent as StatusCode, and the object id element is spelled ObjId here, unlike Obj_ID
  // in the log and state requests.
  PostRequest(kKivoUpdateAlarm, "UpdateAlarm",
              RequestElement("ObjId", fEvent.OBJ_ID) + RequestElement("CustId", fEvent.CustId) +
                  RequestElement("GlassId", GlassId) + RequestElement("StatusCode", Ev_Code) +
                  RequestElement("AddInfo", Add_Info));
}

void TContactID_PyThread::UpdateAlarmByNum(int32_t ZoneNum, int32_t GlassId, int32_t Ev_Code,
                                           const std::string& Add_Info) {
  // Identifies the alarm target by ObjId and ZoneNum instead of CustId.
  PostRequest(kKivoUpdateAlarmByNum, "UpdateAlarmByNum",
              RequestElement("ObjId", fEvent.OBJ_ID) + RequestElement("ZoneNum", ZoneNum) +
                  RequestElement("GlassId", GlassId) + RequestElement("StatusCode", Ev_Code) +
                  RequestElement("AddInfo", Add_Info));
}

void TContactID_PyThread::UpdateAlarmByChilds(int32_t GlassId, int32_t Ev_Code,
                                              const std::string& Add_Info, int32_t Section) {
  // Sends the same elements as UpdateAlarm, with Section appended last.
  PostRequest(kKivoUpdateAlarmByChilds, "UpdateAlarmByChilds",
              RequestElement("ObjId", fEvent.OBJ_ID) + RequestElement("CustId", fEvent.CustId) +
                  RequestElement("GlassId", GlassId) + RequestElement("StatusCode", Ev_Code) +
                  RequestElement("AddInfo", Add_Info) + RequestElement("Section", Section));
}

void TContactID_PyThread::RemoveAlarm(int32_t PotId) {
  // Sends only the event's CustId and the PotId; no object id is included.
  PostRequest(kKivoRemoveAlarm, "RemoveAlarm",
              RequestElement("CustId", fEvent.CustId) + RequestElement("PotId", PotId));
}

void TContactID_PyThread::RemoveAlarmByNum(int32_t ZoneNum, int32_t PotId) {
  // Identifies the target by ObjId and ZoneNum, with PotId last.
  PostRequest(kKivoRemoveAlarmByNum, "RemoveAlarmByNum",
              RequestElement("ObjId", fEvent.OBJ_ID) + RequestElement("ZoneNum", ZoneNum) +
                  RequestElement("PotId", PotId));
}

void TContactID_PyThread::RemoveAlarmByChilds(int32_t PotId, int32_t Section) {
  // Sends the same elements as RemoveAlarm, with Section appended last.
  PostRequest(kKivoRemoveAlarmByChilds, "RemoveAlarmByChilds",
              RequestElement("CustId", fEvent.CustId) + RequestElement("PotId", PotId) +
                  RequestElement("Section", Section));
}

// --- events from the kernel message handler ---

void TEventRuns::StartXdev(IKivoMsgSender& Sender, const std::string& AScript,
                           const TXdevEvent& AEvent, int32_t AScriptId) {
  // The sender reference from the kernel message handler is passed on as the run's Sender pointer.
  TXDEV_PyThread::Create(&Sender, AScript, AEvent, AScriptId);
}

void TEventRuns::StartContactId(IKivoMsgSender& Sender, const std::string& AScript,
                                const TContactIdEvent& AEvent) {
  TContactID_PyThread::Create(&Sender, AScript, AEvent);
}

void TEventRuns::Response(IKivoMsgSender& Sender, int32_t RequestId, int32_t Result,
                          const std::string& Descr) {
  // The reply goes to APyThread::Response with RequestId, Result and Descr unchanged.
  APyThread::Response(Sender, RequestId, Result, Descr);
}

void TEventRuns::NoResponse(IKivoMsgSender&, int32_t RequestId) {
  // The removal cancels the waiter: the read ends with the no-reply value.
  CountUnreadableAnswer();
  // The Sender is not used; the unreadable answer is counted first, and then RequestId is removed
  // from KernelRequestMap.
  KernelRequestMap().Remove(RequestId);
}

}  // namespace ostrel
