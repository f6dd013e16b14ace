// One outgoing link of the library: connects and reconnects to its host, cuts the
// received stream into frames for PickMsg, and writes queued frames in order.
// Socket work runs on the library's I/O thread; the public calls are thread-safe.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivo/frame_reader.h"

namespace ostrel::kivo {

class Notifier;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Received frames held beyond this pause reading until PickMsg takes some.
  static constexpr std::size_t kReceiveHighWater = 16u << 20;
  // SendMsg waits while this much is queued and not yet handed to the socket.
  static constexpr std::size_t kSendHighWater = 16u << 20;
  static constexpr std::chrono::milliseconds kNoTimeout{0};
  static constexpr std::chrono::milliseconds kRetryInterval{1000};

  Connection(asio::io_context& AIo, Notifier& ANotifier, std::uintptr_t AHandle,
             std::string AHost, std::uint16_t APort, std::size_t AReadSize);

  // Begins connecting.
  void Start();
  // Refuses further sends and closes the link; no events follow. What it throws away
  // unwritten is recorded as at a drop, on the I/O thread.
  void Stop();
  // Stop, and waits until the I/O thread has recorded what was thrown away. Not on the
  // I/O thread.
  void Close();

  // AWaitMs < 0: waits for room at most the send time-out; 0: not at all; else at most
  // that long. A full queue then gives KIVO_ERROR_FULL. With AReserve a small frame may
  // go into the reserve past the limit.
  std::int32_t Send(const char* AData, std::size_t ALength, std::int64_t AWaitMs = -1,
                    bool AReserve = false);
  // The kinds of frames thrown away unwritten at drops since the last call (see
  // TakeDiscarded of kivo.h).
  std::int32_t TakeDiscarded(std::uint16_t* ACodes, std::uint32_t* ACounts,
                             std::int32_t ACapacity);
  // Frames of ACode thrown away are kept whole (see KeepDiscarded of kivo.h).
  void KeepDiscarded(std::uint16_t ACode);
  std::int32_t TakeDiscardedFrame(char* ABuffer, std::int32_t* ALength);
  // kNoTimeout: senders wait for room as long as the link is up, and a silent peer
  // is never dropped.
  void SetSendTimeout(std::chrono::milliseconds ATimeout);
  std::int32_t Pick(char* ABuffer, std::int32_t* ALength);
  std::int32_t Info(unsigned char* ABlock);

 private:
  enum class TState { Waiting, Connecting, Online, Stopped };
  // A frame, or the part of it not yet written, in a send buffer: its code, its whole
  // size and where its bytes end.
  struct TQueuedFrame {
    std::uint16_t fCode;
    std::size_t fSize;
    std::size_t fEnd;
  };
  using TClock = std::chrono::steady_clock;

  // I/O thread only.
  void Attempt();
  void OnResolved(const asio::error_code& AError,
                  const asio::ip::tcp::resolver::results_type& AResults);
  void OnConnected(const asio::error_code& AError);
  void AttemptFailed();
  void Drop();
  void CloseSocket();
  void ArmTimer(TClock::time_point AWhen);
  void OnTimer();
  void Read();
  void OnRead(const asio::error_code& AError, std::size_t ACount, bool AIntoFrame);
  void Queue(std::vector<TFrame>& AFrames);
  void ResumeRead();
  std::size_t WriteDirect(const char* AData, std::size_t ALength);
  void WriteNext();
  void WriteSome();
  void WriteReady(const asio::error_code& AError);
  void OnWritten(const asio::error_code& AError, std::size_t ACount);
  void ArmStallTimer();
  void OnStallTimer();
  // Under fSendMutex: records the frames a drop throws away unwritten.
  void NoteDiscarded();
  void NoteFrames(const std::vector<TQueuedFrame>& AFrames, const std::vector<char>& ABuffer,
                  std::size_t AFrom);
  // Ends the link on the I/O thread: records and empties the send queue, closes the socket.
  void Halt();

  asio::io_context& fIo;
  Notifier& fNotifier;
  const std::uintptr_t fHandle;
  const std::string fHost;
  const std::uint16_t fPort;

  // I/O thread only.
  asio::ip::tcp::socket fSocket;
  asio::ip::tcp::resolver fResolver;
  asio::steady_timer fTimer;
  TState fState = TState::Waiting;
  std::uint64_t fGeneration = 0;  // bumped per attempt; stale completions are ignored
  std::uint64_t fTimerSeq = 0;
  TClock::time_point fLastAttempt{};
  std::vector<char> fReadBuffer;
  FrameReader fReader;
  std::vector<TFrame> fCompleted;
  bool fReading = false;
  std::vector<char> fWriteBuffer;
  std::size_t fWriteOffset = 0;
  std::vector<TQueuedFrame> fWriteFrames;
  bool fWriteInFlight = false;
  asio::steady_timer fStallTimer;
  TClock::time_point fLastProgress{};  // the peer last took bytes of fWriteBuffer

  // Link state and the send queue.
  std::mutex fSendMutex;
  std::condition_variable fSendRoom;
  bool fOnline = false;
  bool fStopped = false;
  bool fWriteScheduled = false;  // fPending is being written by the I/O thread
  int fSocketFd = -1;            // set while online
  std::vector<char> fPending;
  std::vector<TQueuedFrame> fPendingFrames;
  std::size_t fReserveUsed = 0;  // taken past the limit since the queue was last handed on
  std::map<std::uint16_t, std::uint32_t> fDiscarded;  // by code, until taken
  std::vector<std::uint16_t> fKeptCodes;
  std::deque<std::string> fKept;  // whole frames of fKeptCodes thrown away, until taken
  std::uint32_t fPeerAddress = 0;  // host order
  std::uint16_t fPeerPort = 0;
  std::atomic<std::int64_t> fSendTimeoutMs{0};

  // Received frames waiting for PickMsg.
  std::mutex fReceiveMutex;
  std::deque<TFrame> fFrames;
  std::size_t fQueuedBytes = 0;
  bool fArmed = true;  // the next waiting frame raises event 102
  bool fReadPaused = false;
};

}  // namespace ostrel::kivo
