// The handler of the kernel's messages, run on the kernel client's handler thread: it
// collects the compressed script pieces, and hands the kernel's XDEV, XDEV2 and
// Contact ID notices on to the script engine; answers to state queries go on at once,
// from the notification thread.
#pragma once

#include <cstdint>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exceptions.h"
#include "link/kernel_protocol.h"
#include "link/kivo_msg.h"
#include "link/kivo_sender.h"
#include "link/script_events.h"

namespace pugi {
class xml_document;
class xml_node;
}

namespace ostrel {

OSTREL_EXCEPTION(EXmlParseError, Exception);

// The most a script buffer holds: the largest block that can decode (4-byte size, then
// a zlib stream of at most kMaxUnpackSize bytes). Only a buffer's first block is ever
// decoded, so pieces past this bound are dropped unread.
constexpr size_t kMaxScriptBuffer = 4 + 64 * 1024 * 1024 + 64 * 1024;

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

// The kernel client's handler. A client that registers before Open (the deferred
// initialisation "Kivo.Kernel") or after Close (module end) gets no handler.
class TKernelMsgHandler {
 public:
  explicit TKernelMsgHandler(IScriptEvents& AEvents) : fEvents(AEvents) {}
  TKernelMsgHandler(const TKernelMsgHandler&) = delete;
  TKernelMsgHandler& operator=(const TKernelMsgHandler&) = delete;

  void Open() { fOpen = true; }
  void Close() { fOpen = false; }
  // The kernel client's handler factory: this handler for every peer kind, while open.
  // The handler must outlive the kernel client.
  TKivoMsgHandlerFactory Factory();
  // The kernel client's handler offered each message first, on the notification
  // thread: HandleAnswer.
  TKivoMsgHandler AtOnce();

  // Handles one message; always false (the caller frees it). Errors go to the error
  // log with the context "KivoClientMsgHandler_Kernel" and the message. A
  // registration reply clears the buffers, so that pieces cut off by a lost
  // connection cannot spoil the next script.
  bool Handle(TKivoMsg& Msg, IKivoMsgSender& Sender);
  // Takes an answer to a state read, while open: the waiting script needs nothing that
  // is queued before it. False, leaving the message unread, for anything else and for
  // an answer that cannot be read (the queue then handles it, logging the error).
  bool HandleAnswer(TKivoMsg& Msg, IKivoMsgSender& Sender);
  // Acts on a parsed notice by its first element.
  void Dispatch(const pugi::xml_document& ADoc, IKivoMsgSender& Sender);

  void StartScriptXDEV(IKivoMsgSender& Sender, const TXdevEvent& AEvent);
  void StartScriptXDEV2(IKivoMsgSender& Sender, const TXdevEvent& AEvent);
  void StartScriptContactID(IKivoMsgSender& Sender, const TContactIdEvent& AEvent);

  // Forgets pieces collected so far (those of a connection that has been lost).
  void ClearBuffers();

  size_t XdevBufferSize() const { return fXdev.size(); }
  size_t Xdev2BufferSize() const { return fXdev2.size(); }

 private:
  void HandleNotice(TKivoMsg& Msg, IKivoMsgSender& Sender);
  void AppendPiece(TKivoMsg& Msg, std::vector<uint8_t>& ABuffer);
  void Answer(const pugi::xml_node& ARoot, const pugi::xml_node& AFirst,
              const std::string& AName, IKivoMsgSender& Sender);

  IScriptEvents& fEvents;
  std::atomic<bool> fOpen{false};
  std::vector<uint8_t> fXdev;
  std::vector<uint8_t> fXdev2;
};

}  // namespace ostrel
