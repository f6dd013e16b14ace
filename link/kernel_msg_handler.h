// The handler of the kernel's messages, run on the kernel client's handler thread: it
// collects the compressed script pieces, starts script runs for the kernel's XDEV,
// XDEV2 and Contact ID notices, and hands answers to state queries to waiting runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exceptions.h"
#include "link/kernel_protocol.h"
#include "link/kivo_msg.h"
#include "link/kivo_sender.h"

namespace pugi {
class xml_document;
}

namespace ostrel {

OSTREL_EXCEPTION(EXmlParseError, Exception);

// The most a script buffer holds: the largest block that can decode (4-byte size, then
// a zlib stream of at most kMaxUnpackSize bytes). Only a buffer's first block is ever
// decoded, so pieces past this bound are dropped unread.
constexpr size_t kMaxScriptBuffer = 4 + 64 * 1024 * 1024 + 64 * 1024;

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

// Cuts the fields from their fixed places in the trimmed AMsg ("12 34 18 11 31 01 01 5C");
// a short text gives shortened or empty fields.
TContactIdMsg CutContactIdMsg(std::string_view AMsg);

// Wraps the notice's sibling elements (after an optional XML declaration) in one
// element "root" and loads them into ADoc; raises EXmlParseError.
void ParseKernelXml(const std::string& AText, pugi::xml_document& ADoc);

// The inflated content of a script buffer: a 4-byte size, then a zlib stream that must
// end after exactly that many bytes (bytes after the stream are ignored). Empty input
// gives an empty result; a size above 64 MiB is refused before anything is inflated.
std::string InflateScriptBuffer(const std::vector<uint8_t>& ABuffer);

class TKernelMsgHandler {
 public:
  virtual ~TKernelMsgHandler() = default;

  // Handles one message; always false (the caller frees it). Errors go to the error
  // log with the context "KivoClientMsgHandler_Kernel" and the message.
  bool Handle(TKivoMsg& Msg, IKivoMsgSender& Sender);
  // Acts on a parsed notice by its first element.
  void Dispatch(const pugi::xml_document& ADoc, IKivoMsgSender& Sender);

  void StartScriptXDEV(IKivoMsgSender& Sender, const TXdevEvent& AEvent);
  void StartScriptXDEV2(IKivoMsgSender& Sender, const TXdevEvent& AEvent);
  void StartScriptContactID(IKivoMsgSender& Sender, const TContactIdEvent& AEvent);

  // Forgets pieces collected so far (those of a connection that has been lost).
  void ClearBuffers();

  size_t XdevBufferSize() const { return fXdev.size(); }
  size_t Xdev2BufferSize() const { return fXdev2.size(); }

 protected:
  // The script engine's entry points; tests replace them.
  virtual void Response(IKivoMsgSender& Sender, int32_t RequestId, int32_t Result,
                        const std::string& Descr);
  virtual void CreateXDEV(IKivoMsgSender& Sender, const std::string& AScript,
                          const TXdevEvent& AEvent, int32_t AScriptId);
  virtual void CreateContactID(IKivoMsgSender& Sender, const std::string& AScript,
                               const TContactIdEvent& AEvent);

 private:
  void HandleNotice(TKivoMsg& Msg, IKivoMsgSender& Sender);
  void AppendPiece(TKivoMsg& Msg, std::vector<uint8_t>& ABuffer);

  std::vector<uint8_t> fXdev;
  std::vector<uint8_t> fXdev2;
};

// The kernel client's handler: the process-wide TKernelMsgHandler (nothing happens
// before the deferred initialisation "Kivo.Kernel" has run). A registration reply
// clears the buffers, so that pieces cut off by a lost connection cannot spoil the
// next script.
bool KivoClientMsgHandler_Kernel(TKivoMsg& Msg, IKivoMsgSender& Sender);

// Module start: registers the deferred initialisation "Kivo.Kernel" (priority 0),
// which creates the script buffers and makes this the kernel client's handler.
void RegisterKernelMsgHandler();
// Module end: the kernel client gets no handler any more; the buffers go with the
// last handler still in use.
void ReleaseKernelMsgHandler();

}  // namespace ostrel
