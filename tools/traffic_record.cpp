// The soak's record of a kernel's traffic.
#include "tools/traffic_record.h"

#include <chrono>
#include <ctime>
#include <fstream>

#include "link/kernel_protocol.h"

namespace ostrel {

std::string WallClock() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // Milliseconds come from the epoch count modulo 1000; adding 1000 and dropping the first digit
  // pads them to three digits, e.g. 7 becomes "1007" and then "007".
  return std::string(text) + "." + std::to_string(1000 + ms.count()).substr(1);
}

std::string TTrafficRecord::OnFrame(const TPeerFrame& AFrame) {
  std::lock_guard lock(fSync);
  ++fFrames[AFrame.fCode];
  // Only a script-done payload of exactly 8 bytes is noted: script id from bytes 0 to 3 and status
  // from bytes 4 to 7, with the frame's connection. Other sizes are only counted.
  if (AFrame.fCode == kKivoScriptDone && AFrame.fPayload.size() == 8) {
    fDone.push_back({static_cast<int32_t>(DecodeFixed32(AFrame.fPayload.data())),
                     AFrame.fConnection,
                     static_cast<int32_t>(DecodeFixed32(AFrame.fPayload.data() + 4))});
  }
  if (AFrame.fCode != kKivoRegisterQuery) return "";
  // Uses the address OnAccept stored for this connection. With none stored, operator[] inserts an
  // empty string, so the line ends in a blank FROM.
  std::string line = WallClock() + " " + std::to_string(AFrame.fConnection) + " " +
                     fFrom[AFrame.fConnection];
  fRegistrations.push_back(line);
  return "registered " + line;
}

void TTrafficRecord::OnAccept(int32_t AConnection, const std::string& AFrom) {
  std::lock_guard lock(fSync);
  // A later accept on the same connection number replaces the earlier address.
  fFrom[AConnection] = AFrom;
}

void TTrafficRecord::OnEvent(int32_t AScriptId, int32_t AConnection) {
  std::lock_guard lock(fSync);
  fEvents.emplace_back(AScriptId, AConnection);
}

void TTrafficRecord::OnUnsent(int32_t AScriptId) {
  std::lock_guard lock(fSync);
  fUnsent.push_back(AScriptId);
}

bool TTrafficRecord::Write(const std::string& APath) const {
  std::lock_guard lock(fSync);
  // Written whole under a temporary name, so a reader never sees half a record.
  const std::string tmp = APath + ".tmp";
  {
    std::ofstream out(tmp);
    // Sections come in a fixed order. Frames are listed by ascending code because fFrames is a
    // map; the rest keep arrival order.
    for (const auto& [code, count] : fFrames) out << "frames " << code << " " << count << "\n";
    for (const auto& [id, connection] : fEvents) out << "event " << id << " " << connection << "\n";
    for (int32_t id : fUnsent) out << "unsent " << id << "\n";
    for (const TDone& d : fDone)
      out << "done " << d.fScriptId << " " << d.fConnection << " " << d.fStatus << "\n";
    for (const std::string& r : fRegistrations) out << "registered " << r << "\n";
    // On a failed flush the temporary file stays and APath is left untouched.
    if (!out.flush()) return false;
  }
  // False when the rename fails, in which case the temporary file remains.
  return std::rename(tmp.c_str(), APath.c_str()) == 0;
}

}  // namespace ostrel
