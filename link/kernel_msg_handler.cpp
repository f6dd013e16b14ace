// Kernel message handler: script buffers, notice parsing and dispatch.
#include "link/kernel_msg_handler.h"

#include <cctype>

#include <pugixml.hpp>

#include "foundation/coding.h"
#include "foundation/data.h"
#include "foundation/format.h"
#include "foundation/convert.h"
#include "link/ansi_text.h"
#include "logging/log.h"

namespace ostrel {

namespace {

constexpr const char* kContext = "KivoClientMsgHandler_Kernel";

int32_t ReadInteger(const void* AData) { return static_cast<int32_t>(DecodeFixed32(AData)); }

void LogAt(TLogLevel ALevel, const std::string& AFormat, const TFormatData& AData = {}) {
  if (TLog::IsLevel(ALevel)) TLog::Info(AData.empty() ? AFormat : Format(AFormat, AData), ALevel);
}

std::string UpperCase(std::string AText) {
  for (char& c : AText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return AText;
}

std::string_view Trim(std::string_view AText) {
  while (!AText.empty() && static_cast<unsigned char>(AText.front()) <= ' ') AText.remove_prefix(1);
  while (!AText.empty() && static_cast<unsigned char>(AText.back()) <= ' ') AText.remove_suffix(1);
  return AText;
}

// The integer of an element's text; raises EConvertError when it is not one.
int32_t StrictInteger(const char* AText) {
  const std::string_view text(AText);
  const int32_t value = StrToIntDefault(text, 0);
  if (value != StrToIntDefault(text, 1))
    throw EConvertError(Format("'%s' не является целым числом", {text}));
  return value;
}

// An answer whose value is not an integer, for a request it names: logged as any
// conversion error, and then the read it answers ends at once.
class EAnswerValueError : public EConvertError {
 public:
  EAnswerValueError(const std::string& AText, int32_t ARequestId)
      : EConvertError(AText), fRequestId(ARequestId) {}
  std::string ClassName() const override { return "EConvertError"; }
  int32_t RequestId() const { return fRequestId; }

 private:
  int32_t fRequestId;
};

// A field of the notice: 0 when absent or empty, else its integer.
int32_t IntegerField(const pugi::xml_node& ARoot, const char* AName) {
  const char* text = ARoot.child(AName).text().get();
  return *text == '\0' ? 0 : StrictInteger(text);
}

std::string TextField(const pugi::xml_node& ARoot, const char* AName) {
  return ARoot.child(AName).text().get();
}

pugi::xml_node FirstElement(const pugi::xml_node& AParent) {
  for (pugi::xml_node node : AParent.children())
    if (node.type() == pugi::node_element) return node;
  return {};
}

// The text of a notice no larger than any answer, read without moving the message's
// cursor; empty for a larger one or one that does not inflate.
std::string PeekSmallNotice(const TKivoMsg& Msg) {
  constexpr int32_t kMaxAnswerSize = 4096;
  if (Msg.Available() < 4) return {};
  const int32_t size = ReadInteger(Msg.Cursor());
  if (size <= 0 || size > kMaxAnswerSize) return {};
  std::string data;
  const TInflateResult result =
      InflateZlib(std::span<const uint8_t>(Msg.Cursor() + 4, Msg.Available() - 4), size, data, true);
  if (result.fEnd != TInflateEnd::ieExact) return {};
  return AnsiToUtf8(data);
}

TXdevEvent ReadXdevEvent(const pugi::xml_node& ARoot) {
  TXdevEvent e;
  e.Prev_Cust_State = IntegerField(ARoot, "Prev_Cust_State");
  e.Prev_Cust_StateEx = IntegerField(ARoot, "Prev_Cust_StateEx");
  e.Curr_Cust_State = IntegerField(ARoot, "Curr_Cust_State");
  e.Curr_Cust_StateEx = IntegerField(ARoot, "Curr_Cust_StateEx");
  e.Prev_Hw_State = IntegerField(ARoot, "Prev_Hw_State");
  e.Prev_Hw_StateEx = IntegerField(ARoot, "Prev_Hw_StateEx");
  e.Prev_Hw_StateHw = IntegerField(ARoot, "Prev_Hw_StateHw");
  e.Curr_Hw_State = IntegerField(ARoot, "Curr_Hw_State");
  e.Curr_Hw_StateEx = IntegerField(ARoot, "Curr_Hw_StateEx");
  e.Curr_Hw_StateHw = IntegerField(ARoot, "Curr_Hw_StateHw");
  e.CustNum = IntegerField(ARoot, "CustNum");
  e.ZoneNum = IntegerField(ARoot, "ZoneNum");
  return e;
}

TContactIdEvent ReadContactIdEvent(const pugi::xml_node& ARoot) {
  TContactIdEvent e;
  e.Msg = CutContactIdMsg(TextField(ARoot, "Msg"));
  e.OBJ_ID = IntegerField(ARoot, "OBJ_ID");
  e.CustId = IntegerField(ARoot, "CustId");
  e.USER_ID = IntegerField(ARoot, "USER_ID");
  e.MSG_ID = IntegerField(ARoot, "MSG_ID");
  e.Cust_Status = IntegerField(ARoot, "Cust_Status");
  e.Cust_StatusEx = IntegerField(ARoot, "Cust_StatusEx");
  e.CustNumEx = TextField(ARoot, "CustNumEx");
  e.CANDISARM = IntegerField(ARoot, "CANDISARM");
  e.Chn = IntegerField(ARoot, "Chn");
  return e;
}

// Empties a buffer (and gives its memory back) when the scope ends, also on failure.
class TBufferReset {
 public:
  explicit TBufferReset(std::vector<uint8_t>& ABuffer) : fBuffer(ABuffer) {}
  ~TBufferReset() { std::vector<uint8_t>().swap(fBuffer); }
  TBufferReset(const TBufferReset&) = delete;
  TBufferReset& operator=(const TBufferReset&) = delete;

 private:
  std::vector<uint8_t>& fBuffer;
};

}  // namespace

// --- free functions ---

TContactIdMsg CutContactIdMsg(std::string_view AMsg) {
  // Positions count characters, so a multi-byte character stays whole.
  std::vector<std::string_view> chars;
  const std::string_view msg = Trim(AMsg);
  for (size_t i = 0; i < msg.size();) {
    size_t n = 1;
    while (i + n < msg.size() && (static_cast<unsigned char>(msg[i + n]) & 0xC0) == 0x80) ++n;
    chars.push_back(msg.substr(i, n));
    i += n;
  }
  auto cut = [&chars](std::initializer_list<size_t> APositions) {
    std::string field;
    for (size_t p : APositions)
      if (p < chars.size()) field += chars[p];
    return field;
  };
  TContactIdMsg m;
  m.Account = cut({0, 1, 3, 4});
  m.TypeOfMsg = cut({6, 7});
  m.EvType = cut({9});
  m.EvCode = cut({10, 12, 13});
  m.Group = cut({15, 16});
  m.Zone = cut({18, 19, 21});
  return m;
}

void ParseKernelXml(const std::string& AText, pugi::xml_document& ADoc) {
  std::string wrapped;
  if (AText.starts_with("<?xml")) {
    const size_t declEnd = AText.find("?>");
    const size_t start = AText.find('<', declEnd == std::string::npos ? 1 : declEnd + 2);
    wrapped = start == std::string::npos
                  ? AText
                  : AText.substr(0, start) + "<root>" + AText.substr(start) + "</root>";
  } else {
    wrapped = "<root>" + AText + "</root>";
  }
  const pugi::xml_parse_result result =
      ADoc.load_buffer(wrapped.data(), wrapped.size(),
                       pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
  if (!result)
    throw EXmlParseError(Format("XML: %s, смещение %d", {result.description(),
                                                         static_cast<int64_t>(result.offset)}));
}

std::string InflateScriptBuffer(const std::vector<uint8_t>& ABuffer) {
  std::string out;
  if (ABuffer.empty()) return out;
  if (ABuffer.size() < 4) throw EReadError("Ошибка чтения потока");
  const int32_t size = ReadInteger(ABuffer.data());
  // A stream longer than its announced size is as corrupt as a shorter one.
  CheckInflated(InflateZlib(std::span<const uint8_t>(ABuffer).subspan(4), size, out, true), size);
  return out;
}

// --- TKernelMsgHandler ---

TKivoMsgHandlerFactory TKernelMsgHandler::Factory() {
  // Called on the notification thread at each registration.
  return [this](IKivoMsgSender&, uint16_t) -> TKivoMsgHandler {
    if (!fOpen) return {};
    return [this](TKivoMsg& Msg, IKivoMsgSender& Sender) { return Handle(Msg, Sender); };
  };
}

TKivoMsgHandler TKernelMsgHandler::AtOnce() {
  return [this](TKivoMsg& Msg, IKivoMsgSender& Sender) { return HandleAnswer(Msg, Sender); };
}

bool TKernelMsgHandler::HandleAnswer(TKivoMsg& Msg, IKivoMsgSender& Sender) {
  if (!fOpen || Msg.Code() != kKivoXmlNotice) return false;
  try {
    const std::string text = PeekSmallNotice(Msg);
    // Every answer names its request; an event does not, and is not parsed twice.
    if (text.find("ThreadPointer") == std::string::npos) return false;
    pugi::xml_document doc;
    ParseKernelXml(text, doc);
    const pugi::xml_node root = doc.document_element();
    const pugi::xml_node first = FirstElement(root);
    const std::string name = first ? UpperCase(first.name()) : std::string();
    if (!IsStateAnswer(name)) return false;
    Answer(root, first, name, Sender);
    // Read as the queue would have read it, so that its release leaves the same
    // "parse" line as every other message read.
    Msg.GetText(true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TKernelMsgHandler::Handle(TKivoMsg& Msg, IKivoMsgSender& Sender) {
  try {
    switch (Msg.Code()) {
      case kKivoXmlNotice:
        HandleNotice(Msg, Sender);
        break;
      case kKivoXdevPiece:
        AppendPiece(Msg, fXdev);
        break;
      case kKivoXdev2Piece:
        AppendPiece(Msg, fXdev2);
        break;
      case kKivoRegisterReply:
        // A new registration: pieces cut off by the lost connection would spoil the
        // next script. The reply comes through the handler queue, after every message
        // of the old connection, so this runs in order with them.
        ClearBuffers();
        break;
      default:
        break;
    }
  } catch (const EAnswerValueError& E) {
    TLog::Err(E, kContext, Msg.ToString());
    // The kernel has answered: waiting on would only run into the time-out.
    fEvents.NoResponse(Sender, E.RequestId());
  } catch (const std::exception& E) {
    TLog::Err(E, kContext, Msg.ToString());
  }
  return false;
}

void TKernelMsgHandler::AppendPiece(TKivoMsg& Msg, std::vector<uint8_t>& ABuffer) {
  // Pieces that never meet their event must not grow the buffer without end.
  if (ABuffer.size() + Msg.Available() > kMaxScriptBuffer) {
    TLog::Warn("%s: буфер сценария переполнен (%d байт), часть отброшена",
               {Msg.ToString(), static_cast<int64_t>(ABuffer.size())});
    return;
  }
  Msg.GetToStream(ABuffer, static_cast<int32_t>(Msg.Available()));
}

void TKernelMsgHandler::ClearBuffers() {
  std::vector<uint8_t>().swap(fXdev);
  std::vector<uint8_t>().swap(fXdev2);
}

void TKernelMsgHandler::HandleNotice(TKivoMsg& Msg, IKivoMsgSender& Sender) {
  // Checked here too: the codec reads a negative size as no text and does not name a
  // refused one, while a bad notice must be logged with its size.
  if (Msg.Available() >= 4) CheckUnpackedSize(ReadInteger(Msg.Cursor()));
  const std::string text = Msg.GetText(true);
  pugi::xml_document doc;
  ParseKernelXml(text, doc);
  Dispatch(doc, Sender);
}

void TKernelMsgHandler::Dispatch(const pugi::xml_document& ADoc, IKivoMsgSender& Sender) {
  const pugi::xml_node root = ADoc.document_element();
  const pugi::xml_node first = FirstElement(root);
  if (!first) return;
  const std::string name = UpperCase(first.name());
  if (IsStateAnswer(name)) {
    Answer(root, first, name, Sender);
  } else if (name == "CONTACT_ID") {
    StartScriptContactID(Sender, ReadContactIdEvent(root));
  } else if (name == "SCRIPT") {
    StartScriptXDEV(Sender, ReadXdevEvent(root));
  } else if (name == "SCRIPT_EX") {
    StartScriptXDEV2(Sender, ReadXdevEvent(root));
  }
}

void TKernelMsgHandler::Answer(const pugi::xml_node& ARoot, const pugi::xml_node& AFirst,
                               const std::string& AName, IKivoMsgSender& Sender) {
  const int32_t requestId = StrictInteger(ARoot.child("ThreadPointer").text().get());
  int32_t result = 0;
  try {
    result = StrictInteger(AFirst.text().get());
  } catch (const EConvertError& E) {
    throw EAnswerValueError(E.what(), requestId);
  }
  fEvents.Response(Sender, requestId, result, AName);
}

// g++ 16 at -O2 and above reports -Wmaybe-uninitialized on the string alternative of the
// format arguments' variant in the decompress lines below, whose arguments are numbers
// and never hold a string: a false positive through the inlined variant destructor.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void TKernelMsgHandler::StartScriptXDEV(IKivoMsgSender& Sender, const TXdevEvent& AEvent) {
  LogAt(llTrace, "StartScriptXDEV: decompress...");
  std::string script;
  {
    TBufferReset reset(fXdev);
    script = InflateScriptBuffer(fXdev);
    LogAt(llDebug, "StartScriptXDEV: decompress (%d->%d)", {fXdev.size(), script.size()});
  }
  LogAt(llTrace, "StartScriptXDEV...");
  fEvents.StartXdev(Sender, AnsiToUtf8(script), AEvent, -1);
}

void TKernelMsgHandler::StartScriptXDEV2(IKivoMsgSender& Sender, const TXdevEvent& AEvent) {
  LogAt(llTrace, "StartScriptXDEV2: decompress...");
  std::string data;
  int32_t scriptId = -1;
  {
    TBufferReset reset(fXdev2);
    data = InflateScriptBuffer(fXdev2);
    LogAt(llDebug, "StartScriptXDEV2: decompress=%d->%d", {fXdev2.size(), data.size()});
    if (data.size() < 4) throw EReadError("Ошибка чтения потока");
    scriptId = ReadInteger(data.data());
    LogAt(llDebug, "StartScriptXDEV2: id=%d", {scriptId});
  }
  const size_t len = data.size() - 4;
  LogAt(llDebug, "StartScriptXDEV2: len=%d", {len});
  if (len == 0) return;
  LogAt(llTrace, "StartScriptXDEV2...");
  fEvents.StartXdev(Sender, AnsiToUtf8(std::string_view(data).substr(4)), AEvent, scriptId);
}

void TKernelMsgHandler::StartScriptContactID(IKivoMsgSender& Sender,
                                             const TContactIdEvent& AEvent) {
  LogAt(llTrace, "StartScriptContactID: decompress...");
  std::string script;
  {
    TBufferReset reset(fXdev);
    script = InflateScriptBuffer(fXdev);
    LogAt(llDebug, "StartScriptContactID: decompress=%d->%d", {fXdev.size(), script.size()});
  }
  LogAt(llTrace, "StartScriptContactID...");
  fEvents.StartContactId(Sender, AnsiToUtf8(script), AEvent);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace ostrel
