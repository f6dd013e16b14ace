// The kernel's side of script events for the simulator and the tests: compressed
// script blocks sent in pieces before XDEV, XDEV2 and Contact ID notices, answers to
// the five state queries from a table, the script-done count, and request decoding.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/kernel_protocol.h"
#include "tools/kernel_peer.h"

namespace ostrel {

// Field elements of a notice, in order: ("CustNum", "101") gives <CustNum>101</CustNum>.
using TNoticeFields = std::vector<std::pair<std::string, std::string>>;

// A compressed block: 4-byte little-endian size (the real one unless AAnnounced is
// given), then the zlib stream of AData.
std::string CompressBlock(const std::string& AData, std::optional<int32_t> AAnnounced = {});
// ABytes cut into pieces of at most APieceSize bytes (one empty piece for no bytes).
std::vector<std::string> SplitPieces(const std::string& ABytes, size_t APieceSize);
// "<" + AFirst + "/>" followed by the field elements.
std::string NoticeXml(const std::string& AFirst, const TNoticeFields& AFields);

// The request name of a code the server sends ("GetStateByCustNum", "ScriptDone"...),
// or "" for another code.
std::string RequestName(uint16_t ACode);
// The answer element of a state query code ("CUSTSTATE" for 1589...), or "".
std::string AnswerName(uint16_t ACode);
// The text of element AName in AText ("" when absent); no nesting is expected.
std::string ElementText(const std::string& AText, const std::string& AName);
// A readable line for a frame the server sent.
std::string DescribeRequest(uint16_t ACode, const std::string& APayload);

// One answer to a state query: a value (none: the query is seen, never answered),
// sent after a delay.
struct TStateAnswer {
  std::optional<int32_t> fValue;
  int32_t fDelayMs = 0;
};
// Answers given in turn, the last one repeated: "1,3,3", "withhold" (or "-") for no
// answer, "3@1500" for 3 after 1500 ms. Raises std::invalid_argument naming the bad item.
std::vector<TStateAnswer> ParseStateAnswers(const std::string& AText);

class TKernelSim {
 public:
  // The peer must outlive the simulator; the caller routes received frames to OnFrame.
  explicit TKernelSim(TKernelPeer& APeer, size_t APieceSize = 1000);
  // Delayed answers not yet sent are dropped.
  ~TKernelSim();
  TKernelSim(const TKernelSim&) = delete;
  TKernelSim& operator=(const TKernelSim&) = delete;

  // Script texts are UTF-8 here and go on the wire in Windows-1251.
  bool SendXdev(const std::string& AScript, const TNoticeFields& AFields);
  bool SendXdev2(int32_t AScriptId, const std::string& AScript, const TNoticeFields& AFields);
  bool SendContactId(const std::string& AScript, const TNoticeFields& AFields);
  // A code-36 notice with AXml compressed (AAnnounced: a size that may lie).
  bool SendNotice(const std::string& AXml, std::optional<int32_t> AAnnounced = {});
  bool SendPieces(uint16_t ACode, const std::string& ABytes);

  // Sets the answer to query ACode (1589, 1590, 1613, 1614, 1615) for ACustNum;
  // no value: the query is seen but not answered. Queries not in the table are not
  // answered either.
  void SetState(uint16_t ACode, const std::string& ACustNum, std::optional<int32_t> AValue);
  // The answers to successive queries ACode of ACustNum, in turn; the last repeats.
  void SetStates(uint16_t ACode, const std::string& ACustNum, std::vector<TStateAnswer> AAnswers);

  // Handles one received frame: answers state queries from the table and counts
  // script-done messages. Returns the lines to print (the request, then the answer).
  std::vector<std::string> OnFrame(const TPeerFrame& AFrame);

  // Answers REGISTER_QUERY itself with REGISTER_REPLY of AKind (for a peer whose own
  // answer is off), so that WaitRegistered can tell when the reply has gone out.
  void AnswerRegistration(int32_t AKind) { fRegisterKind = AKind; }
  bool WaitRegistered(size_t ACount, std::chrono::milliseconds ATimeout) const;
  // The connection whose registration was answered last; 0 before any.
  int32_t RegisteredConnection() const;

  // Script-done messages received so far: (script id, status).
  std::vector<std::pair<int32_t, int32_t>> Done() const;
  // Waits until at least ACount script-done messages have come.
  bool WaitDone(size_t ACount, std::chrono::milliseconds ATimeout) const;

 private:
  TKernelPeer& fPeer;
  size_t fPieceSize;
  mutable std::mutex fSync;
  mutable std::condition_variable fChanged;
  struct TAnswers {
    std::vector<TStateAnswer> fList;
    size_t fNext = 0;
  };
  std::optional<TStateAnswer> NextAnswer(uint16_t ACode, const std::string& ACustNum);
  void SendLater(std::string AXml, int32_t ADelayMs);
  // The thread that sends delayed answers when they are due.
  void SendDue();

  std::map<std::pair<uint16_t, std::string>, TAnswers> fStates;
  std::multimap<std::chrono::steady_clock::time_point, std::string> fLater;  // delayed answers
  std::thread fLaterThread;
  bool fStopping = false;
  std::vector<std::pair<int32_t, int32_t>> fDone;
  int32_t fRegisterKind = -1;
  size_t fRegistered = 0;
  int32_t fRegisteredConnection = 0;
};

}  // namespace ostrel
