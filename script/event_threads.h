// The two kinds of script runs the kernel starts: XDEV events (state changes of an
// object and its device) and Contact ID events (alarm-panel messages), with their
// parameter lists, entry-function calls and, for Contact ID, the kernel writes; and
// TEventRuns, through which the kernel message handler starts them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/script_events.h"
#include "script/py_dm.h"
#include "script/py_thread.h"

namespace ostrel {

// Finds the first of SCRIPT, SCRIPT_V2, SCRIPT_V3 that is a plain function and calls
// it with the arguments its version takes; logs the call text first.
class TXDEV_PyThread : public APyThread {
 public:
  // Builds the run and queues it; the run frees itself when it ends.
  static void Create(IKivoMsgSender* Sender, const std::string& Script, const TXdevEvent& AEvent,
                     int32_t ScriptId);
  // The same with the event's values one by one.
  static void Create(IKivoMsgSender* Sender, const std::string& Script, int32_t CustNum,
                     int32_t ZoneNum, int32_t Prev_cust_state, int32_t Prev_cust_state_ex,
                     int32_t Curr_cust_state, int32_t Curr_cust_state_ex, int32_t Prev_hw_state,
                     int32_t Prev_hw_state_ex, int32_t Prev_hw_value, int32_t Curr_hw_state,
                     int32_t Curr_hw_state_ex, int32_t Curr_hw_value, int32_t ScriptId);

 protected:
  std::string ScriptKind() const override { return "xdev"; }
  void RunScriptEntry(TPyDM& AEngine) override;

 private:
  TXDEV_PyThread(IKivoMsgSender* Sender, const std::string& Script, const TXdevEvent& AEvent,
                 int32_t ScriptId);

  const TXdevEvent fEvent;
};

class TContactID_PyThread : public APyThread {
 public:
  // Builds the run and queues it; Contact ID runs carry no script number.
  static void Create(IKivoMsgSender* Sender, const std::string& Script,
                     const TContactIdEvent& AEvent);
  // The same with the event's values one by one.
  static void Create(IKivoMsgSender* Sender, const std::string& Script, int32_t DeviceId,
                     int32_t CustId, int32_t UserId, int32_t Ev_MsgId, const std::string& Account,
                     const std::string& TypeOfMsg, const std::string& EvType,
                     const std::string& EvCode, const std::string& Group, const std::string& Zone,
                     int32_t Curr_Status, int32_t Curr_StatusEx, const std::string& CustNumEx,
                     int32_t CanDisarm, int32_t Chn);

  // The event class word of the event-log writes: 2, 3, 4 give 4096, 8192, 16384.
  static int32_t EventClassWord(int32_t AEvClass);

  void AddToLog(int32_t Ev_Code, int32_t Ev_Class, const std::string& Add_Info,
                const std::string& XoNum) override;
  void AddToLogByNum(int32_t ZoneNum, int32_t Ev_Code, int32_t Ev_Class,
                     const std::string& Add_Info, const std::string& XoNum) override;
  void AddToLogByChilds(int32_t Ev_Code, int32_t Ev_Class, const std::string& Add_Info,
                        const std::string& XoNum, int32_t Section) override;
  void UpdateCustState(int32_t NewState, int32_t NewExtState) override;
  void UpdateCustStateByNum(int32_t ZoneNum, int32_t NewState, int32_t NewExtState) override;
  void UpdateCustStateByChilds(int32_t NewState, int32_t NewExtState, int32_t Section) override;
  void UpdateHWState(int32_t HW_NewState, int32_t HW_NewExtState, int32_t HW_NewHWState) override;
  void UpdateHWStateByNum(int32_t ZoneNum, int32_t HW_NewState, int32_t HW_NewExtState,
                          int32_t HW_NewHWState) override;
  void UpdateHWStateByChilds(int32_t HW_NewState, int32_t HW_NewExtState, int32_t HW_NewHWState,
                             int32_t Section) override;
  void UpdateAlarm(int32_t GlassId, int32_t Ev_Code, const std::string& Add_Info) override;
  void UpdateAlarmByNum(int32_t ZoneNum, int32_t GlassId, int32_t Ev_Code,
                        const std::string& Add_Info) override;
  void UpdateAlarmByChilds(int32_t GlassId, int32_t Ev_Code, const std::string& Add_Info,
                           int32_t Section) override;
  void RemoveAlarm(int32_t PotId) override;
  void RemoveAlarmByNum(int32_t ZoneNum, int32_t PotId) override;
  void RemoveAlarmByChilds(int32_t PotId, int32_t Section) override;

 protected:
  std::string ScriptKind() const override { return "contactid"; }
  void RunScriptEntry(TPyDM& AEngine) override;

 private:
  TContactID_PyThread(IKivoMsgSender* Sender, const std::string& Script,
                      const TContactIdEvent& AEvent);

  const TContactIdEvent fEvent;
};

// The script engine's side of the kernel message handler: a run per event, and the
// kernel's answers to the runs' state reads.
class TEventRuns final : public IScriptEvents {
 public:
  void StartXdev(IKivoMsgSender& Sender, const std::string& AScript, const TXdevEvent& AEvent,
                 int32_t AScriptId) override;
  void StartContactId(IKivoMsgSender& Sender, const std::string& AScript,
                      const TContactIdEvent& AEvent) override;
  void Response(IKivoMsgSender& Sender, int32_t RequestId, int32_t Result,
                const std::string& Descr) override;
  void NoResponse(IKivoMsgSender& Sender, int32_t RequestId) override;
};

}  // namespace ostrel
