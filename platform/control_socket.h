// The running service's control channel: a Unix stream socket beside the instance
// lock, for its owner and root only, that takes one request line and answers one line.
// "-reload" speaks it so that a reload's outcome reaches the one who asked.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ostrel {

// Answers one request (the line without its end) with one line.
using TControlHandler = std::function<std::string(const std::string& ARequest)>;

// "<InstanceLockDir(AManagerRuntime)>/control"; empty when that folder cannot be had.
std::string ControlSocketPath(const std::string& AManagerRuntime);

class TControlSocket {
 public:
  TControlSocket() = default;
  TControlSocket(const TControlSocket&) = delete;
  TControlSocket& operator=(const TControlSocket&) = delete;
  ~TControlSocket() { Close(); }

  // Binds APath (a socket left there is replaced: the caller holds the instance
  // lock) and serves one client at a time on a thread of its own. 0 or errno.
  int Open(const std::string& APath, TControlHandler AHandler);
  // Ends the thread and removes the socket. Open and Close may come from different
  // threads (the service's start and the exit path).
  void Close();

  // A request line may not be longer; a client has this long to send it.
  static constexpr size_t kMaxRequest = 256;
  static constexpr std::chrono::milliseconds kRequestTime{5000};

 private:
  void CloseLocked();
  void Serve();
  void Answer(int AClient);

  std::mutex fLock;  // Open and Close; the thread reads what Open set before it began

  int fListener = -1;
  int fWake[2] = {-1, -1};
  std::string fPath;
  TControlHandler fHandler;
  std::thread fThread;
};

// Sends ARequest to the socket at APath and waits up to ATimeout for the answer
// line. Empty, with AError set (errno, or ETIMEDOUT), when none came.
std::optional<std::string> AskControlSocket(const std::string& APath, const std::string& ARequest,
                                            std::chrono::milliseconds ATimeout, int& AError);

}  // namespace ostrel
