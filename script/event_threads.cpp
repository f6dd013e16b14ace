// XDEV and Contact ID runs: parameters, entry calls and Contact ID kernel writes.
#include "script/event_threads.h"

#include <utility>

#include "link/kernel_protocol.h"

namespace ostrel {

namespace {

constexpr const char* kEntryNames[3] = {"SCRIPT", "SCRIPT_V2", "SCRIPT_V3"};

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
  for (int i = 0; i < 3; ++i) {
    PyObject* func = ADm.FindFunction(kEntryNames[i]);
    if (!func) continue;
    ALog(CallText(kEntryNames[i], AArgs[i], AQuote));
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
                               const std::vector<int32_t>& V, int32_t ScriptId)
    : APyThread(Sender,
                [&] {
                  static const char* names[12] = {
                      "CustNum",         "ZoneNum",          "Prev_cust_state",
                      "Prev_cust_state_ex", "Curr_cust_state", "Curr_cust_state_ex",
                      "Prev_hw_state",   "Prev_hw_state_ex", "Prev_hw_value",
                      "Curr_hw_state",   "Curr_hw_state_ex", "Curr_hw_value"};
                  auto params = std::make_unique<TParamStrList>("+", "-");
                  params->SetOffset(13);
                  for (int i = 0; i < 12; ++i) params->AddParam(names[i], V[i], uint8_t(0));
                  return params;
                }(),
                Script, ScriptId),
      fCustNum(V[0]),
      fZoneNum(V[1]),
      fPrev_cust_state(V[2]),
      fPrev_cust_state_ex(V[3]),
      fCurr_cust_state(V[4]),
      fCurr_cust_state_ex(V[5]),
      fPrev_hw_state(V[6]),
      fPrev_hw_state_ex(V[7]),
      fPrev_hw_value(V[8]),
      fCurr_hw_state(V[9]),
      fCurr_hw_state_ex(V[10]),
      fCurr_hw_value(V[11]) {}

void TXDEV_PyThread::Create(IKivoMsgSender* Sender, const std::string& Script, int32_t CustNum,
                            int32_t ZoneNum, int32_t Prev_cust_state, int32_t Prev_cust_state_ex,
                            int32_t Curr_cust_state, int32_t Curr_cust_state_ex,
                            int32_t Prev_hw_state, int32_t Prev_hw_state_ex, int32_t Prev_hw_value,
                            int32_t Curr_hw_state, int32_t Curr_hw_state_ex, int32_t Curr_hw_value,
                            int32_t ScriptId) {
  auto* run = new TXDEV_PyThread(
      Sender, Script,
      {CustNum, ZoneNum, Prev_cust_state, Prev_cust_state_ex, Curr_cust_state, Curr_cust_state_ex,
       Prev_hw_state, Prev_hw_state_ex, Prev_hw_value, Curr_hw_state, Curr_hw_state_ex,
       Curr_hw_value},
      ScriptId);
  run->Queue();
}

void TXDEV_PyThread::RunScriptEntry(TPyDM& AEngine) {
  const int32_t id = PyThreadId();
  const std::vector<TPyArg> args[3] = {
      {id},
      {id, fCustNum, fZoneNum, fPrev_cust_state, fPrev_cust_state_ex, fCurr_cust_state,
       fCurr_cust_state_ex, fPrev_hw_value, fCurr_hw_value},
      {id, fCustNum, fZoneNum, fPrev_cust_state, fPrev_cust_state_ex, fCurr_cust_state,
       fCurr_cust_state_ex, fPrev_hw_state, fPrev_hw_state_ex, fPrev_hw_value, fCurr_hw_state,
       fCurr_hw_state_ex, fCurr_hw_value}};
  CallFirstEntry(AEngine, args, false, [this](const std::string& AText) {
    LogAction("---", "Execute", AText, llRelease);
  });
}

// --- Contact ID ---

TContactID_PyThread::TContactID_PyThread(IKivoMsgSender* Sender, const std::string& Script,
                                         const TFields& F)
    : APyThread(Sender,
                [&] {
                  auto p = std::make_unique<TParamStrList>("+", "-");
                  p->SetOffset(13);
                  p->AddParam("DeviceId", F.DeviceId, uint8_t(0));
                  p->AddParam("CustId", F.CustId, uint8_t(0));
                  p->AddParam("UserId", F.UserId, uint8_t(0));
                  p->AddParam("Ev_MsgId", F.Ev_MsgId, uint8_t(0));
                  p->AddParam("Account", F.Account, uint8_t(0));
                  p->AddParam("TypeOfMsg", F.TypeOfMsg, uint8_t(0));
                  p->AddParam("EvType", F.EvType, uint8_t(0));
                  p->AddParam("EvCode", F.EvCode, uint8_t(0));
                  p->AddParam("Group", F.Group, uint8_t(0));
                  p->AddParam("Zone", F.Zone, uint8_t(0));
                  p->AddParam("Curr_Status", F.Curr_Status, uint8_t(0));
                  p->AddParam("Curr_StatusEx", F.Curr_StatusEx, uint8_t(0));
                  p->AddParam("CustNumEx", F.CustNumEx, uint8_t(0));
                  p->AddParam("CanDisarm", F.CanDisarm, uint8_t(0));
                  p->AddParam("Chn", F.Chn, uint8_t(0));
                  return p;
                }(),
                Script, -1),
      fDeviceId(F.DeviceId),
      fCustId(F.CustId),
      fUserId(F.UserId),
      fEv_MsgId(F.Ev_MsgId),
      fAccount(F.Account),
      fTypeOfMsg(F.TypeOfMsg),
      fEvType(F.EvType),
      fEvCode(F.EvCode),
      fGroup(F.Group),
      fZone(F.Zone),
      fCurr_Status(F.Curr_Status),
      fCurr_StatusEx(F.Curr_StatusEx),
      fCustNumEx(F.CustNumEx),
      fCanDisarm(F.CanDisarm),
      fChn(F.Chn) {}

void TContactID_PyThread::Create(IKivoMsgSender* Sender, const std::string& Script,
                                 int32_t DeviceId, int32_t CustId, int32_t UserId,
                                 int32_t Ev_MsgId, const std::string& Account,
                                 const std::string& TypeOfMsg, const std::string& EvType,
                                 const std::string& EvCode, const std::string& Group,
                                 const std::string& Zone, int32_t Curr_Status,
                                 int32_t Curr_StatusEx, const std::string& CustNumEx,
                                 int32_t CanDisarm, int32_t Chn) {
  const TFields fields{DeviceId, CustId, UserId,      Ev_MsgId,      Account,   TypeOfMsg,
                       EvType,   EvCode, Group,       Zone,          Curr_Status,
                       Curr_StatusEx, CustNumEx, CanDisarm, Chn};
  auto* run = new TContactID_PyThread(Sender, Script, fields);
  run->Queue();
}

void TContactID_PyThread::RunScriptEntry(TPyDM& AEngine) {
  std::vector<TPyArg> v1 = {PyThreadId(), fAccount,     fTypeOfMsg,     fEvType,   fEvCode,
                            fGroup,       fZone,        fCurr_Status,   fCurr_StatusEx,
                            fCustNumEx};
  std::vector<TPyArg> v2 = v1;
  v2.push_back(fCanDisarm);
  std::vector<TPyArg> v3 = v2;
  v3.push_back(fChn);
  const std::vector<TPyArg> args[3] = {std::move(v1), std::move(v2), std::move(v3)};
  CallFirstEntry(AEngine, args, true, [this](const std::string& AText) {
    LogAction("---", "Execute", AText, llRelease);
  });
}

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
  PostRequest(kKivoAddToLog, "AddToLog",
              RequestElement("Obj_ID", fDeviceId) + RequestElement("USER_ID", fUserId) +
                  RequestElement("CODE", Ev_Code) + RequestElement("MSG_ID", fEv_MsgId) +
                  RequestElement("Ev_Class", EventClassWord(Ev_Class)) +
                  RequestElement("CustId", fCustId) + RequestElement("XONum", XoNum) +
                  RequestElement("AddInfo", Add_Info));
}

void TContactID_PyThread::AddToLogByNum(int32_t ZoneNum, int32_t Ev_Code, int32_t Ev_Class,
                                        const std::string& Add_Info, const std::string& XoNum) {
  PostRequest(kKivoAddToLogByNum, "AddToLogByNum",
              RequestElement("Obj_ID", fDeviceId) + RequestElement("ZoneNum", ZoneNum) +
                  RequestElement("USER_ID", fUserId) + RequestElement("CODE", Ev_Code) +
                  RequestElement("MSG_ID", fEv_MsgId) +
                  RequestElement("Ev_Class", EventClassWord(Ev_Class)) +
                  RequestElement("XONum", XoNum) + RequestElement("AddInfo", Add_Info));
}

void TContactID_PyThread::AddToLogByChilds(int32_t Ev_Code, int32_t Ev_Class,
                                           const std::string& Add_Info, const std::string& XoNum,
                                           int32_t Section) {
  PostRequest(kKivoAddToLogByChilds, "AddToLogByChilds",
              RequestElement("Obj_ID", fDeviceId) + RequestElement("USER_ID", fUserId) +
                  RequestElement("CODE", Ev_Code) + RequestElement("MSG_ID", fEv_MsgId) +
                  RequestElement("Ev_Class", EventClassWord(Ev_Class)) +
                  RequestElement("CustId", fCustId) + RequestElement("XONum", XoNum) +
                  RequestElement("AddInfo", Add_Info) + RequestElement("Section", Section));
}

void TContactID_PyThread::UpdateCustState(int32_t NewState, int32_t NewExtState) {
  PostRequest(kKivoUpdateCustState, "UpdateCustState",
              RequestElement("CustId", fCustId) + RequestElement("NewState", NewState) +
                  RequestElement("NewStateExt", NewExtState));
}

void TContactID_PyThread::UpdateCustStateByNum(int32_t ZoneNum, int32_t NewState,
                                               int32_t NewExtState) {
  PostRequest(kKivoUpdateCustStateByNum, "UpdateCustStateByNum",
              RequestElement("Obj_ID", fDeviceId) + RequestElement("ZoneNum", ZoneNum) +
                  RequestElement("NewState", NewState) +
                  RequestElement("NewStateExt", NewExtState));
}

void TContactID_PyThread::UpdateCustStateByChilds(int32_t NewState, int32_t NewExtState,
                                                  int32_t Section) {
  PostRequest(kKivoUpdateCustStateByChilds, "UpdateCustStateByChilds",
              RequestElement("CustId", fCustId) + RequestElement("NewState", NewState) +
                  RequestElement("NewStateExt", NewExtState) + RequestElement("Section", Section));
}

void TContactID_PyThread::UpdateHWState(int32_t HW_NewState, int32_t HW_NewExtState,
                                        int32_t HW_NewHWState) {
  PostRequest(kKivoUpdateHWState, "UpdateHWState",
              RequestElement("DevId", fDeviceId) + RequestElement("Hw_NewState", HW_NewState) +
                  RequestElement("Hw_NewStateExt", HW_NewExtState) +
                  RequestElement("Hw_NewHWState", HW_NewHWState));
}

void TContactID_PyThread::UpdateHWStateByNum(int32_t ZoneNum, int32_t HW_NewState,
                                             int32_t HW_NewExtState, int32_t HW_NewHWState) {
  PostRequest(kKivoUpdateHWStateByNum, "UpdateHWStateByNum",
              RequestElement("Obj_ID", fDeviceId) + RequestElement("ZoneNum", ZoneNum) +
                  RequestElement("Hw_NewState", HW_NewState) +
                  RequestElement("Hw_NewStateExt", HW_NewExtState) +
                  RequestElement("Hw_NewHWState", HW_NewHWState));
}

void TContactID_PyThread::UpdateHWStateByChilds(int32_t HW_NewState, int32_t HW_NewExtState,
                                                int32_t HW_NewHWState, int32_t Section) {
  PostRequest(kKivoUpdateHWStateByChilds, "UpdateHWStateByChilds",
              RequestElement("DevId", fDeviceId) + RequestElement("Hw_NewState", HW_NewState) +
                  RequestElement("Hw_NewStateExt", HW_NewExtState) +
                  RequestElement("Hw_NewHWState", HW_NewHWState) +
                  RequestElement("Section", Section));
}

void TContactID_PyThread::UpdateAlarm(int32_t GlassId, int32_t Ev_Code,
                                      const std::string& Add_Info) {
  PostRequest(kKivoUpdateAlarm, "UpdateAlarm",
              RequestElement("ObjId", fDeviceId) + RequestElement("CustId", fCustId) +
                  RequestElement("GlassId", GlassId) + RequestElement("StatusCode", Ev_Code) +
                  RequestElement("AddInfo", Add_Info));
}

void TContactID_PyThread::UpdateAlarmByNum(int32_t ZoneNum, int32_t GlassId, int32_t Ev_Code,
                                           const std::string& Add_Info) {
  PostRequest(kKivoUpdateAlarmByNum, "UpdateAlarmByNum",
              RequestElement("ObjId", fDeviceId) + RequestElement("ZoneNum", ZoneNum) +
                  RequestElement("GlassId", GlassId) + RequestElement("StatusCode", Ev_Code) +
                  RequestElement("AddInfo", Add_Info));
}

void TContactID_PyThread::UpdateAlarmByChilds(int32_t GlassId, int32_t Ev_Code,
                                              const std::string& Add_Info, int32_t Section) {
  PostRequest(kKivoUpdateAlarmByChilds, "UpdateAlarmByChilds",
              RequestElement("ObjId", fDeviceId) + RequestElement("CustId", fCustId) +
                  RequestElement("GlassId", GlassId) + RequestElement("StatusCode", Ev_Code) +
                  RequestElement("AddInfo", Add_Info) + RequestElement("Section", Section));
}

void TContactID_PyThread::RemoveAlarm(int32_t PotId) {
  PostRequest(kKivoRemoveAlarm, "RemoveAlarm",
              RequestElement("CustId", fCustId) + RequestElement("PotId", PotId));
}

void TContactID_PyThread::RemoveAlarmByNum(int32_t ZoneNum, int32_t PotId) {
  PostRequest(kKivoRemoveAlarmByNum, "RemoveAlarmByNum",
              RequestElement("ObjId", fDeviceId) + RequestElement("ZoneNum", ZoneNum) +
                  RequestElement("PotId", PotId));
}

void TContactID_PyThread::RemoveAlarmByChilds(int32_t PotId, int32_t Section) {
  PostRequest(kKivoRemoveAlarmByChilds, "RemoveAlarmByChilds",
              RequestElement("CustId", fCustId) + RequestElement("PotId", PotId) +
                  RequestElement("Section", Section));
}

}  // namespace ostrel
