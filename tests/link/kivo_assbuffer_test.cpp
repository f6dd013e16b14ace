// Assembly buffer and the asynchronous handler thread.
#include "link/kivo_assbuffer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "link/kivo_async_handler.h"
#include "tests/support/fake_sender.h"
#include "tests/support/log_capture.h"

namespace ostrel {
namespace {

// The code goes in two bytes, low byte first. The length takes only one byte followed by three
// zero bytes, so ALen must stay below 256. The payload is ALen bytes of AFill after the 6-byte
// header.
TKivoMsg Piece(uint16_t ACode, size_t ALen, uint8_t AFill) {
  std::vector<uint8_t> frame{static_cast<uint8_t>(ACode), static_cast<uint8_t>(ACode >> 8),
                             static_cast<uint8_t>(ALen), 0, 0, 0};
  frame.resize(6 + ALen, AFill);
  TKivoMsg msg;
  msg.Load(frame.data(), static_cast<uint32_t>(frame.size()), false);
  return msg;
}

class KivoAssbufferTest : public ::testing::Test {
 protected:
  std::vector<std::string> fLines;  // outlives the buffer, which logs when destroyed
  // Each line the buffer logs is appended to fLines, which is declared first.
  TKivoAssbuffer fBuffer{[this](const std::string& AText, TLogLevel) { fLines.push_back(AText); }};
};

TEST_F(KivoAssbufferTest, ConcatenatesPiecesOfOneCodeInOrder) {
  for (auto [len, fill] : {std::pair{10, 1}, {20, 2}, {30, 3}}) {
    TKivoMsg piece = Piece(kKivoXdevPiece, len, static_cast<uint8_t>(fill));
    fBuffer.Put(piece);
    EXPECT_EQ(piece.Length(), static_cast<uint32_t>(len));  // the piece is left alone
    piece.Free();
  }
  ASSERT_EQ(fLines.size(), 3u);
  // The first Put logs a "new" line. Each later Put logs a line ending in its piece length and the
  // running total: 20<30 after 10 + 20 bytes, and 30<60 after 60 bytes.
  EXPECT_EQ(fLines[0].rfind("new 0x0600#", 0), 0u) << fLines[0];
  EXPECT_EQ(fLines[1].substr(fLines[1].size() - 6), "/20<30");
  EXPECT_EQ(fLines[2].substr(fLines[2].size() - 6), "/30<60");

  TKivoMsg whole;
  // Get hands over all 60 bytes as one message. Bytes 0 to 9 are 1, 10 to 29 are 2 and 30 to 59
  // are 3, so the checked offsets fall in the first, second and third piece.
  ASSERT_TRUE(fBuffer.Get(kKivoXdevPiece, whole));
  ASSERT_EQ(whole.Length(), 60u);
  std::vector<uint8_t> data;
  whole.GetToStream(data, 60);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[10], 2);
  EXPECT_EQ(data[59], 3);
  EXPECT_EQ(fLines.back().rfind("get 0x0600#", 0), 0u);
  whole.Free();

  TKivoMsg none;
  // Get removes the entry. A second Get returns false and leaves its output without a buffer.
  EXPECT_FALSE(fBuffer.Get(kKivoXdevPiece, none));
  EXPECT_FALSE(none.HasBuffer());
}

TEST_F(KivoAssbufferTest, PutAppendsOnlyTheUnreadRest) {
  TKivoMsg piece = Piece(kKivoXdev2Piece, 8, 5);
  // GetInteger consumes 4 of the 8 payload bytes, so Put appends only the 4 still unread.
  piece.GetInteger();
  fBuffer.Put(piece);
  TKivoMsg whole;
  ASSERT_TRUE(fBuffer.Get(kKivoXdev2Piece, whole));
  EXPECT_EQ(whole.Length(), 4u);
}

TEST_F(KivoAssbufferTest, ClearReleasesEveryEntry) {
  TKivoMsg a = Piece(kKivoXdevPiece, 4, 0), b = Piece(kKivoXdev2Piece, 4, 0);
  fBuffer.Put(a);
  fBuffer.Put(b);
  fBuffer.Clear();
  // Clear logs how many entries it released: two here, one per code.
  EXPECT_EQ(fLines.back(), "clear (2)");
  TKivoMsg none;
  EXPECT_FALSE(fBuffer.Get(kKivoXdevPiece, none));
}

// A connection stand-in for the handler thread.
class TFakeClient : public TFakeSender, public IKivoMsgHandlerProvider {
 public:
  TFakeClient() : TFakeSender("fake") {}
  // The handler is read and replaced under fSync, because the handler thread fetches it while the
  // test sets it.
  TKivoMsgHandler GetMsgHandler() override {
    std::lock_guard lock(fSync);
    return fHandler;
  }
  void SetHandler(TKivoMsgHandler AHandler) {
    std::lock_guard lock(fSync);
    fHandler = std::move(AHandler);
  }

 private:
  std::mutex fSync;
  TKivoMsgHandler fHandler;
};

TEST(AsyncKivoMsgHandlerTest, HandlesInOrderAndSurvivesAFailingHandler) {
  TLogCapture log;
  TFakeClient client;
  std::mutex sync;
  std::condition_variable done;
  std::vector<uint16_t> codes;
  client.SetHandler([&](TKivoMsg& Msg, IKivoMsgSender& Sender) -> bool {
    EXPECT_EQ(Sender.GetName(), "fake");
    // Code 2 throws. The error must be logged, the thread must go on, and codes 1 and 3 must
    // arrive in order.
    if (Msg.Code() == 2) throw Exception("handler failed");
    std::lock_guard lock(sync);
    codes.push_back(Msg.Code());
    done.notify_all();
    return true;
  });
  TAsyncKivoMsgHandler handler(client, client);
  for (uint16_t code : {1, 2, 3}) ASSERT_TRUE(handler.Put(Piece(code, 4, 0)));
  std::unique_lock lock(sync);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return codes.size() == 2; }));
  EXPECT_EQ(codes, (std::vector<uint16_t>{1, 3}));
  EXPECT_TRUE(log.Wait("handler failed"));
}

TEST(AsyncKivoMsgHandlerTest, MessagesWithoutHandlerAreFreedAndCounted) {
  TLogCapture log;
  TFakeClient client;
  // No handler is set, so each message put is freed on the handler thread and counted as dropped.
  TAsyncKivoMsgHandler handler(client, client);
  TKivoMsg a = Piece(kKivoXmlNotice, 4, 0), b = Piece(kKivoXmlNotice, 4, 0);
  a.GetInteger();
  b.GetInteger();
  // The id is formatted in hex, as the release line writes it.
  std::string parseA = "kivomsg$" + [&] {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(a.Id()));
    return std::string(buf);
  }() + " parse";
  ASSERT_TRUE(handler.Put(a));
  ASSERT_TRUE(handler.Put(b));
  // Freed by the handler thread: each leaves its parse line, and the loss is told at
  // release level with a running count.
  EXPECT_TRUE(log.Wait(parseA));
  EXPECT_TRUE(log.Wait("отброшено: связь с Ядром потеряна (всего отброшено: 2)"));
  EXPECT_EQ(log.Count("отброшено: связь с Ядром потеряна"), 2u);
}

}  // namespace
}  // namespace ostrel
