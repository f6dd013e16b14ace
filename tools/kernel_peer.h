// A kernel stand-in on a TCP port (127.0.0.1 unless told): accepts one connection at a
// time or serves several at once, reads and records the frames it receives, answers
// registration and identity queries, and sends frames on request to the newest
// connection. Used by kernel-sim and by the tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {

struct TPeerFrame {
  uint16_t fCode = 0;
  std::string fPayload;  // raw payload bytes
  std::chrono::steady_clock::time_point fTime;
  int32_t fConnection = 0;  // the connection's number, 1 for the first accepted
};

// One frame as bytes: 2-byte code, 4-byte length (little-endian), payload.
std::string EncodeFrame(uint16_t ACode, const std::string& APayload);
// Little-endian field helpers for building payloads.
std::string WordBytes(uint16_t AValue);
std::string IntegerBytes(int32_t AValue);

class TKernelPeer {
 public:
  struct TOptions {
    uint16_t fPort = 0;             // 0: any free port
    int32_t fRegisterKind = 11;     // REGISTER_REPLY kind; < 0: do not answer
    bool fAnswerWhois = true;       // answer WHOIS_QUERY with WHOIS_REPLY
    std::string fWhoisText = "kernel-sim";
    std::string fAddress = "127.0.0.1";  // IPv4 address to listen on
    // Several connections at once: a new one becomes the one frames are sent to, and
    // older ones are read until their other side closes them.
    bool fConcurrent = false;
    bool fKeepFrames = true;  // off: frames go only to the frame callback
    int fReceiveBuffer = 0;   // bytes of a connection's receive buffer; 0: the system's
  };

  TKernelPeer();
  explicit TKernelPeer(TOptions AOptions);
  ~TKernelPeer();
  TKernelPeer(const TKernelPeer&) = delete;
  TKernelPeer& operator=(const TKernelPeer&) = delete;

  // Listens and starts the serving thread; raises std::runtime_error on failure. After
  // a Stop it listens on the same port again (a kernel that restarts).
  void Start();
  // Closes the connection and the listener and ends the thread.
  void Stop();
  uint16_t Port() const { return fPort; }

  // Called on the serving thread for every received frame (before auto-answers).
  void SetOnFrame(std::function<void(const TPeerFrame&)> AOnFrame);
  // Called on the serving thread for every accepted connection: its number and the
  // address it came from.
  void SetOnAccept(std::function<void(int32_t AConnection, const std::string& AFrom)> AOnAccept);

  // Sends raw bytes on the current connection; false when there is none.
  bool SendRaw(const std::string& ABytes);
  bool SendFrame(uint16_t ACode, const std::string& APayload) {
    return SendRaw(EncodeFrame(ACode, APayload));
  }
  // Closes the current connection (the listener stays).
  void DropConnection();
  // Closes the sending side of the current connection, as a kernel that ends it does,
  // and reads on until the other side closes too: nothing written to it is lost.
  void HangUp();
  // The number of the connection frames are sent to now; 0 for none.
  int32_t CurrentConnection() const;
  // With AReading false the peer stops reading the connection (a kernel that hangs):
  // what the server sends piles up in the sockets. True reads again.
  void SetReading(bool AReading);

  bool Connected() const;
  bool WaitConnected(std::chrono::milliseconds ATimeout) const;
  int32_t Connections() const;  // accepted so far
  bool WaitConnections(int32_t ACount, std::chrono::milliseconds ATimeout) const;
  // Waits for the n-th (0-based) received frame with code ACode; copies it out.
  std::optional<TPeerFrame> WaitFrame(uint16_t ACode, size_t AIndex,
                                      std::chrono::milliseconds ATimeout) const;
  std::vector<TPeerFrame> Frames() const;
  // Whether a received frame satisfies APredicate; no copies of the frames.
  bool HasFrame(const std::function<bool(const TPeerFrame&)>& APredicate) const;
  void ClearFrames();

 private:
  struct TConnection {
    int fFd;
    int32_t fNumber;
    std::string fBuffer;
  };
  void Serve();
  void Accept(std::vector<TConnection>& AConnections);
  // Reads what has come; false when the connection ended or broke the framing.
  bool ReadSome(TConnection& AConnection);
  void Close(std::vector<TConnection>& AConnections, size_t AIndex);
  void Answer(const TPeerFrame& AFrame);
  void CloseFd(int& AFd);
  void Wake();
  bool DrainWake();

  TOptions fOptions;
  uint16_t fPort = 0;
  int fListenFd = -1;
  int fWakeFds[2] = {-1, -1};
  std::thread fThread;
  std::atomic<bool> fStopping{false};
  std::atomic<bool> fReading{true};

  mutable std::mutex fSync;
  mutable std::condition_variable fChanged;
  int fConnFd = -1;
  int32_t fConnNumber = 0;
  int32_t fConnections = 0;
  std::vector<TPeerFrame> fFrames;
  std::function<void(const TPeerFrame&)> fOnFrame;
  std::function<void(int32_t, const std::string&)> fOnAccept;
  std::mutex fSendSync;
};

}  // namespace ostrel
