// Round trip of frames through the messaging library over loopback, side by side with
// a plain blocking-socket client sending the same frames to the same echo server.
// Each iteration sends a batch of frames and waits until all have come back.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kivo/kivo.h"
#include "link/kernel_protocol.h"

namespace {

using TClock = std::chrono::steady_clock;

// Layout: a 16-bit notice code, a 32-bit length of the body after the header, then 'f' filler. A
// 60-byte frame carries 60 - kKivoHeaderSize. AFrameSize is assumed to be at least the header
// size.
std::string MakeFrame(std::size_t AFrameSize) {
  std::string frame(AFrameSize, 'f');
  ostrel::EncodeFixed16(frame.data(), ostrel::kKivoXmlNotice);
  ostrel::EncodeFixed32(frame.data() + 2,
                        static_cast<std::uint32_t>(AFrameSize - ostrel::kKivoHeaderSize));
  return frame;
}

// Loops over partial sends and gives up silently on error or a closed peer, so a caller sees the
// loss only as a missing echo. MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE.
void SendAll(int AFd, const char* AData, std::size_t ALength) {
  while (ALength > 0) {
    ssize_t sent = ::send(AFd, AData, ALength, MSG_NOSIGNAL);
    if (sent <= 0) return;
    AData += sent;
    ALength -= static_cast<std::size_t>(sent);
  }
}

void NoDelay(int AFd) {
  int one = 1;
  ::setsockopt(AFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Echoes every byte back on each accepted connection, one thread per connection.
class EchoServer {
 public:
  // Binds port 0 on loopback so a free port is chosen, then reads it back into fPort. The acceptor
  // starts last, once the listener is ready.
  EchoServer() {
    fListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 ||
        ::listen(fListener, 8) < 0)
      throw std::runtime_error("echo server: cannot listen");
    socklen_t size = sizeof(address);
    ::getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &size);
    fPort = ntohs(address.sin_port);
    fAcceptor = std::thread([this] { AcceptLoop(); });
  }

  // Order matters. Shutting the listener makes the blocked accept fail, so AcceptLoop returns and
  // can be joined. Shutting each peer then ends its echo thread's recv so those threads can be
  // joined. Descriptors are closed only after no thread uses them.
  ~EchoServer() {
    ::shutdown(fListener, SHUT_RDWR);
    fAcceptor.join();
    ::close(fListener);
    {
      std::lock_guard lock(fMutex);
      for (int peer : fPeers) ::shutdown(peer, SHUT_RDWR);
    }
    for (std::thread& echo : fEchoes) echo.join();
    for (int peer : fPeers) ::close(peer);
  }

  std::uint16_t Port() const { return fPort; }

 private:
  void AcceptLoop() {
    for (;;) {
      // A failed accept ends the loop; this is how the destructor stops it.
      int peer = ::accept(fListener, nullptr, nullptr);
      if (peer < 0) return;
      NoDelay(peer);
      // The lock guards fPeers and fEchoes against the destructor reading them.
      std::lock_guard lock(fMutex);
      fPeers.push_back(peer);
      // Each echo thread copies its descriptor and returns when recv reports close or error, for
      // example after the destructor's shutdown.
      fEchoes.emplace_back([peer] {
        std::vector<char> buffer(1 << 16);
        for (;;) {
          ssize_t got = ::recv(peer, buffer.data(), buffer.size(), 0);
          if (got <= 0) return;
          SendAll(peer, buffer.data(), static_cast<std::size_t>(got));
        }
      });
    }
  }

  int fListener = -1;
  std::uint16_t fPort = 0;
  std::thread fAcceptor;
  std::mutex fMutex;
  std::vector<int> fPeers;
  std::vector<std::thread> fEchoes;
};

// Frames received so far, and a way to wait for a count.
struct TReceived {
  std::mutex fMutex;
  std::condition_variable fChanged;
  std::uint64_t fFrames = 0;
  std::uint64_t fBytes = 0;

