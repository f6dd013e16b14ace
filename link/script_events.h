// The seam between the kernel link and the script engine: the records of the kernel's
// events, and the interface through which the kernel message handler hands on new
// events and answers to state reads. The script engine implements it.
#pragma once

#include <cstdint>
#include <string>

#include "link/kivo_sender.h"

namespace ostrel {

// The twelve values of a SCRIPT or SCRIPT_EX notice (0 when absent).
struct TXdevEvent {
  int32_t Prev_Cust_State = 0, Prev_Cust_StateEx = 0, Curr_Cust_State = 0,
          Curr_Cust_StateEx = 0, Prev_Hw_State = 0, Prev_Hw_StateEx = 0, Prev_Hw_StateHw = 0,
          Curr_Hw_State = 0, Curr_Hw_StateEx = 0, Curr_Hw_StateHw = 0, CustNum = 0, ZoneNum = 0;
};

// The six texts cut from the Contact ID report of a Msg.
struct TContactIdMsg {
  std::string Account, TypeOfMsg, EvType, EvCode, Group, Zone;
};

// The values of a CONTACT_ID notice.
struct TContactIdEvent {
  int32_t OBJ_ID = 0, CustId = 0, USER_ID = 0, MSG_ID = 0;
  TContactIdMsg Msg;
  int32_t Cust_Status = 0, Cust_StatusEx = 0;
  std::string CustNumEx;
  int32_t CANDISARM = 0, Chn = 0;
};

// Events come on the kernel client's handler thread, one message at a time; answers
// may come at once on the notification thread, beside them, and must not block.
// Sender is the link the event or answer came on.
class IScriptEvents {
 public:
  virtual ~IScriptEvents() = default;
  // An XDEV event with its script; AScriptId is -1 unless the kernel numbered it.
  virtual void StartXdev(IKivoMsgSender& Sender, const std::string& AScript,
                         const TXdevEvent& AEvent, int32_t AScriptId) = 0;
  virtual void StartContactId(IKivoMsgSender& Sender, const std::string& AScript,
                              const TContactIdEvent& AEvent) = 0;
  // The kernel's answer to state read RequestId; Descr is the answer's name.
  virtual void Response(IKivoMsgSender& Sender, int32_t RequestId, int32_t Result,
                        const std::string& Descr) = 0;
  // The kernel's answer to state read RequestId could not be read: the read ends at
  // once with no reply.
  virtual void NoResponse(IKivoMsgSender& Sender, int32_t RequestId) = 0;
};

}  // namespace ostrel
