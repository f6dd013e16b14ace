// Plays the kernel for the real ss over loopback: starts the server in a private
// folder, sends numbered XDEV2 events paced at a rate or with a bounded number in
// flight, and times each event from its send to its script-done message.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/kernel_events.h"
#include "tools/kernel_peer.h"

namespace ostrel {

using TClock = std::chrono::steady_clock;

// The fields of the XDEV2 notices the driver sends.
extern const TNoticeFields kLoadXdevFields;

struct TLoadResult {
  int32_t fSent = 0;
  int32_t fDone = 0;
  int32_t fOk = 0;                  // script-done with status 1
  std::vector<double> fLatencyUs;   // send to script-done, per finished event
  double fSeconds = 0;              // first send to last script-done
  double EventsPerSecond() const { return fSeconds > 0 ? fDone / fSeconds : 0; }
};

class TLoadDriver {
 public:
  struct TOptions {
    std::string fSsPath;                // the ss executable
    std::vector<std::string> fWrapper;  // e.g. valgrind and its options; empty: none
    int fRequestTimeout = 5;            // seconds
    std::vector<std::string> fSsArgs;   // further parameters of ss
    // State queries are answered this late (a slow kernel); 0: at once.
    std::chrono::milliseconds fAnswerDelay{0};
    std::chrono::seconds fStartTimeout{60};
  };

  explicit TLoadDriver(TOptions AOptions);
  ~TLoadDriver();
  TLoadDriver(const TLoadDriver&) = delete;
  TLoadDriver& operator=(const TLoadDriver&) = delete;

  // Starts ss and waits until it has registered; raises std::runtime_error.
  void Start();
  // Ends ss with SIGTERM (SIGKILL after the time-out); its exit code or -1.
  int Stop(std::chrono::seconds ATimeout = std::chrono::seconds(60));
  pid_t Pid() const { return fPid; }
  // Resident memory of ss in KiB (0 when it is not running).
  long RssKb() const;
  const std::filesystem::path& Folder() const { return fDir; }

  // Answer (or, with no value, withhold) state query ACode for ACustNum.
  void SetState(uint16_t ACode, const std::string& ACustNum, std::optional<int32_t> AValue);

  // ACount events at ARate per second; waits for their script-done messages.
  // ABurst events back to back ARate times per second, ACount in all.
  TLoadResult RunPaced(const std::string& AScript, int32_t ACount, double ARate,
                       int32_t ABurst = 1);
  // ACount events, never more than AInFlight without their script-done; AEach is
  // called after every AEachCount finished events (for memory samples).
  TLoadResult RunWindow(const std::string& AScript, int32_t ACount, int32_t AInFlight,
                        int32_t AEachCount = 0, const std::function<void(int32_t)>& AEach = {});

  // One event; returns its id without waiting. AWhole: the script in one frame, not
  // in pieces (a large frame).
  int32_t SendOne(const std::string& AScript, bool AWhole = false);
  // With AReading false the kernel stops reading what the server sends (it hangs).
  void SetKernelReading(bool AReading) { fPeer.SetReading(AReading); }
  // Time of the script-done message of AId; empty on time-out.
  std::optional<TClock::time_point> WaitDoneOf(int32_t AId, std::chrono::milliseconds ATimeout);
  // Waits until ACount state queries of ACode have come in all.
  bool WaitQueries(uint16_t ACode, size_t ACount, std::chrono::milliseconds ATimeout);

  // Numbers the scripts reported as command texts ("12,34,..." in custnum) so far.
  std::vector<double> ReportedNumbers() const;
  void ClearReported();

 private:
  void OnFrame(const TPeerFrame& AFrame);
  void AnswerLate(const TPeerFrame& AFrame);
  void AnswerDueQueries();
  void WaitRegistered();
  TLoadResult Collect(int32_t AFirst, int32_t ACount, TClock::time_point AStart);

  TOptions fOptions;
  std::filesystem::path fDir;
  TKernelPeer fPeer;
  std::unique_ptr<TKernelSim> fSim;
  pid_t fPid = -1;

  mutable std::mutex fSync;
  std::condition_variable fChanged;
  int32_t fNextId = 1000;
  // Per event id: send time, script-done time and status.
  std::vector<TClock::time_point> fSentAt, fDoneAt;
  std::vector<int32_t> fStatus;
  int32_t fDoneCount = 0;
  std::vector<size_t> fQueries = std::vector<size_t>(65536, 0);
  std::vector<double> fReported;

  // Queries waiting for their late answer, in the order they came (one delay for all).
  std::deque<std::pair<TClock::time_point, TPeerFrame>> fLate;
  bool fStopping = false;
  std::thread fLateAnswerer;
};

}  // namespace ostrel
