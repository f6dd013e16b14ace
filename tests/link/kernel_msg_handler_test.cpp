// Kernel message handler: answers, event notices with their script buffers, the
// Contact ID cutting, and bad input from the kernel that must start nothing.
#include "link/kernel_msg_handler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "foundation/coding.h"
#include "foundation/format.h"
#include "link/ansi_text.h"
#include "link/kernel_protocol.h"
#include "tests/support/fake_sender.h"
#include "tests/support/log_capture.h"

namespace ostrel {
namespace {

using Bytes = std::vector<uint8_t>;

// Le32 returns the four bytes that EncodeFixed32 writes for v. The cast keeps a negative value's
// bit pattern, so Le32(-5) writes the pattern of 0xFFFFFFFB, which is how the bad-input cases
// announce a negative size.
Bytes Le32(int32_t v) {
  Bytes b(4);
  EncodeFixed32(b.data(), static_cast<uint32_t>(v));
  return b;
}

// compressBound gives the largest size zlib's compress can produce for this input. The buffer is
// sized to that bound, compress sets len to the size it actually wrote, and resize trims the
// buffer to it.
Bytes ZStream(const std::string& AData) {
  uLongf len = compressBound(AData.size());
  Bytes z(len);
  compress(z.data(), &len, reinterpret_cast<const Bytef*>(AData.data()), AData.size());
  z.resize(len);
  return z;
}

// A compressed block: the announced size, then the zlib stream of AData.
Bytes Block(const std::string& AData, std::optional<int32_t> AAnnounced = {}) {
  // With AAnnounced given, the size prefix can differ from the real text. The bad-input cases use
  // this to announce 100 bytes over six bytes of text, a size over 64 MiB, or -5.
  Bytes block = Le32(AAnnounced.value_or(static_cast<int32_t>(AData.size())));
  const Bytes z = ZStream(AData);
  block.insert(block.end(), z.begin(), z.end());
  return block;
}

// Received builds the header first: the code goes at offset 0 and the payload length at offset 2.
// The payload follows, and the frame is loaded into a TKivoMsg. A frame that Load refuses fails
// the test at once.
TKivoMsg Received(uint16_t ACode, const Bytes& APayload) {
  Bytes frame(kKivoHeaderSize);
  EncodeFixed16(frame.data(), ACode);
  EncodeFixed32(frame.data() + 2, static_cast<uint32_t>(APayload.size()));
  frame.insert(frame.end(), APayload.begin(), APayload.end());
  TKivoMsg msg;
  EXPECT_TRUE(msg.Load(frame.data(), static_cast<uint32_t>(frame.size()), false));
  return msg;
}

// A block whose zlib stream is spoilt.
Bytes Corrupt() {
  // The text is 204 bytes. Every byte from offset 6 onward is XORed with 0x5A. Bytes 0 to 3 hold
  // the announced size and bytes 4 and 5 are zlib's two-byte stream header, so both stay intact
  // and the damage is in the compressed data itself.
  Bytes b = Block(std::string(200, 'a') + "tail");
  for (size_t i = 6; i < b.size(); ++i) b[i] ^= 0x5A;
  return b;
}

// A kernel XML notice is a single compressed block of the text, sent under kKivoXmlNotice.
TKivoMsg Notice(const std::string& AXml) { return Received(kKivoXmlNotice, Block(AXml)); }

// TAnswer holds the arguments of one Response call, as recorded.
struct TAnswer {
  int32_t fRequestId, fResult;
  std::string fDescr;
};
// TXdevStart holds the arguments of one StartXdev call.
struct TXdevStart {
  std::string fScript;
  TXdevEvent fEvent;
  int32_t fScriptId;
};
// TContactIdStart holds the arguments of one StartContactId call.
struct TContactIdStart {
  std::string fScript;
  TContactIdEvent fEvent;
};

// The real handler, recording what it hands to the script engine.
class TRecordingHandler : public IScriptEvents {
 public:
  // Each vector gets one entry per call of its override, in call order. Tests compare sizes before
  // and after a message to see what that message caused.
  std::vector<TAnswer> fAnswers;
  // fUnanswered receives the request ids passed to NoResponse.
  std::vector<int32_t> fUnanswered;  // reads whose answer could not be read
  std::vector<TXdevStart> fXdev;
  std::vector<TContactIdStart> fContactId;
  // Starts adds both kinds of script start, so one check of "nothing started" covers XDEV and
  // Contact ID alike.
  size_t Starts() const { return fXdev.size() + fContactId.size(); }