  // Counters change under the lock, and waiters are notified after it is released.
  void Add(std::uint64_t AFrames, std::uint64_t ABytes) {
    {
      std::lock_guard lock(fMutex);
      fFrames += AFrames;
      fBytes += ABytes;
    }
    fChanged.notify_all();
  }
  // AFrames is a running total, not a per-batch count; the result is false when 30 seconds pass
  // without reaching it.
  bool WaitFor(std::uint64_t AFrames) {
    std::unique_lock lock(fMutex);
    return fChanged.wait_for(lock, std::chrono::seconds(30), [&] { return fFrames >= AFrames; });
  }
};

// Measured rates by benchmark name, for the closing comparison.
std::map<std::string, double>& Rates() {
  // Report fills this during the runs and PrintComparison reads it afterwards. Keys are the kind
  // followed by the frame size, for example "plain60".
  static std::map<std::string, double> rates;
  return rates;
}

void Report(benchmark::State& AState, const std::string& AKind, std::uint64_t AFrames,
            std::size_t AFrameSize, TClock::duration AElapsed) {
  // Items are frames and bytes are frames times frame size; the benchmark library turns both into
  // per-second rates.
  AState.SetItemsProcessed(static_cast<std::int64_t>(AFrames));
  AState.SetBytesProcessed(static_cast<std::int64_t>(AFrames * AFrameSize));
  double seconds = std::chrono::duration<double>(AElapsed).count();
  // A later run of the same benchmark overwrites the earlier rate, and a zero duration records
  // nothing.
  if (seconds > 0) Rates()[AKind + std::to_string(AFrameSize)] = static_cast<double>(AFrames) / seconds;
}

// Plain client: one blocking socket; this thread writes, a reader thread counts.
void BM_PlainEcho(benchmark::State& AState) {
  const auto frameSize = static_cast<std::size_t>(AState.range(0));
  const auto batch = static_cast<std::uint64_t>(AState.range(1));
  EchoServer server;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
    AState.SkipWithError("connect failed");
    ::close(fd);
    return;
  }
  NoDelay(fd);
  TReceived received;
  // Turns the byte stream into whole frames. With 60-byte frames, reads of 100 then 80 bytes give
  // 1 frame (40 left over), then 2 frames (0 left). It ends when the shutdown below makes recv
  // return 0.
  std::thread reader([&] {
    std::vector<char> buffer(1 << 16);
    std::uint64_t pending = 0;
    for (;;) {
      ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) return;
      pending += static_cast<std::uint64_t>(got);
      std::uint64_t frames = pending / frameSize;
      pending %= frameSize;
      if (frames) received.Add(frames, frames * frameSize);
    }
  });

  std::string frame = MakeFrame(frameSize);
  std::uint64_t sent = 0;
  // Timing spans every iteration, so the rate covers the whole benchmark loop rather than one
  // batch.
  auto started = TClock::now();
  for (auto _ : AState) {
    // Reading happens on another thread because writing a whole batch unread could fill the socket
    // buffers both ways and stall this thread and the echo thread.
    for (std::uint64_t i = 0; i < batch; ++i) SendAll(fd, frame.data(), frame.size());
    sent += batch;
    // sent is a running total, matched against the cumulative count in received.
    if (!received.WaitFor(sent)) AState.SkipWithError("echo timed out");
  }
  Report(AState, "plain", sent, frameSize, TClock::now() - started);
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
}

// Library client: SendMsg from this thread, the notification thread drains.
TReceived* gLibraryReceived = nullptr;
// Set by the notification callback and polled by BM_LibraryEcho on another thread, hence atomic.
std::atomic<bool> gLibraryConnected{false};

