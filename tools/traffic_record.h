// What a kernel saw of the server over a long run: frames received by code, numbered
// events sent and the script-done reports that came for them, each with the connection
// it went over, and the registrations with their times. Written out for the soak.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/kernel_peer.h"

namespace ostrel {

class TTrafficRecord {
 public:
  // Counts the frame; a script-done and a registration are also noted. Returns a line
  // to print for a registration ("" otherwise).
  std::string OnFrame(const TPeerFrame& AFrame);
  void OnAccept(int32_t AConnection, const std::string& AFrom);
  // A numbered event sent over AConnection (0: the connection changed meanwhile).
  void OnEvent(int32_t AScriptId, int32_t AConnection);
  // A numbered event not sent: no connection with a registered server.
  void OnUnsent(int32_t AScriptId);
  // Lines "frames CODE COUNT", "event ID CONNECTION", "unsent ID", "done ID CONNECTION
  // STATUS", "registered TIME CONNECTION FROM"; false when the file cannot be written.
  bool Write(const std::string& APath) const;

 private:
  mutable std::mutex fSync;
  std::map<uint16_t, uint64_t> fFrames;
  std::vector<std::pair<int32_t, int32_t>> fEvents;
  std::vector<int32_t> fUnsent;
  struct TDone {
    int32_t fScriptId, fConnection, fStatus;
  };
  std::vector<TDone> fDone;
  std::map<int32_t, std::string> fFrom;
  std::vector<std::string> fRegistrations;
};

// The local wall-clock time with milliseconds, "2026-12-14 10:43:18.123".
std::string WallClock();

}  // namespace ostrel
