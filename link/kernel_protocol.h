// The kernel protocol as the server and the kernel stand-in both speak it: the frame
// header, every message code, the requests the server sends and the answer elements
// the kernel replies with. Numbers on the wire are little-endian (foundation/coding.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/coding.h"

namespace ostrel {

// A frame: 2-byte code, 4-byte payload length, then the payload.
constexpr uint32_t kKivoHeaderSize = 6;

// Service messages of the messaging network.
constexpr uint16_t kKivoNopQuery = 1;       // liveness; empty
constexpr uint16_t kKivoNopReply = 2;       // registration refused: who holds it
constexpr uint16_t kKivoRegisterQuery = 5;  // word: own kind, then the version text
constexpr uint16_t kKivoRegisterReply = 6;  // word: the peer's kind
constexpr uint16_t kKivoAuth = 7;           // named only, never built or read
constexpr uint16_t kKivoWhoisQuery = 10;    // answered with WHOIS_REPLY
constexpr uint16_t kKivoWhoisReply = 11;    // word: own kind, then the identification line

// From the kernel.
constexpr uint16_t kKivoXmlNotice = 36;     // compressed XML: an event or a state answer
constexpr uint16_t kKivoXdevPiece = 1536;   // next piece of a compressed XDEV script
constexpr uint16_t kKivoXdev2Piece = 1577;  // the same for XDEV2 (script id first)

// To the kernel: the end of a run the kernel gave a script number.
constexpr uint16_t kKivoScriptDone = 1610;  // 32-bit script id, 32-bit exit status

// State queries; the kernel answers each with a notice named in kKernelRequests.
constexpr uint16_t kKivoGetStateByCustNum = 1589;
constexpr uint16_t kKivoGetExtStateByCustNum = 1590;
constexpr uint16_t kKivoGetHwStateByCustNum = 1613;
constexpr uint16_t kKivoGetHwExtStateByCustNum = 1614;
constexpr uint16_t kKivoGetHwValueByCustNum = 1615;

// Commands of any run.
constexpr uint16_t kKivoSendCommand = 1604;
constexpr uint16_t kKivoSendSkdCommand = 1568;
constexpr uint16_t kKivoSetExecState = 1606;
constexpr uint16_t kKivoShowAssignedCameras = 0x3100;
constexpr uint16_t kKivoShowCamera = 1569;  // by address or by name

// Event-log, state and alarm writes of Contact ID runs.
constexpr uint16_t kKivoAddToLog = 1584;
constexpr uint16_t kKivoAddToLogByNum = 1593;
constexpr uint16_t kKivoAddToLogByChilds = 1594;
constexpr uint16_t kKivoUpdateCustState = 1585;
constexpr uint16_t kKivoUpdateCustStateByNum = 1600;
constexpr uint16_t kKivoUpdateCustStateByChilds = 1595;
constexpr uint16_t kKivoUpdateHWState = 1586;
constexpr uint16_t kKivoUpdateHWStateByNum = 1601;
constexpr uint16_t kKivoUpdateHWStateByChilds = 1596;
constexpr uint16_t kKivoUpdateAlarm = 1587;
constexpr uint16_t kKivoUpdateAlarmByNum = 1602;
constexpr uint16_t kKivoUpdateAlarmByChilds = 1592;
constexpr uint16_t kKivoRemoveAlarm = 1588;
constexpr uint16_t kKivoRemoveAlarmByNum = 1603;
constexpr uint16_t kKivoRemoveAlarmByChilds = 1591;

// The first element of the notice that answers a state query.
constexpr std::string_view kAnswerCustState = "CUSTSTATE";
constexpr std::string_view kAnswerCustStateExt = "CUSTSTATEEXT";
constexpr std::string_view kAnswerHwState = "HWSTATE";
constexpr std::string_view kAnswerHwExtState = "HWEXTSTATE";
constexpr std::string_view kAnswerHwStateHw = "HWSTATEHW";

// A message the server sends to the kernel: its code, its request name and, for a
// state query, the answer element ("" for the others).
struct TKernelRequest {
  uint16_t fCode;
  std::string_view fName;
  std::string_view fAnswer;
};

inline constexpr TKernelRequest kKernelRequests[] = {
    {kKivoGetStateByCustNum, "GetStateByCustNum", kAnswerCustState},
    {kKivoGetExtStateByCustNum, "GetExtStateByCustNum", kAnswerCustStateExt},
    {kKivoGetHwStateByCustNum, "GetHwStateByCustNum", kAnswerHwState},
    {kKivoGetHwExtStateByCustNum, "GetHwExtStateByCustNum", kAnswerHwExtState},
    {kKivoGetHwValueByCustNum, "GetHwValueByCustNum", kAnswerHwStateHw},
    {kKivoSendCommand, "SendCommand", ""},
    {kKivoSendSkdCommand, "SendSkdCommand", ""},
    {kKivoSetExecState, "SetExecState", ""},
    {kKivoShowAssignedCameras, "ShowAssignedCameras", ""},
    {kKivoShowCamera, "ShowCamera", ""},
    {kKivoAddToLog, "AddToLog", ""},
    {kKivoAddToLogByNum, "AddToLogByNum", ""},
    {kKivoAddToLogByChilds, "AddToLogByChilds", ""},
    {kKivoUpdateCustState, "UpdateCustState", ""},
    {kKivoUpdateCustStateByNum, "UpdateCustStateByNum", ""},
    {kKivoUpdateCustStateByChilds, "UpdateCustStateByChilds", ""},
    {kKivoUpdateHWState, "UpdateHWState", ""},
    {kKivoUpdateHWStateByNum, "UpdateHWStateByNum", ""},
    {kKivoUpdateHWStateByChilds, "UpdateHWStateByChilds", ""},
    {kKivoUpdateAlarm, "UpdateAlarm", ""},
    {kKivoUpdateAlarmByNum, "UpdateAlarmByNum", ""},
    {kKivoUpdateAlarmByChilds, "UpdateAlarmByChilds", ""},
    {kKivoRemoveAlarm, "RemoveAlarm", ""},
    {kKivoRemoveAlarmByNum, "RemoveAlarmByNum", ""},
    {kKivoRemoveAlarmByChilds, "RemoveAlarmByChilds", ""},
    {kKivoScriptDone, "ScriptDone", ""},
};

static_assert(
    [] {
      for (const TKernelRequest& a : kKernelRequests)
        for (const TKernelRequest& b : kKernelRequests)
          if (&a != &b && a.fCode == b.fCode) return false;
      return true;
    }(),
    "each request needs a code of its own");

// The request with code ACode, or null for a code the server does not send.
constexpr const TKernelRequest* FindKernelRequest(uint16_t ACode) {
  for (const TKernelRequest& request : kKernelRequests)
    if (request.fCode == ACode) return &request;
  return nullptr;
}

// Whether AName (upper case) is the first element of a state answer.
constexpr bool IsStateAnswer(std::string_view AName) {
  if (AName.empty()) return false;
  for (const TKernelRequest& request : kKernelRequests)
    if (request.fAnswer == AName) return true;
  return false;
}

}  // namespace ostrel