// Drains every queued frame per notification. A positive PickMsg result counts as one frame taken.
// A zero with length above the buffer size is treated as a request for a bigger buffer, so the
// heap buffer grows and the pick is retried. Any other result ends the loop.
std::int32_t LibraryNotify(std::int32_t AEvent, std::uintptr_t AHandle) {
  if (AEvent == KIVO_EVENT_CONNECTED) gLibraryConnected = true;
  if (AEvent != KIVO_EVENT_RECEIVED) return 0;
  std::vector<char> heap;
  char local[64000];
  char* buffer = local;
  std::int32_t size = sizeof(local);
  std::uint64_t frames = 0, bytes = 0;
  for (;;) {
    std::int32_t length = size;
    std::int32_t result = PickMsg(AHandle, buffer, &length);
    if (result > 0) {
      ++frames;
      bytes += static_cast<std::uint64_t>(result);
      // After a large frame the next pick goes back to the stack buffer, while heap keeps its
      // capacity for the next large one.
      buffer = local;
      size = sizeof(local);
    } else if (result == 0 && length > size) {
      heap.resize(static_cast<std::size_t>(length));
      buffer = heap.data();
      size = length;
    } else {
      break;
    }
  }
  gLibraryReceived->Add(frames, bytes);
  return 0;
}

void BM_LibraryEcho(benchmark::State& AState) {
  const auto frameSize = static_cast<std::size_t>(AState.range(0));
  const auto batch = static_cast<std::uint64_t>(AState.range(1));
  EchoServer server;
  TReceived received;
  // The globals are set before StartClient because the callback can fire as soon as the client
  // connects.
  gLibraryReceived = &received;
  gLibraryConnected = false;
  SetNotificationFunction(&LibraryNotify);
  std::uintptr_t handle = StartClient("127.0.0.1", server.Port(), 64000);
  // Waits up to 10 seconds for the connected event; the run proceeds after the deadline even if
  // the event never came.
  auto deadline = TClock::now() + std::chrono::seconds(10);
  while (!gLibraryConnected && TClock::now() < deadline) std::this_thread::yield();

  std::string frame = MakeFrame(frameSize);
  auto length = static_cast<std::int32_t>(frame.size());
  std::uint64_t sent = 0;
  auto started = TClock::now();
  for (auto _ : AState) {
    for (std::uint64_t i = 0; i < batch; ++i) {
      if (SendMsg(handle, frame.data(), length) != length) {
        AState.SkipWithError("SendMsg failed");
        break;
      }
    }
    sent += batch;
    if (!received.WaitFor(sent)) AState.SkipWithError("echo timed out");
  }
  Report(AState, "library", sent, frameSize, TClock::now() - started);
  // The library is torn down before received leaves scope, since the callback writes through
  // gLibraryReceived.
  StopClient(handle);
  ExitDLL();
  SetNotificationFunction(nullptr);
  gLibraryReceived = nullptr;
}

// Arguments: frame size, frames per iteration.
BENCHMARK(BM_PlainEcho)->Args({60, 2000})->Args({60000, 50})->UseRealTime();
// The two arguments become range(0) and range(1); real time is used because the work happens on
// other threads.
BENCHMARK(BM_LibraryEcho)->Args({60, 2000})->Args({60000, 50})->UseRealTime();

void PrintComparison() {
  std::printf("\nlibrary / plain (frames per second):\n");
  // A size lacking either rate, for example when one benchmark was filtered out, is skipped.
  for (std::size_t frameSize : {60, 60000}) {
    auto plain = Rates().find("plain" + std::to_string(frameSize));
    auto library = Rates().find("library" + std::to_string(frameSize));
    if (plain == Rates().end() || library == Rates().end()) continue;
    // MB/s is frames per second times the frame size in millions of bytes: 20000 f/s of 60-byte
    // frames is 1.2 MB/s.
    double megabytes = static_cast<double>(frameSize) / 1e6;
    std::printf("  %5zu-byte frames: plain %9.0f f/s %7.1f MB/s, library %9.0f f/s %7.1f MB/s,"
                " ratio %.2f\n",
                frameSize, plain->second, plain->second * megabytes, library->second,
                library->second * megabytes, library->second / plain->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Printed after the benchmarks, once Rates has been filled.
  PrintComparison();
  return 0;
}