  bool Handle(TKivoMsg& Msg, IKivoMsgSender& Sender) { return fHandler.Handle(Msg, Sender); }
  TKernelMsgHandler& Handler() { return fHandler; }
  size_t XdevBufferSize() const { return fHandler.XdevBufferSize(); }
  size_t Xdev2BufferSize() const { return fHandler.Xdev2BufferSize(); }

  void Response(IKivoMsgSender&, int32_t RequestId, int32_t Result,
                const std::string& Descr) override {
    fAnswers.push_back({RequestId, Result, Descr});
  }
  void NoResponse(IKivoMsgSender&, int32_t RequestId) override {
    fUnanswered.push_back(RequestId);
  }
  void StartXdev(IKivoMsgSender&, const std::string& AScript, const TXdevEvent& AEvent,
                 int32_t AScriptId) override {
    fXdev.push_back({AScript, AEvent, AScriptId});
  }
  void StartContactId(IKivoMsgSender&, const std::string& AScript,
                      const TContactIdEvent& AEvent) override {
    fContactId.push_back({AScript, AEvent});
  }

 private:
  // fHandler is declared after the recording vectors, so they are built before it and destroyed
  // after it. It gets *this as its IScriptEvents, so every callback it makes lands in those
  // vectors.
  TKernelMsgHandler fHandler{*this};
};

class KernelMsgHandlerTest : public ::testing::Test {
 protected:
  // Every message these tests put through the queue path must make Handle return false.
  void Handle(TKivoMsg AMsg) { EXPECT_FALSE(fHandler.Handle(AMsg, fSender)); }
  void Piece(uint16_t ACode, const Bytes& ABytes) { Handle(Received(ACode, ABytes)); }
  // Errors counts the log lines that carry the handler's error context. Loops take differences of
  // this count, because earlier steps may already have logged.
  size_t Errors() const { return fLog.Count("on KivoClientMsgHandler_Kernel.kivomsg$"); }

