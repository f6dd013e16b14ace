// Message codec: frames byte for byte, readers on short input, descriptions,
// compressed blocks and the Windows-1251 text on the wire.
#include "link/kivo_msg.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "link/ansi_text.h"
#include "tests/support/log_capture.h"

namespace ostrel {
namespace {

using Bytes = std::vector<uint8_t>;

// A link that keeps what was sent.
class TCaptureLink : public ILink {
 public:
  // Each call replaces fSent with the new frame instead of appending to it, so after a second Send
  // it holds only the last frame, as the resend check at the end of the first test relies on.
  bool Send(const void* AData, uint32_t ALen) override {
    const auto* p = static_cast<const uint8_t*>(AData);
    fSent.assign(p, p + ALen);
    return true;
  }
  Bytes fSent;
};

// The frames and blocks below are made at their full size and filled in place: g++ 12
// at -O3 reports a false -Warray-bounds on appending to a vector made at a fixed size.
Bytes Frame(uint16_t ACode, const Bytes& APayload) {
  // The header is the 16-bit code at offset 0, then the 32-bit payload length at offset 2, with
  // the payload after kKivoHeaderSize bytes. A frame with an empty payload is just the header.
  Bytes f(kKivoHeaderSize + APayload.size());
  EncodeFixed16(f.data(), ACode);
  EncodeFixed32(f.data() + 2, static_cast<uint32_t>(APayload.size()));
  std::copy(APayload.begin(), APayload.end(), f.begin() + kKivoHeaderSize);
  return f;
}

// With false the message does not adopt the buffer (compare the adoption test). That matters
// because AFrame is destroyed when this returns while the message is still read.
TKivoMsg Loaded(Bytes AFrame) {
  TKivoMsg msg;
  EXPECT_TRUE(msg.Load(AFrame.data(), static_cast<uint32_t>(AFrame.size()), false));
  return msg;
}

// Negative values are written as their two's-complement bit pattern, so Le32(-1) gives four 0xFF
// bytes.
Bytes Le32(int32_t v) {
  Bytes b(4);
  EncodeFixed32(b.data(), static_cast<uint32_t>(v));
  return b;
}

// A compressed block: announced size, then the zlib stream of AData, then ATrailing.
Bytes Compressed(const std::string& AData, int32_t AAnnounced, const Bytes& ATrailing = {}) {
  // compressBound gives the worst-case size, and compress then lowers len to the real stream
  // length. The announced size is taken separately so that cases can make it disagree with the
  // data.
  uLongf len = compressBound(AData.size());
  Bytes z(len);
  EXPECT_EQ(compress(z.data(), &len, reinterpret_cast<const Bytef*>(AData.data()), AData.size()),
            Z_OK);
  Bytes block(4 + len + ATrailing.size());
  EncodeFixed32(block.data(), static_cast<uint32_t>(AAnnounced));
  // Only the first len bytes of z are the stream; the rest is spare room left from compressBound.
  auto rest = std::copy(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(len), block.begin() + 4);
  std::copy(ATrailing.begin(), ATrailing.end(), rest);
  return block;
}

class KivoMsgTest : public ::testing::Test {
 protected:
  // Collects the log lines written during each test; the parse-line test searches them.
  TLogCapture fLog;
};

TEST_F(KivoMsgTest, RegisterQueryFrameIsByteExact) {
  TKivoMsg msg(kKivoRegisterQuery);
  msg.PutWord(15);
  msg.PutString("3.8", true);
  TCaptureLink link;
  // Expected frame: code 5 and length 5 in the header, the word 15 in two bytes, then the three
  // characters of "3.8" with no count prefix. A true second argument to PutString leaves the
  // prefix out (compare the "ab" frame in the next test).
  ASSERT_TRUE(msg.Send(link));
  EXPECT_EQ(link.fSent, (Bytes{0x05, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x33, 0x2E, 0x38}));
  // The description names the code in brackets and lists each value written in order, quoting
  // strings.
  EXPECT_EQ(msg.Descr(), "[REGISTER_QUERY] 15; \"3.8\";");
  EXPECT_FALSE(msg.Service());
  // The same message can be sent again unchanged.
  ASSERT_TRUE(msg.Send(link));
  EXPECT_EQ(link.fSent.size(), 11u);
}

TEST_F(KivoMsgTest, WritersEncodeLittleEndianAndPrefixedStrings) {
  TKivoMsg msg(kKivoScriptDone);
  // The name argument shows up as "id=" in the description; the false flag is left as it stands.
  msg.PutInteger(-2, false, "id");
  msg.PutString("ab");
  msg.PutData("\x01\x02", 2, "raw");
  TCaptureLink link;
  msg.Send(link);
  // Length 12 is 4 for the integer, 4 for the string's count prefix, 2 for "ab" and 2 for PutData,
  // which writes its bytes with no prefix. -2 appears as FE FF FF FF, little-endian.
  EXPECT_EQ(link.fSent, (Bytes{0x4A, 0x06, 12, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0,
                               'a', 'b', 1, 2}));
  // A code with no known name is shown as kivomsg# followed by four hex digits.
  EXPECT_EQ(msg.Descr(), "[kivomsg#064a] id=-2; \"ab\"; raw=<data:2>;");
}

TEST_F(KivoMsgTest, TextTravelsAsWindows1251) {
  TKivoMsg msg(kKivoGetStateByCustNum, "Ядро ✓");
  TCaptureLink link;
  msg.Send(link);
  // Skips the six header bytes. The check mark has no Windows-1251 byte and is sent as '?', so the
  // round trip at the reader gives "Ydro ?" in the original letters, with '?' in place of the
  // mark.
  EXPECT_EQ(Bytes(link.fSent.begin() + 6, link.fSent.end()),
            (Bytes{0xDF, 0xE4, 0xF0, 0xEE, 0x20, '?'}));
  TKivoMsg in = Loaded(link.fSent);
  EXPECT_EQ(in.GetText(false), "Ядро ?");
}

TEST_F(KivoMsgTest, MalformedUtf8BecomesOneQuestionMarkPerByte) {
  // An overlong "<" must not reach the kernel as "<"; a surrogate is no character.
  EXPECT_EQ(Utf8ToAnsi("a\xC0\xBC" "b"), "a??b");
  // Each byte of the rejected three-byte sequence turns into its own '?'.
  EXPECT_EQ(Utf8ToAnsi("\xED\xA0\x80"), "???");
  // The complete two-byte sequence becomes one byte, and the two bytes of the cut-off sequence
  // become two question marks.
  EXPECT_EQ(Utf8ToAnsi("\xD0\xAF\xE2\x82"), "\xDF??");
}

TEST_F(KivoMsgTest, LoadTakesTwoByteAndHeaderFrames) {
  // A frame holding only the two code bytes is accepted and has an empty payload.
  Bytes whois{0x0A, 0x00};
  TKivoMsg msg;
  ASSERT_TRUE(msg.Load(whois.data(), 2, false));
  EXPECT_EQ(msg.Code(), kKivoWhoisQuery);
  EXPECT_EQ(msg.Length(), 0u);
  EXPECT_FALSE(msg.Service());

  TKivoMsg nop = Loaded(Frame(kKivoNopQuery, {}));
  EXPECT_TRUE(nop.Service());
}

TEST_F(KivoMsgTest, LoadRefusesShortFrames) {
  const Bytes bytes{1, 0, 0, 0, 0};
  // Lengths below two, and lengths that hold the code but not the full six-byte header, are all
  // refused. A refused load keeps no buffer.
  for (uint32_t len : {0u, 1u, 3u, 4u, 5u}) {
    TKivoMsg msg;
    EXPECT_FALSE(msg.Load(const_cast<uint8_t*>(bytes.data()), len, false)) << len;
    EXPECT_EQ(msg.Capacity(), 0u);
  }
}

TEST_F(KivoMsgTest, LoadAdoptsAnAssignedBufferWithoutCopy) {
  // A 100000-byte payload of 7s.
  const Bytes frame = Frame(kKivoXmlNotice, Bytes(100000, 7));
  auto* block = new uint8_t[frame.size()];
  std::copy(frame.begin(), frame.end(), block);
  TKivoMsg msg;
  // With true the message takes ownership of the new[] block. FrameData returning the same pointer
  // shows that nothing was copied.
  ASSERT_TRUE(msg.Load(block, static_cast<uint32_t>(frame.size()), true));
  EXPECT_EQ(msg.FrameData(), block);
  EXPECT_EQ(msg.Length(), 100000u);
  msg.Free();  // releases the block (checked by the sanitizer build)
}

TEST_F(KivoMsgTest, ReadersReturnDefaultsOnShortPayload) {
  // Loads a four-byte payload.
  TKivoMsg msg = Loaded(Frame(kKivoRegisterReply, Le32(0x01020304)));
  // The first read consumes all four bytes. Every later read finds nothing and returns its
  // default.
  EXPECT_EQ(msg.GetInteger(-1), 0x01020304);
  EXPECT_EQ(msg.GetInteger(-1), -1);
  EXPECT_EQ(msg.GetWord(9), 9);
  EXPECT_FALSE(msg.HasRemaining());
  // Only reads that succeeded enter the description: 0x01020304 is 16909060.
  EXPECT_EQ(msg.Descr(), "[REGISTER_REPLY] 16909060;");
}

TEST_F(KivoMsgTest, GetStringWithTooLargeCountLeavesBytesUnread) {
  // The count prefix says 10, but only three bytes follow it.
  Bytes payload = Le32(10);
  payload.insert(payload.end(), {'a', 'b', 'c'});
  TKivoMsg msg = Loaded(Frame(kKivoGetStateByCustNum, payload));
  // With -1 the string's count comes from the prefix. The prefix is consumed, but the 10 bytes it
  // asks for are not there, so "" is returned and the three bytes stay unread.
  EXPECT_EQ(msg.GetString(-1), "");
  EXPECT_EQ(msg.Length(), 3u);
  // A positive count reads that many bytes with no prefix.
  EXPECT_EQ(msg.GetString(3), "abc");
}

TEST_F(KivoMsgTest, ReadersOnAMessageWithoutBufferGiveEmptyResults) {
  // A code-only frame and a freed message hold no buffer; whole-rest reads are empty.
  TKivoMsg codeOnly;
  // The temporary vector lives until the end of the full expression, which covers the Load call.
  ASSERT_TRUE(codeOnly.Load(Bytes{0x02, 0x00}.data(), 2, false));
  TKivoMsg freed = Loaded(Frame(kKivoNopReply, {'x'}));
  freed.Free();
  for (TKivoMsg* msg : {&codeOnly, &freed}) {
    EXPECT_EQ(msg->GetText(false), "");
    EXPECT_EQ(msg->GetString(0), "");
    EXPECT_EQ(msg->GetString(-1), "");
    EXPECT_FALSE(msg->HasRemaining());
  }
}

TEST_F(KivoMsgTest, GetToStreamCopiesOrRefuses) {
  TKivoMsg msg = Loaded(Frame(kKivoXdevPiece, {1, 2, 3}));
  std::vector<uint8_t> out;
  // Asking for more bytes than remain returns -1 and leaves out untouched.
  EXPECT_EQ(msg.GetToStream(out, 4), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(msg.GetToStream(out, 3), 3);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  EXPECT_EQ(msg.Descr(), "[kivomsg#0600] <stream:3>;");
}

TEST_F(KivoMsgTest, HeaderAnnouncingMoreThanTheFrameHolds) {
  Bytes frame = Frame(kKivoXmlNotice, {1, 2});
  // Byte 2 is the low byte of the little-endian length field.
  frame[2] = 100;  // header says 100 payload bytes, the frame holds 2
  TKivoMsg msg = Loaded(frame);
  // The capacity follows the header's claim, not the bytes actually present.
  EXPECT_EQ(msg.Capacity(), 100u);
  // Four bytes are needed but only two exist, so the default comes back and nothing is consumed.
  EXPECT_EQ(msg.GetInteger(-1), -1);
  // The two real bytes read little-endian give 0x0201.
  EXPECT_EQ(msg.GetWord(0), 0x0201);
  EXPECT_EQ(msg.GetWord(5), 5);
  std::vector<uint8_t> copy;
  // Rewinds reading so that CopyTo sees both bytes again.
  msg.Reload();
  EXPECT_EQ(msg.CopyTo(copy), 2);  // as far as the frame goes
  EXPECT_NE(msg.ToByteString().find("01 02 "), std::string::npos);
  EXPECT_EQ(msg.GetText(false), "\x01\x02");
}

TEST_F(KivoMsgTest, DescriptionStopsAfterCrossing1024Characters) {
  TKivoMsg msg(kKivoSendSkdCommand);
  // Each word adds roughly seven characters, so 400 words would run far past 1024. The test
  // expects the text to end with "..." within 16 characters beyond 1024.
  for (int i = 0; i < 400; ++i) msg.PutWord(12345);
  const std::string& d = msg.Descr();
  ASSERT_GT(d.size(), 1024u);
  EXPECT_EQ(d.substr(d.size() - 3), "...");
  EXPECT_LT(d.size(), 1024u + 16u);
}

TEST_F(KivoMsgTest, LongStringsAreCutInTheWriterDescriptionOnly) {
  const std::string text(70, 'x');
  TKivoMsg msg(kKivoSendSkdCommand);
  msg.PutString(text);
  // The writer's description shortens strings to 64 characters plus "...", while the wire still
  // carries all 70 and the reader's description shows them whole.
  EXPECT_EQ(msg.Descr(), "[kivomsg#0620] \"" + std::string(64, 'x') + "...\";");
  TCaptureLink link;
  msg.Send(link);
  TKivoMsg in = Loaded(link.fSent);
  EXPECT_EQ(in.GetString(-1), text);
  EXPECT_EQ(in.Descr(), "[kivomsg#0620] \"" + text + "\";");
}

TEST_F(KivoMsgTest, ToStringShowsSerialCodeAndLength) {
  TKivoMsg msg = Loaded(Frame(kKivoRegisterReply, {0x0B, 0x00}));
  char expected[64];
  // Id is printed in hex after "kivomsg$", followed by the code in four hex digits and the payload
  // length after the slash.
  std::snprintf(expected, sizeof(expected), "kivomsg$%x 0x0006/2", static_cast<unsigned>(msg.Id()));
  EXPECT_EQ(msg.ToString(), expected);
  TKivoMsg empty;
  // A message with no buffer dumps as "N/A".
  EXPECT_EQ(empty.ToByteString(), "N/A");
}

TEST_F(KivoMsgTest, ToByteStringDumpsThePayload) {
  TKivoMsg msg = Loaded(Frame(kKivoXmlNotice, {0x01, 0xAB, 0xFF}));
  const std::string dump = msg.ToByteString();
  EXPECT_NE(dump.find(":3\r\n-----------00-01"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\r\n0000000000-01 AB FF \r\n" + std::string(58, '-')), std::string::npos) << dump;
}

TEST_F(KivoMsgTest, SerialsIncreaseAndChangeOnEveryReset) {
  TKivoMsg msg(kKivoNopQuery);
  // Free also gives the message a new serial and drops its buffer.
  const int32_t first = msg.Id();
  msg.Free();
  EXPECT_NE(msg.Id(), first);
  EXPECT_EQ(msg.Capacity(), 0u);
  EXPECT_FALSE(msg.HasBuffer());
}

TEST_F(KivoMsgTest, ReadMessagesLeaveAParseLineWhenReleased) {
  TKivoMsg msg = Loaded(Frame(kKivoRegisterReply, {0x0B, 0x00}));
  // The read's name ("kind") appears in the parse line logged later.
  msg.GetWord(0, "kind");
  char expected[64];
  // The expected line is built before Free because Free changes Id.
  std::snprintf(expected, sizeof(expected), "kivomsg$%x parse [REGISTER_REPLY] kind=11;",
                static_cast<unsigned>(msg.Id()));
  msg.Free();
  EXPECT_TRUE(fLog.Contains(expected));
}

struct TCompressedCase {
  const char* fName;
  std::string fData;
  int32_t fAnnounced;
  Bytes fTrailing;
  bool fOk;
  // Lets gtest print a case by its name instead of dumping the struct's bytes.
  friend void PrintTo(const TCompressedCase& c, std::ostream* os) { *os << c.fName; }
};

class KivoMsgCompressedTest : public KivoMsgTest,
                              public ::testing::WithParamInterface<TCompressedCase> {};

TEST_P(KivoMsgCompressedTest, ReadCompressedChecksTheAnnouncedSize) {
  const TCompressedCase& c = GetParam();
  // The payload is the announced size, the zlib stream, then the trailing bytes.
  TKivoMsg msg = Loaded(Frame(kKivoXmlNotice, Compressed(c.fData, c.fAnnounced, c.fTrailing)));
  std::vector<uint8_t> out;
  if (c.fOk) {
    ASSERT_TRUE(msg.ReadCompressed(out));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.fData);
    // Only the trailing bytes remain unread, so the reader consumed exactly the size field and the
    // stream.
    EXPECT_EQ(msg.Length(), c.fTrailing.size());
  } else {
    try {
      msg.ReadCompressed(out);
      FAIL() << "no error";
    } catch (const EZDecompressionError& E) {
      // Every failing case gives the same fixed message text.
      EXPECT_STREQ(E.what(), "Error Message");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KivoMsgCompressedTest,
    ::testing::Values(TCompressedCase{"exact", "<CUSTSTATE>5</CUSTSTATE>", 24, {}, true},
                      TCompressedCase{"trailing", "abcdefghij", 10, {1, 2, 3}, true},
                      TCompressedCase{"short", "123456789", 10, {}, false},
                      TCompressedCase{"long", std::string(100000, 'a'), 10, {}, false},
                      TCompressedCase{"huge", "abc", 0x7FFFFFFF, {}, false}),
    [](const auto& info) { return std::string(info.param.fName); });

TEST_F(KivoMsgTest, ReadCompressedRefusesMissingOrNonPositiveSize) {
  // Three bytes cannot hold the four-byte size, so the call returns false instead of raising.
  TKivoMsg shortMsg = Loaded(Frame(kKivoXmlNotice, {1, 2, 3}));
  std::vector<uint8_t> out;
  EXPECT_FALSE(shortMsg.ReadCompressed(out));
  TKivoMsg zero = Loaded(Frame(kKivoXmlNotice, Compressed("abc", 0)));
  EXPECT_FALSE(zero.ReadCompressed(out));
  // A zero size is refused after being read, so the remaining length is the block minus its
  // four-byte size.
  EXPECT_EQ(zero.Length(), Compressed("abc", 0).size() - 4);  // the size was consumed
}

TEST_F(KivoMsgTest, CorruptOrTruncatedStreamRaises) {
  // 17 is the length of "some text to pack".
  Bytes block = Compressed("some text to pack", 17);
  // Cuts the last five bytes off the zlib stream.
  Bytes truncated(block.begin(), block.end() - 5);
  Bytes corrupt = block;
  // Offset 6 lies inside the zlib stream, two bytes past the size field.
  corrupt[6] ^= 0xFF;
  const Bytes sizeOnly = Le32(5);
  // Truncated, corrupted and missing streams all raise instead of returning false.
  for (const Bytes& b : {truncated, corrupt, sizeOnly}) {
    TKivoMsg msg = Loaded(Frame(kKivoXmlNotice, b));
    std::vector<uint8_t> out;
    EXPECT_THROW(msg.ReadCompressed(out), EZDecompressionError);
  }
}

TEST_F(KivoMsgTest, DecompressReplacesTheRestWithItsText) {
  Bytes payload = Le32(77);
  const Bytes block = Compressed("<SCRIPT/><CustNum>12</CustNum>", 30);
  payload.insert(payload.end(), block.begin(), block.end());
  TKivoMsg msg = Loaded(Frame(kKivoXmlNotice, payload));
  EXPECT_EQ(msg.GetInteger(), 77);
  // The unread rest, the compressed block, is replaced by its inflated 30-character text.
  msg.Decompress();
  EXPECT_EQ(msg.Length(), 30u);
  EXPECT_EQ(msg.GetString(static_cast<int32_t>(msg.Length())), "<SCRIPT/><CustNum>12</CustNum>");
}

TEST_F(KivoMsgTest, GetTextInflatesWindows1251) {
  // The block holds Windows-1251 bytes; GetText(true) inflates them and converts the text back to
  // UTF-8.
  const std::string ansi = Utf8ToAnsi("Тревога");
  TKivoMsg msg =
      Loaded(Frame(kKivoXmlNotice, Compressed(ansi, static_cast<int32_t>(ansi.size()))));
  EXPECT_EQ(msg.GetText(true), "Тревога");
}

}  // namespace
}  // namespace ostrel
