// The kernel message handler fed a sequence of received frames: XML notices (code 36),
// script pieces (1536, 1577) and other codes. The handler is the server's own; only
// the start of script runs is replaced, so no Python is started. Answers go to the
// real request registry, where request 42 has a waiter.
// Input: records of [kind byte][length word][bytes]; the kind decides whether the
// bytes are sent as they are or first packed as a compressed block (announced size,
// zlib stream), so that the fuzzer reaches the XML and the script texts.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/waiters.h"
#include "fuzz/fuzz_support.h"
#include "link/kernel_msg_handler.h"
#include "link/kernel_protocol.h"
#include "script/py_registry.h"
#include "script/py_thread.h"

namespace ostrel {
namespace {

using TBytes = std::vector<uint8_t>;

class TNullSender : public IKivoMsgSender {
 public:
  IKivoAssbuffer& Assbuffer() override { std::abort(); }
  bool Send(TKivoMsg&) override { return false; }
  uintptr_t GetHandle() const override { return 1; }
  std::string GetName() const override { return "!kernel!"; }
  uint16_t GetAppId() const override { return 11; }
  std::string GetRemoteAddr() const override { return "127.0.0.1"; }
  std::string Info() const override { return ""; }
  std::string ToString() const override { return "kernel"; }
  void Disconnect() override {}
};

// Checks what a run would be started with instead of starting it; answers go to the
// runs' real request registry.
class TFuzzEvents : public IScriptEvents {
 public:
  void StartXdev(IKivoMsgSender&, const std::string& AScript, const TXdevEvent&,
                 int32_t) override {
    Touch(AScript);
  }
  void StartContactId(IKivoMsgSender&, const std::string& AScript,
                      const TContactIdEvent& AEvent) override {
    Touch(AScript);
    Touch(AEvent.Msg.Account + AEvent.Msg.Zone + AEvent.CustNumEx);
  }
  void Response(IKivoMsgSender& Sender, int32_t RequestId, int32_t Result,
                const std::string& Descr) override {
    APyThread::Response(Sender, RequestId, Result, Descr);
  }
  void NoResponse(IKivoMsgSender&, int32_t RequestId) override {
    KernelRequestMap().Remove(RequestId);
  }

 private:
  static void Touch(const std::string& AText) {
    volatile size_t sum = 0;
    for (char c : AText) sum = sum + static_cast<unsigned char>(c);
  }
};

// Announced size (the true one, or one more when ALie), then the zlib stream.
TBytes Block(std::string_view AData, bool ALie) {
  TBytes block(4);
  EncodeFixed32(block.data(), static_cast<uint32_t>(AData.size() + (ALie ? 1 : 0)));
  uLongf len = compressBound(AData.size());
  TBytes z(len);
  compress(z.data(), &len, reinterpret_cast<const Bytef*>(AData.data()), AData.size());
  block.insert(block.end(), z.begin(), z.begin() + static_cast<long>(len));
  return block;
}

void Deliver(TKernelMsgHandler& AHandler, IKivoMsgSender& ASender, uint16_t ACode,
             const TBytes& APayload) {
  TBytes frame(kKivoHeaderSize);
  EncodeFixed16(frame.data(), ACode);
  EncodeFixed32(frame.data() + 2, static_cast<uint32_t>(APayload.size()));
  frame.insert(frame.end(), APayload.begin(), APayload.end());
  TKivoMsg msg;
  if (!msg.Load(frame.data(), static_cast<uint32_t>(frame.size()), false)) std::abort();
  // As the kernel client delivers: offered at once first, then through the queue.
  if (AHandler.HandleAnswer(msg, ASender)) return;
  if (AHandler.Handle(msg, ASender)) std::abort();
}

// Sends APayload as one piece, or split in two at its middle.
void DeliverPieces(TKernelMsgHandler& AHandler, IKivoMsgSender& ASender, uint16_t ACode,
                   const TBytes& APayload, bool ASplit) {
  if (!ASplit) return Deliver(AHandler, ASender, ACode, APayload);
  const auto middle = APayload.begin() + static_cast<long>(APayload.size() / 2);
  Deliver(AHandler, ASender, ACode, TBytes(APayload.begin(), middle));
  Deliver(AHandler, ASender, ACode, TBytes(middle, APayload.end()));
}

}  // namespace
}  // namespace ostrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace ostrel;
  FuzzSetupLogging();
  static TSimpleJdun<int32_t>* waiter = [] {
    PyThreadRegistriesCreate();
    auto* w = new TSimpleJdun<int32_t>();
    KernelRequestMap().Put(42, w);
    return w;
  }();
  (void)waiter;

  TFuzzEvents events;
  TKernelMsgHandler handler(events);
  handler.Open();
  TNullSender sender;
  TFuzzInput input(AData, ASize);
  while (!input.Empty()) {
    const uint8_t kind = input.Byte();
    const uint16_t len = input.Word();
    const std::string_view bytes = input.Bytes(len);
    const TBytes raw(bytes.begin(), bytes.end());
    const bool split = kind & 0x10;
    const bool lie = kind & 0x20;
    switch (kind & 7) {
      case 0: Deliver(handler, sender, kKivoXmlNotice, raw); break;
      case 1: Deliver(handler, sender, kKivoXmlNotice, Block(bytes, lie)); break;
      case 2: DeliverPieces(handler, sender, kKivoXdevPiece, raw, split); break;
      case 3: DeliverPieces(handler, sender, kKivoXdevPiece, Block(bytes, lie), split); break;
      case 4: DeliverPieces(handler, sender, kKivoXdev2Piece, raw, split); break;
      case 5: DeliverPieces(handler, sender, kKivoXdev2Piece, Block(bytes, lie), split); break;
      case 6: Deliver(handler, sender, static_cast<uint16_t>(len), raw); break;
      default: handler.ClearBuffers(); break;
    }
  }
  return 0;
}
