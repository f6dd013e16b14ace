// Kernel-side events, state answers and request decoding.
#include "tools/kernel_events.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "link/ansi_text.h"

namespace ostrel {

namespace {

// Reads the 32-bit field at byte APos with no bounds check; callers first check the payload size,
// e.g. ScriptDone's 8 bytes give the fields at 0 and 4.
int32_t ReadInteger(const std::string& ABytes, size_t APos) {
  return static_cast<int32_t>(DecodeFixed32(ABytes.data() + APos));
}

}  // namespace

std::string CompressBlock(const std::string& AData, std::optional<int32_t> AAnnounced) {
  // compressBound gives the worst-case size, so compress fits in one call; it then sets len to the
  // real size, used to trim z.
  uLongf len = compressBound(static_cast<uLong>(AData.size()));
  std::string z(len, '\0');
  if (compress(reinterpret_cast<Bytef*>(z.data()), &len,
               reinterpret_cast<const Bytef*>(AData.data()), AData.size()) != Z_OK)
    throw std::runtime_error("compress failed");
  z.resize(len);
  // An announced size lets a test send a header that lies about the uncompressed length; otherwise
  // the real size of AData is used.
  return IntegerBytes(AAnnounced.value_or(static_cast<int32_t>(AData.size()))) + z;
}

std::vector<std::string> SplitPieces(const std::string& ABytes, size_t APieceSize) {
  std::vector<std::string> pieces;
  // A piece size of zero means no cutting: a size one past the input gives a single piece. 2500
  // bytes with 1000 give 1000, 1000 and 500.
  const size_t size = APieceSize == 0 ? ABytes.size() + 1 : APieceSize;
  for (size_t pos = 0; pos < ABytes.size(); pos += size) pieces.push_back(ABytes.substr(pos, size));
  // Empty input still yields one empty piece, so one frame goes out.
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

std::string NoticeXml(const std::string& AFirst, const TNoticeFields& AFields) {
  std::string xml = "<" + AFirst + "/>";
  // Names and values are inserted as given, without escaping.
  for (const auto& [name, value] : AFields) xml += "<" + name + ">" + value + "</" + name + ">";
  return xml;
}

std::string RequestName(uint16_t ACode) {
  const TKernelRequest* request = FindKernelRequest(ACode);
  return request ? std::string(request->fName) : "";
}

std::string AnswerName(uint16_t ACode) {
  const TKernelRequest* request = FindKernelRequest(ACode);
  return request ? std::string(request->fAnswer) : "";
}

std::string ElementText(const std::string& AText, const std::string& AName) {
  const std::string open = "<" + AName + ">";
  const size_t start = AText.find(open);
  if (start == std::string::npos) return "";
  const size_t from = start + open.size();
  const size_t end = AText.find("</" + AName + ">", from);
  return end == std::string::npos ? "" : AText.substr(from, end - from);
}

std::string DescribeRequest(uint16_t ACode, const std::string& APayload) {
  const std::string name = RequestName(ACode);
  // A ScriptDone of exactly 8 bytes is described by its two integers; one of any other size gets
  // the generic line.
  if (ACode == kKivoScriptDone && APayload.size() == 8)
    return "ScriptDone id=" + std::to_string(ReadInteger(APayload, 0)) +
           " status=" + std::to_string(ReadInteger(APayload, 4));
  // Unknown codes give "", which OnFrame prints nothing for.
  if (name.empty()) return "";
  return name + " (" + std::to_string(ACode) + ") " + AnsiToUtf8(APayload);
}

// --- TKernelSim ---

TKernelSim::TKernelSim(TKernelPeer& APeer, size_t APieceSize)
    : fPeer(APeer), fPieceSize(APieceSize) {}

bool TKernelSim::SendPieces(uint16_t ACode, const std::string& ABytes) {
  std::string frames;
  for (const std::string& piece : SplitPieces(ABytes, fPieceSize))
    frames += EncodeFrame(ACode, piece);
  return fPeer.SendRaw(frames);
}

bool TKernelSim::SendNotice(const std::string& AXml, std::optional<int32_t> AAnnounced) {
  // The XML is converted before compression, so the default announced size is that of the
  // converted text, not of the UTF-8 input.
  return fPeer.SendFrame(kKivoXmlNotice, CompressBlock(Utf8ToAnsi(AXml), AAnnounced));
}

// Pieces and notice go out in one write, so nothing else comes between them.
bool TKernelSim::SendXdev(const std::string& AScript, const TNoticeFields& AFields) {
  std::string frames;
  for (const std::string& piece : SplitPieces(CompressBlock(Utf8ToAnsi(AScript)), fPieceSize))
    frames += EncodeFrame(kKivoXdevPiece, piece);
  frames += EncodeFrame(kKivoXmlNotice, CompressBlock(Utf8ToAnsi(NoticeXml("SCRIPT", AFields))));
  return fPeer.SendRaw(frames);
}

bool TKernelSim::SendXdev2(int32_t AScriptId, const std::string& AScript,
                           const TNoticeFields& AFields) {
  std::string frames;
  // The script id is packed ahead of the script text inside the compressed data, so it is split
  // into pieces along with the script.
  const std::string data = IntegerBytes(AScriptId) + Utf8ToAnsi(AScript);
  for (const std::string& piece : SplitPieces(CompressBlock(data), fPieceSize))
    frames += EncodeFrame(kKivoXdev2Piece, piece);
  frames += EncodeFrame(kKivoXmlNotice, CompressBlock(Utf8ToAnsi(NoticeXml("SCRIPT_EX", AFields))));
  return fPeer.SendRaw(frames);
}

bool TKernelSim::SendContactId(const std::string& AScript, const TNoticeFields& AFields) {
  std::string frames;
  for (const std::string& piece : SplitPieces(CompressBlock(Utf8ToAnsi(AScript)), fPieceSize))
    frames += EncodeFrame(kKivoXdevPiece, piece);
  frames +=
      EncodeFrame(kKivoXmlNotice, CompressBlock(Utf8ToAnsi(NoticeXml("CONTACT_ID", AFields))));
  return fPeer.SendRaw(frames);
}

// Items are separated by commas. "1,3@1500,-" gives {1, 0 ms}, {3, 1500 ms} and {none, 0 ms}. An
// empty text or a trailing comma produces an empty item, which number rejects.
std::vector<TStateAnswer> ParseStateAnswers(const std::string& AText) {
  std::vector<TStateAnswer> answers;
  size_t from = 0;
  while (true) {
    const size_t comma = AText.find(',', from);
    // Without a comma, the length npos takes the rest of the text.
    const std::string item = AText.substr(from, comma == std::string::npos ? comma : comma - from);
    TStateAnswer answer;
    const size_t at = item.find('@');
    const std::string value = item.substr(0, at);
    // stoll's exceptions (no digits, out of range) become used = 0, so every bad word gets the
    // same message. A partial parse such as "3x" fails because used is short of the length. The
    // range is checked on the long long before narrowing.
    auto number = [&](const std::string& AWord, int64_t ALow, int64_t AHigh) {
      size_t used = 0;
      long long n = 0;
      try {
        n = std::stoll(AWord, &used, 10);
      } catch (const std::exception&) {
        used = 0;
      }
      if (AWord.empty() || used != AWord.size() || n < ALow || n > AHigh)
        throw std::invalid_argument("'" + item + "' is not an answer (a 32-bit integer or " +
                                    "withhold, optionally @ a delay in ms)");
      return static_cast<int32_t>(n);
    };
    if (value != "-" && value != "withhold") answer.fValue = number(value, INT32_MIN, INT32_MAX);
    // The delay must lie between 0 and 3600000 ms.
    if (at != std::string::npos) answer.fDelayMs = number(item.substr(at + 1), 0, 3600000);
    answers.push_back(answer);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return answers;
}

TKernelSim::~TKernelSim() {
  {
    std::lock_guard lock(fSync);
    // fStopping is set under the lock, so SendDue cannot miss it between its check and its wait;
    // entries still in fLater are never sent.
    fStopping = true;
  }
  fChanged.notify_all();
  if (fLaterThread.joinable()) fLaterThread.join();
}

void TKernelSim::SetState(uint16_t ACode, const std::string& ACustNum,
                          std::optional<int32_t> AValue) {
  SetStates(ACode, ACustNum, {TStateAnswer{AValue, 0}});
}

void TKernelSim::SetStates(uint16_t ACode, const std::string& ACustNum,
                           std::vector<TStateAnswer> AAnswers) {
  std::lock_guard lock(fSync);
  // Replacing the list also resets fNext, so the answers start again from the first.
  fStates[{ACode, ACustNum}] = TAnswers{std::move(AAnswers), 0};
}

std::optional<TStateAnswer> TKernelSim::NextAnswer(uint16_t ACode, const std::string& ACustNum) {
  std::lock_guard lock(fSync);
  auto it = fStates.find({ACode, ACustNum});
  if (it == fStates.end() || it->second.fList.empty()) return std::nullopt;
  TAnswers& a = it->second;
  // The index stops at the last answer: the list {1, 3} gives 1, then 3 for every later query.
  // fNext itself keeps counting.
  const TStateAnswer answer = a.fList[std::min(a.fNext, a.fList.size() - 1)];
  ++a.fNext;
  return answer;
}

void TKernelSim::SendLater(std::string AXml, int32_t ADelayMs) {
  {
    std::lock_guard lock(fSync);
    fLater.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ADelayMs),
                   std::move(AXml));
    // The sending thread starts with the first delayed answer and runs until the destructor joins
    // it.
    if (!fLaterThread.joinable()) fLaterThread = std::thread([this] { SendDue(); });
  }
  // The notify wakes SendDue, so an entry due earlier than the one it waits for is seen.
  fChanged.notify_all();
}

// One thread for all delayed answers, so that a long run of them leaves no threads.
void TKernelSim::SendDue() {
  std::unique_lock lock(fSync);
  while (!fStopping) {
    if (fLater.empty()) {
      fChanged.wait(lock);
      continue;
    }
    const auto due = fLater.begin()->first;
    // The wait ends at the due time or on a new entry; either way the loop rereads the earliest
    // entry, since fLater is ordered by due time and keeps insertion order among equal times.
    if (std::chrono::steady_clock::now() < due) {
      fChanged.wait_until(lock, due);
      continue;
    }
    std::string xml = std::move(fLater.begin()->second);
    fLater.erase(fLater.begin());
    // The lock is released around the send so that OnFrame and the setters are not held up by the
    // socket write.
    lock.unlock();
    SendNotice(xml);
    lock.lock();
  }
}

std::vector<std::string> TKernelSim::OnFrame(const TPeerFrame& AFrame) {
  std::vector<std::string> lines;
  // A registration query is answered only after AnswerRegistration set a kind of 0 or more; it is
  // then neither described nor looked up. Only replies actually sent are counted.
  if (AFrame.fCode == kKivoRegisterQuery && fRegisterKind >= 0) {
    const bool sent =
        fPeer.SendFrame(kKivoRegisterReply, WordBytes(static_cast<uint16_t>(fRegisterKind)));
    {
      std::lock_guard lock(fSync);
      fRegistered += sent ? 1 : 0;
      if (sent) fRegisteredConnection = AFrame.fConnection;
    }
    fChanged.notify_all();
    return lines;
  }
  const std::string described = DescribeRequest(AFrame.fCode, AFrame.fPayload);
  if (!described.empty()) lines.push_back("request " + described);
  // Only an 8-byte ScriptDone is recorded; other sizes fall through to the answer lookup.
  if (AFrame.fCode == kKivoScriptDone && AFrame.fPayload.size() == 8) {
    {
      std::lock_guard lock(fSync);
      fDone.emplace_back(ReadInteger(AFrame.fPayload, 0), ReadInteger(AFrame.fPayload, 4));
    }
    fChanged.notify_all();
    return lines;
  }
  const std::string answer = AnswerName(AFrame.fCode);
  // Codes without an answer element end after their description.
  if (answer.empty()) return lines;
  const std::string text = AnsiToUtf8(AFrame.fPayload);
  const std::string custNum = ElementText(text, "CustNum");
  const std::string request = ElementText(text, "ThreadPointer");
  // A missing CustNum or ThreadPointer element gives "", and the table is looked up with an empty
  // CustNum. The answer echoes ThreadPointer back.
  const std::optional<TStateAnswer> answerNow = NextAnswer(AFrame.fCode, custNum);
  // No table entry and a withheld value are handled the same way: a "withheld" line and nothing
  // sent.
  if (!answerNow || !answerNow->fValue) {
    lines.push_back("answer " + answer + " " + custNum + " withheld (REQ#" + request + ")");
    return lines;
  }
  const int32_t value = *answerNow->fValue;
  const std::string xml = "<" + answer + ">" + std::to_string(value) + "</" + answer +
                          "><ThreadPointer>" + request + "</ThreadPointer>";
  const std::string line = "answer " + answer + " " + custNum + "=" + std::to_string(value) + " (REQ#" + request + ")";
  // A delayed answer is queued and logged now; whether it is sent later is not reported.
  if (answerNow->fDelayMs > 0) {
    SendLater(xml, answerNow->fDelayMs);
    lines.push_back(line + " after " + std::to_string(answerNow->fDelayMs) + " ms");
    return lines;
  }
  // An immediate answer's line ends in " not sent" when SendNotice returns false.
  const bool sent = SendNotice(xml);
  lines.push_back(line + (sent ? "" : " not sent"));
  return lines;
}

std::vector<std::pair<int32_t, int32_t>> TKernelSim::Done() const {
  std::lock_guard lock(fSync);
  return fDone;
}

bool TKernelSim::WaitRegistered(size_t ACount, std::chrono::milliseconds ATimeout) const {
  std::unique_lock lock(fSync);
  // fRegistered counts since construction, so ACount includes earlier registrations; after one
  // reconnect, wait for 2.
  return fChanged.wait_for(lock, ATimeout, [&] { return fRegistered >= ACount; });
}

int32_t TKernelSim::RegisteredConnection() const {
  std::lock_guard lock(fSync);
  return fRegisteredConnection;
}

bool TKernelSim::WaitDone(size_t ACount, std::chrono::milliseconds ATimeout) const {
  std::unique_lock lock(fSync);
  return fChanged.wait_for(lock, ATimeout, [&] { return fDone.size() >= ACount; });
}

}  // namespace ostrel
