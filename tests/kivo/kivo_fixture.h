// Test helpers for the messaging library: a loopback TCP server driven by the test,
// and the recorder of link events that the library's notification function feeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::kivo_test {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kPatience = 10s;

// A frame as it travels: code and payload length (little-endian), then the payload.
std::string MakeFrame(std::uint16_t ACode, std::string_view APayload);

// One accepted connection.
class TestPeer {
 public:
  explicit TestPeer(int AFd);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // False when the connection is gone.
  bool Write(std::string_view ABytes);
  // Exactly ACount bytes, or nothing on end of stream or time-out.
  std::optional<std::string> Read(std::size_t ACount,
                                  std::chrono::milliseconds ATimeout = kPatience);
  // True when the other side closes within the time-out (any data is discarded).
  bool WaitClosed(std::chrono::milliseconds ATimeout = kPatience);
  void Close();

 private:
  bool WaitReadable(std::chrono::steady_clock::time_point ADeadline);
  int fFd;
};

// A listener on 127.0.0.1; port 0 picks a free one.
class TestServer {
 public:
  explicit TestServer(std::uint16_t APort = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return fPort; }
  std::unique_ptr<TestPeer> Accept(std::chrono::milliseconds ATimeout = kPatience);
  void Close();

 private:
  int fFd = -1;
  std::uint16_t fPort = 0;
};

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
std::uint16_t UnusedPort();

struct TEvent {
  std::int32_t fCode;
  std::uintptr_t fHandle;
  std::thread::id fThread;
};

// Records every event. With draining on, each 102 is answered the way the binding
// answers it: pick into a 64000-byte buffer, and into a larger one when PickMsg asks.
class EventLog {
 public:
  using THook = std::function<void(std::int32_t AEvent, std::uintptr_t AHandle)>;

  static EventLog& Instance();
  static std::int32_t Notify(std::int32_t AEvent, std::uintptr_t AHandle);

  void Reset(bool ADrain, THook AHook = nullptr);
  std::vector<std::int32_t> Codes(std::uintptr_t AHandle);
  std::vector<std::string> Frames(std::uintptr_t AHandle);
  std::vector<TEvent> Events();
  // Buffer sizes PickMsg asked for.
  std::vector<std::int32_t> Requests();
  bool WaitForCodes(std::uintptr_t AHandle, const std::vector<std::int32_t>& ACodes);
  bool WaitForFrames(std::uintptr_t AHandle, std::size_t ACount);
  std::size_t Count(std::uintptr_t AHandle, std::int32_t ACode);

 private:
  void Drain(std::uintptr_t AHandle);

  std::mutex fMutex;
  bool fDrain = true;
  THook fHook;
  std::vector<TEvent> fEvents;
  std::vector<std::pair<std::uintptr_t, std::string>> fFrames;
  std::vector<std::int32_t> fRequests;
};

// Each test registers the recorder and leaves the library shut down.
class KivoTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  EventLog& Log() { return EventLog::Instance(); }
  // Starts a link to AServer and accepts its connection (event 100 seen).
  std::uintptr_t Connect(TestServer& AServer, std::unique_ptr<TestPeer>& APeer);
};

}  // namespace ostrel::kivo_test