  // fLog is declared first, so it is built before the sender and handler and is destroyed after
  // them. It therefore catches the lines they log on construction and destruction.
  TLogCapture fLog;
  TFakeSender fSender;
  TRecordingHandler fHandler;
};

// --- answers to state queries ---

struct TAnswerCase {
  const char* fXml;
  TAnswer fExpected;
};

class KernelAnswerTest : public KernelMsgHandlerTest,
                         public ::testing::WithParamInterface<TAnswerCase> {};

// The name reported is the first element's name in upper case: custStateExt becomes CUSTSTATEEXT.
// The value "$10" is read as hex, giving 16.
TEST_P(KernelAnswerTest, DeliversValueAndRequestIdWithUpperCaseName) {
  Handle(Notice(GetParam().fXml));
  ASSERT_EQ(fHandler.fAnswers.size(), 1u);
  EXPECT_EQ(fHandler.fAnswers[0].fRequestId, GetParam().fExpected.fRequestId);
  EXPECT_EQ(fHandler.fAnswers[0].fResult, GetParam().fExpected.fResult);
  EXPECT_EQ(fHandler.fAnswers[0].fDescr, GetParam().fExpected.fDescr);
  EXPECT_EQ(Errors(), 0u);
}

// The same answers taken at once, on the notification thread, by an open handler; each
// leaves its "parse" line when it is released, as a message read by the queue does.
TEST_P(KernelAnswerTest, IsTakenAtOnceWithTheSameValues) {
  // Only an open handler takes answers at once. ClosedHandlerTakesNoAnswerAtOnce shows
  // HandleAnswer returning false both before Open and after Close.
  fHandler.Handler().Open();
  TKivoMsg msg = Notice(GetParam().fXml);
  EXPECT_TRUE(fHandler.Handler().HandleAnswer(msg, fSender));
  ASSERT_EQ(fHandler.fAnswers.size(), 1u);
  EXPECT_EQ(fHandler.fAnswers[0].fRequestId, GetParam().fExpected.fRequestId);
  EXPECT_EQ(fHandler.fAnswers[0].fResult, GetParam().fExpected.fResult);
  EXPECT_EQ(fHandler.fAnswers[0].fDescr, GetParam().fExpected.fDescr);
  EXPECT_EQ(Errors(), 0u);
  // The expected line is built from the message id while the message is still live. The count is
  // taken only after Free, because releasing the message is what writes the line.
  const std::string parse = Format("kivomsg$%x parse", {msg.Id()});
  msg.Free();
  EXPECT_EQ(fLog.Count(parse), 1u);
}

// The kernel answered, but the value cannot be read: after the usual error line the
// read ends at once. An answer whose request cannot be read has no read to end.
TEST_F(KernelMsgHandlerTest, UnreadableAnswerValueEndsItsReadAtOnce) {
  // Each case pairs a notice with the request ids NoResponse must receive. An empty list means no
  // read is ended.
  const struct {
    const char* fXml;
    std::vector<int32_t> fEnded;
  } cases[] = {
      {"<CUSTSTATE>abc</CUSTSTATE><ThreadPointer>4</ThreadPointer>", {4}},
      {"<HWSTATE>4294967297</HWSTATE><ThreadPointer>5</ThreadPointer>", {5}},
      {"<HWSTATEHW></HWSTATEHW><ThreadPointer>6</ThreadPointer>", {6}},
      {"<CUSTSTATE>5</CUSTSTATE><ThreadPointer>4x</ThreadPointer>", {}},
      {"<CUSTSTATE>x</CUSTSTATE>", {}},
  };
  for (const auto& c : cases) {
    // The lists are cleared and the log counts are taken per case, so each case is judged alone.
    fHandler.fUnanswered.clear();
    const size_t errors = Errors();
    const size_t conversions = fLog.Count("EConvertError on KivoClientMsgHandler_Kernel.kivomsg$");
    Handle(Notice(c.fXml));
    EXPECT_EQ(fHandler.fUnanswered, c.fEnded) << c.fXml;
    EXPECT_EQ(Errors() - errors, 1u) << c.fXml;
    // The conversion error line is checked only where a request id was read, because only those
    // cases reach the value conversion with a read to end.
    if (!c.fEnded.empty()) {
      EXPECT_EQ(fLog.Count("EConvertError on KivoClientMsgHandler_Kernel.kivomsg$") - conversions, 1u)
          << c.fXml;
    }
    // None of these cases may reach Response.
    EXPECT_TRUE(fHandler.fAnswers.empty()) << c.fXml;
  }
}

// The second and third cases show that an XML declaration and CRLF between elements leave the
// result unchanged. The last case shows that the largest int32, 2147483647, comes through intact
// as a request id.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KernelAnswerTest,
    ::testing::Values(
        TAnswerCase{"<CUSTSTATE>5</CUSTSTATE><ThreadPointer>42</ThreadPointer>",
                    {42, 5, "CUSTSTATE"}},
        TAnswerCase{"<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
                    "<CUSTSTATE>5</CUSTSTATE><ThreadPointer>42</ThreadPointer>",
                    {42, 5, "CUSTSTATE"}},
        TAnswerCase{"<?xml version=\"1.0\"?>\r\n<custStateExt>-3</custStateExt>\r\n"
                    "<ThreadPointer>7</ThreadPointer>",
                    {7, -3, "CUSTSTATEEXT"}},
        TAnswerCase{"<HWSTATE>9</HWSTATE><ThreadPointer>1</ThreadPointer>", {1, 9, "HWSTATE"}},
        TAnswerCase{"<HWEXTSTATE>$10</HWEXTSTATE><ThreadPointer>2</ThreadPointer>",
                    {2, 16, "HWEXTSTATE"}},
        TAnswerCase{"<HWSTATEHW>0</HWSTATEHW><ThreadPointer>2147483647</ThreadPointer>",
                    {2147483647, 0, "HWSTATEHW"}}));

// The kind is decided by the first element only.
TEST_F(KernelMsgHandlerTest, ThreadPointerFirstIsNoAnswer) {
  // A notice that starts with ThreadPointer is not an answer, even though an answer element
  // follows, and it logs no error.
  Handle(Notice("<ThreadPointer>1</ThreadPointer><HWSTATE>9</HWSTATE>"));
  EXPECT_TRUE(fHandler.fAnswers.empty());
  EXPECT_EQ(Errors(), 0u);
}

// Anything but a readable answer is left unread at once, and the queue then handles it
// exactly as before: events start, bad answers are logged, a large answer is read.
TEST_F(KernelMsgHandlerTest, AtOnceLeavesEverythingElseUnreadForTheQueue) {
  // Each case is first offered to HandleAnswer, which must refuse it without logging. The same
  // object then goes through Handle, and the start, answer and error counts it adds are compared
  // with the case's numbers.
  struct {
    TKivoMsg fMsg;
    size_t fStarts, fAnswers, fErrors;
  } cases[] = {
      {Notice("<SCRIPT/><CustNum>3</CustNum>"), 1, 0, 0},
      {Notice("<SCRIPT/><ThreadPointer>1</ThreadPointer>"), 1, 0, 0},
      {Notice("<ThreadPointer>1</ThreadPointer><HWSTATE>9</HWSTATE>"), 0, 0, 0},
      {Notice("<CUSTSTATE>5</CUSTSTATE><ThreadPointer>4x</ThreadPointer>"), 0, 0, 1},
      {Notice("<HWSTATE>five</HWSTATE><ThreadPointer>4</ThreadPointer>"), 0, 0, 1},
      {Notice("<CUSTSTATE>5</CUSTSTATE><ThreadPointer>42"), 0, 0, 1},
      {Received(kKivoXmlNotice, Corrupt()), 0, 0, 1},
      {Notice("<HWSTATE>6</HWSTATE><!--" + std::string(5000, '-') + "-->"
              "<ThreadPointer>8</ThreadPointer>"), 0, 1, 0},
      {Received(kKivoXdevPiece, Block("<HWSTATE>6</HWSTATE><ThreadPointer>8</ThreadPointer>")),
       0, 0, 0},
  };
  fHandler.Handler().Open();
  for (auto& c : cases) {
    const size_t starts = fHandler.Starts(), answers = fHandler.fAnswers.size();
    const size_t errors = Errors();
    // The description is captured before either call, for the failure output.
    const std::string descr = c.fMsg.ToByteString();
    // The refusal must leave the message readable. The same object is handed to Handle next, and
    // the counts show it is processed as a fresh message.
    EXPECT_FALSE(fHandler.Handler().HandleAnswer(c.fMsg, fSender)) << descr;
    EXPECT_EQ(fHandler.fAnswers.size(), answers) << descr;
    EXPECT_EQ(Errors(), errors) << descr;
    Handle(c.fMsg);
    EXPECT_EQ(fHandler.Starts() - starts, c.fStarts) << descr;
    EXPECT_EQ(fHandler.fAnswers.size() - answers, c.fAnswers) << descr;
    EXPECT_EQ(Errors() - errors, c.fErrors) << descr;
  }
}

TEST_F(KernelMsgHandlerTest, ClosedHandlerTakesNoAnswerAtOnce) {
  TKivoMsg answer = Notice("<HWSTATE>4</HWSTATE><ThreadPointer>3</ThreadPointer>");
  EXPECT_FALSE(fHandler.Handler().HandleAnswer(answer, fSender));
  fHandler.Handler().Open();
  fHandler.Handler().Close();
  EXPECT_FALSE(fHandler.Handler().HandleAnswer(answer, fSender));
  EXPECT_TRUE(fHandler.fAnswers.empty());
}

// --- events and their script buffers ---

TEST_F(KernelMsgHandlerTest, ScriptWithoutPiecesStartsXdevWithEmptyScript) {
  // A plain SCRIPT with no pieces starts XDEV with an empty script and script id -1. Fields
  // missing from the XML stay 0, and the log reports decompressing 0 bytes into 0.
  Handle(Notice("<SCRIPT/><CustNum>101</CustNum><ZoneNum>2</ZoneNum>"
                "<Prev_Cust_State>1</Prev_Cust_State><Curr_Cust_StateEx>4</Curr_Cust_StateEx>"
                "<Prev_Hw_StateHw>7</Prev_Hw_StateHw><Curr_Hw_StateHw>8</Curr_Hw_StateHw>"));
  ASSERT_EQ(fHandler.fXdev.size(), 1u);
  const TXdevStart& s = fHandler.fXdev[0];
  EXPECT_EQ(s.fScript, "");
  EXPECT_EQ(s.fScriptId, -1);
  EXPECT_EQ(s.fEvent.CustNum, 101);
  EXPECT_EQ(s.fEvent.ZoneNum, 2);
  EXPECT_EQ(s.fEvent.Prev_Cust_State, 1);
  EXPECT_EQ(s.fEvent.Curr_Cust_StateEx, 4);
  EXPECT_EQ(s.fEvent.Prev_Hw_StateHw, 7);
  EXPECT_EQ(s.fEvent.Curr_Hw_StateHw, 8);
  EXPECT_EQ(s.fEvent.Curr_Hw_State, 0);  // absent
  EXPECT_TRUE(fLog.Contains("StartScriptXDEV: decompress (0->0)"));
}

TEST_F(KernelMsgHandlerTest, PiecesThenContactIdThenScriptFindsBufferEmpty) {
  const std::string script = "def SCRIPT(h, *a):\n    pass\n# \xd2\xe5\xf1\xf2\n";  // cp1251
  const Bytes block = Block(script);
  // The cut after 5 bytes falls inside the block's header area. The pieces are joined in the
  // buffer before anything is read, so the buffer holds exactly the block's size.
  Piece(kKivoXdevPiece, Bytes(block.begin(), block.begin() + 5));
  Piece(kKivoXdevPiece, Bytes(block.begin() + 5, block.end()));
  EXPECT_EQ(fHandler.XdevBufferSize(), block.size());
  // A Contact ID event takes its script from the same XDEV buffer that SCRIPT uses.
  Handle(Notice("<?xml version=\"1.0\"?><CONTACT_ID/><Msg> 12 34 18 11 31 01 01 5C </Msg>"
                "<OBJ_ID>3</OBJ_ID><CustId>44</CustId><USER_ID>5</USER_ID><MSG_ID>6</MSG_ID>"
                "<Cust_Status>1</Cust_Status><Cust_StatusEx>2</Cust_StatusEx>"
                "<CustNumEx>A-1</CustNumEx><CANDISARM>1</CANDISARM><Chn>9</Chn>"));
  ASSERT_EQ(fHandler.fContactId.size(), 1u);
  const TContactIdStart& c = fHandler.fContactId[0];
  // The script arrives converted by AnsiToUtf8.
  EXPECT_EQ(c.fScript, AnsiToUtf8(script));
  EXPECT_NE(c.fScript.find("Тест"), std::string::npos);
  // Separators are dropped, giving "123418113101015C". The cut is then 4 characters "1234", 2
  // "18", 1 "1", 3 "131", 2 "01" and 3 "015", and the trailing "C" is left over.
  EXPECT_EQ(c.fEvent.Msg.Account, "1234");
  EXPECT_EQ(c.fEvent.Msg.TypeOfMsg, "18");
  EXPECT_EQ(c.fEvent.Msg.EvType, "1");
  EXPECT_EQ(c.fEvent.Msg.EvCode, "131");
  EXPECT_EQ(c.fEvent.Msg.Group, "01");
  EXPECT_EQ(c.fEvent.Msg.Zone, "015");
  EXPECT_EQ(c.fEvent.OBJ_ID, 3);
  EXPECT_EQ(c.fEvent.CustId, 44);
  EXPECT_EQ(c.fEvent.USER_ID, 5);
  EXPECT_EQ(c.fEvent.MSG_ID, 6);
  EXPECT_EQ(c.fEvent.Cust_Status, 1);
  EXPECT_EQ(c.fEvent.Cust_StatusEx, 2);
  EXPECT_EQ(c.fEvent.CustNumEx, "A-1");
  EXPECT_EQ(c.fEvent.CANDISARM, 1);
  EXPECT_EQ(c.fEvent.Chn, 9);
  // Starting the Contact ID script empties the XDEV buffer.
  EXPECT_EQ(fHandler.XdevBufferSize(), 0u);
  // The log line gives the block size, then the decompressed script size.
  EXPECT_TRUE(fLog.Contains(
      "StartScriptContactID: decompress=" + std::to_string(block.size()) + "->" +
      std::to_string(script.size())));

  // A SCRIPT event right afterwards finds the buffer empty, so its script is empty.
  Handle(Notice("<SCRIPT></SCRIPT>"));
  ASSERT_EQ(fHandler.fXdev.size(), 1u);
  EXPECT_EQ(fHandler.fXdev[0].fScript, "");
}

// The decompressed XDEV2 text begins with a 4-byte script id. Here that id is 77, and the
// remaining "x = 1\n", 6 bytes, is the script.
TEST_F(KernelMsgHandlerTest, ScriptExCarriesTheScriptIdInFrontOfTheText) {
  const Bytes id = Le32(77);
  const Bytes block = Block(std::string(id.begin(), id.end()) + "x = 1\n");
  Piece(kKivoXdev2Piece, block);
  Piece(kKivoXdevPiece, Block("other"));  // the XDEV buffer is not touched
  // The lower-case element name is still recognised as SCRIPT_EX.
  Handle(Notice("<script_ex/><CustNum>5</CustNum>"));
  ASSERT_EQ(fHandler.fXdev.size(), 1u);
  EXPECT_EQ(fHandler.fXdev[0].fScriptId, 77);
  EXPECT_EQ(fHandler.fXdev[0].fScript, "x = 1\n");
  EXPECT_EQ(fHandler.fXdev[0].fEvent.CustNum, 5);
  // SCRIPT_EX empties only the XDEV2 buffer. The XDEV piece stays buffered.
  EXPECT_EQ(fHandler.Xdev2BufferSize(), 0u);
  EXPECT_GT(fHandler.XdevBufferSize(), 0u);
  EXPECT_TRUE(fLog.Contains("StartScriptXDEV2: id=77"));
  EXPECT_TRUE(fLog.Contains("StartScriptXDEV2: len=6"));
}

// The text holds only the 4-byte id, so the script length is 0. Nothing starts and no error is
// logged, but the buffer is still emptied.
TEST_F(KernelMsgHandlerTest, ScriptExWithOnlyTheIdStartsNothing) {
  const Bytes id = Le32(12);
  Piece(kKivoXdev2Piece, Block(std::string(id.begin(), id.end())));
  Handle(Notice("<SCRIPT_EX/>"));
  EXPECT_EQ(fHandler.Starts(), 0u);
  EXPECT_TRUE(fLog.Contains("StartScriptXDEV2: len=0"));
  EXPECT_EQ(fHandler.Xdev2BufferSize(), 0u);
  EXPECT_EQ(Errors(), 0u);
}

// The two blocks lie one after the other in the XDEV buffer. The event runs the text of the first
// block alone, and the buffer is empty afterwards.
TEST_F(KernelMsgHandlerTest, PiecesWithoutEventLeaveTheOldestBlockForTheNextEvent) {
  const Bytes first = Block("first = 1\n");
  const Bytes second = Block("second = 2\n");
  Piece(kKivoXdevPiece, first);
  Piece(kKivoXdevPiece, second);
  Handle(Notice("<SCRIPT/>"));
  ASSERT_EQ(fHandler.fXdev.size(), 1u);
  EXPECT_EQ(fHandler.fXdev[0].fScript, "first = 1\n");
  EXPECT_EQ(fHandler.XdevBufferSize(), 0u);
}

// Five 16 MiB pieces add 80 MiB. The buffer must stay within kMaxScriptBuffer, with the overflow
// logged, and the first block must still decode intact.
TEST_F(KernelMsgHandlerTest, PiecesPastTheBoundAreDroppedAndTheFirstBlockStillRuns) {
  Piece(kKivoXdevPiece, Block("first = 1\n"));
  const Bytes filler(16 * 1024 * 1024, 0x55);
  for (int i = 0; i < 5; ++i) Piece(kKivoXdevPiece, filler);
  EXPECT_LE(fHandler.XdevBufferSize(), kMaxScriptBuffer);
  EXPECT_TRUE(fLog.Contains("буфер сценария переполнен"));
  Handle(Notice("<SCRIPT/>"));
  ASSERT_EQ(fHandler.fXdev.size(), 1u);
  EXPECT_EQ(fHandler.fXdev[0].fScript, "first = 1\n");
  EXPECT_EQ(fHandler.XdevBufferSize(), 0u);
}

TEST_F(KernelMsgHandlerTest, OtherCodesLeaveNoTrace) {
  // The log is cleared first, so any line at all would come from these codes.
  fLog.Clear();
  for (uint16_t code : {kKivoNopQuery, kKivoNopReply, kKivoGetStateByCustNum, kKivoScriptDone})
    Piece(code, Block("<SCRIPT/>"));
  EXPECT_EQ(fHandler.Starts(), 0u);
  EXPECT_EQ(fHandler.XdevBufferSize(), 0u);
  EXPECT_TRUE(fLog.Lines().empty());
}

// --- bad input: logged with the context and the message, nothing starts, and the
// next good event runs normally ---

struct TBadCase {
  const char* fName;
  uint16_t fPieceCode;  // 0: the notice itself is bad
  Bytes fBytes;         // piece bytes, or the whole notice payload
  const char* fNotice;  // the notice after the pieces
};

// The block is cut to half its length. The size prefix survives, but the zlib stream ends early.
Bytes Truncated() {
  Bytes b = Block(std::string(300, 'q'));
  b.resize(b.size() / 2);
  return b;
}

// The cases cover an announced size too large, too small, over 64 MiB and negative. They also
// cover SCRIPT_EX text shorter than its 4-byte id, SCRIPT_EX with nothing buffered, and notices
// that cannot be parsed or converted.
std::vector<TBadCase> BadCases() {
  return {
      {"CorruptScript", kKivoXdevPiece, Corrupt(), "<SCRIPT/>"},
      {"TruncatedScript", kKivoXdevPiece, Truncated(), "<CONTACT_ID/>"},
      {"SizeLargerThanScript", kKivoXdevPiece, Block("x = 1\n", 100), "<SCRIPT/>"},
      {"SizeSmallerThanScript", kKivoXdevPiece, Block("x = 1\ny = 2\n", 5), "<SCRIPT/>"},
      {"SizeOver64MiB", kKivoXdevPiece, Block("x", 64 * 1024 * 1024 + 1), "<SCRIPT/>"},
      {"NegativeSize", kKivoXdev2Piece, Block("xxxxx", -5), "<SCRIPT_EX/>"},
      {"ShortScriptEx", kKivoXdev2Piece, Block("ab"), "<SCRIPT_EX/>"},
      {"ScriptExWithoutPieces", 0, Block("<SCRIPT_EX/>"), nullptr},
      {"CorruptNotice", 0, Corrupt(), nullptr},
      {"NoticeSizeLarger", 0, Block("<SCRIPT/>", 50), nullptr},
      {"NoticeSizeSmaller", 0, Block("<SCRIPT/><CustNum>1</CustNum>", 9), nullptr},
      {"NoticeSizeOver64MiB", 0, Block("<SCRIPT/>", 0x7FFFFFFF), nullptr},
      {"DeclarationOnly", 0, Block("<?xml version=\"1.0\"?>"), nullptr},
      {"NotWellFormed", 0, Block("<CUSTSTATE>5</CUSTSTATE><ThreadPointer>42"), nullptr},
      {"MismatchedTags", 0, Block("<SCRIPT><CustNum>1</ZoneNum></SCRIPT>"), nullptr},
      {"AnswerWithoutThreadPointer", 0, Block("<CUSTSTATE>5</CUSTSTATE>"), nullptr},
      {"AnswerWithTextThreadPointer", 0,
       Block("<CUSTSTATE>5</CUSTSTATE><ThreadPointer>4x</ThreadPointer>"), nullptr},
      {"AnswerWithTextValue", 0,
       Block("<HWSTATE>five</HWSTATE><ThreadPointer>4</ThreadPointer>"), nullptr},
      {"EventWithTextField", 0, Block("<SCRIPT/><CustNum>1.5</CustNum>"), nullptr},
  };
}

class KernelBadInputTest : public KernelMsgHandlerTest,
                           public ::testing::WithParamInterface<TBadCase> {};

// A bad input must log exactly one error, start nothing and leave both buffers empty. A good piece
// and event afterwards must run and log no further error.
TEST_P(KernelBadInputTest, IsLoggedStartsNothingAndTheNextEventRuns) {
  const TBadCase& c = GetParam();
  if (c.fPieceCode != 0) {
    Piece(c.fPieceCode, c.fBytes);
    Handle(Notice(c.fNotice));
  } else {
    Handle(Received(kKivoXmlNotice, c.fBytes));
  }
  EXPECT_EQ(fHandler.Starts(), 0u);
  EXPECT_TRUE(fHandler.fAnswers.empty());
  EXPECT_EQ(Errors(), 1u);
  EXPECT_EQ(fHandler.XdevBufferSize(), 0u);
  EXPECT_EQ(fHandler.Xdev2BufferSize(), 0u);

  Piece(kKivoXdevPiece, Block("good = 1\n"));
  Handle(Notice("<SCRIPT/><CustNum>3</CustNum>"));
  ASSERT_EQ(fHandler.fXdev.size(), 1u);
  EXPECT_EQ(fHandler.fXdev[0].fScript, "good = 1\n");
  EXPECT_EQ(fHandler.fXdev[0].fEvent.CustNum, 3);
  EXPECT_EQ(Errors(), 1u);
}

// Each case's fName becomes its test name.
INSTANTIATE_TEST_SUITE_P(Kernel, KernelBadInputTest, ::testing::ValuesIn(BadCases()),
                         [](const auto& AInfo) { return std::string(AInfo.param.fName); });

// An unknown first element, empty text, a comment alone, bare text and a payload with no block at
// all are all dropped without an error line.
TEST_F(KernelMsgHandlerTest, UnknownFirstElementAndEmptyNoticeAreIgnored) {
  for (const char* xml : {"<HELLO>1</HELLO><ThreadPointer>2</ThreadPointer>", "",
                          "<!-- only a comment -->", "text without elements"})
    Handle(Notice(xml));
  Handle(Received(kKivoXmlNotice, {}));
  EXPECT_EQ(fHandler.Starts(), 0u);
  EXPECT_TRUE(fHandler.fAnswers.empty());
  EXPECT_EQ(Errors(), 0u);
}

// A kernel client that registers before the handler is open, or after it closed, gets
// no handler; one that registers while it is open gets this handler.
TEST_F(KernelMsgHandlerTest, FactoryGivesTheHandlerOnlyWhileOpen) {
  // The factory is kept across Open and Close and is called again after each. It hands out the
  // handler only while the handler is open.
  TKivoMsgHandlerFactory factory = fHandler.Handler().Factory();
  EXPECT_FALSE(factory(fSender, 11));
  fHandler.Handler().Open();
  TKivoMsgHandler handler = factory(fSender, 11);
  ASSERT_TRUE(handler);
  TKivoMsg answer = Notice("<HWSTATE>4</HWSTATE><ThreadPointer>3</ThreadPointer>");
  // The handler it gives returns false but still delivers the answer to Response.
  EXPECT_FALSE(handler(answer, fSender));
  ASSERT_EQ(fHandler.fAnswers.size(), 1u);
  EXPECT_EQ(fHandler.fAnswers[0].fRequestId, 3);
  fHandler.Handler().Close();
  EXPECT_FALSE(factory(fSender, 11));
}

// --- parsing and cutting ---

TEST(ParseKernelXmlTest, WrapsSiblingsInOneRoot) {
  pugi::xml_document doc;
  // ParseKernelXml wraps the text in an element named root, so sibling top-level elements become
  // one document. An unclosed element throws EXmlParseError.
  ParseKernelXml("<?xml version=\"1.0\"?> <A>1</A><B>2</B>", doc);
  EXPECT_STREQ(doc.document_element().name(), "root");
  EXPECT_STREQ(doc.document_element().child("B").text().get(), "2");
  EXPECT_THROW(ParseKernelXml("<A>1</A><B>", doc), EXmlParseError);
}

struct TCutCase {
  const char* fMsg;
  TContactIdMsg fExpected;
};

class CutContactIdMsgTest : public ::testing::TestWithParam<TCutCase> {};

// Surrounding tabs and CRLF are ignored, and dashes are dropped like spaces. Short input fills the
// fields it reaches and leaves the rest empty: "12 3" gives only the account "123". "ПП ЖЖ" gives
// "ППЖЖ", so letters are counted as characters, not bytes.
TEST_P(CutContactIdMsgTest, CutsFixedPlacesAndNeverOverruns) {
  const TContactIdMsg m = CutContactIdMsg(GetParam().fMsg);
  const TContactIdMsg& e = GetParam().fExpected;
  EXPECT_EQ(m.Account, e.Account);
  EXPECT_EQ(m.TypeOfMsg, e.TypeOfMsg);
  EXPECT_EQ(m.EvType, e.EvType);
  EXPECT_EQ(m.EvCode, e.EvCode);
  EXPECT_EQ(m.Group, e.Group);
  EXPECT_EQ(m.Zone, e.Zone);
}

INSTANTIATE_TEST_SUITE_P(
    Msgs, CutContactIdMsgTest,
    ::testing::Values(
        TCutCase{"12 34 18 11 31 01 01 5C", {"1234", "18", "1", "131", "01", "015"}},
        TCutCase{"\t 12 34 18 11 31 01 01 5C\r\n", {"1234", "18", "1", "131", "01", "015"}},
        TCutCase{"12-34-18-11-31-01-01", {"1234", "18", "1", "131", "01", "01"}},
        TCutCase{"12 34 18 1", {"1234", "18", "1", "", "", ""}},
        TCutCase{"12 3", {"123", "", "", "", "", ""}},
        TCutCase{"", {"", "", "", "", "", ""}},
        TCutCase{"ПП ЖЖ", {"ППЖЖ", "", "", "", "", ""}}));

}  // namespace
}  // namespace ostrel
