// Assembly buffer.
#include "link/kivo_assbuffer.h"

#include <cstdio>

namespace ostrel {
namespace {
// A result longer than 47 characters is truncated by snprintf.
std::string Hex(const char* AFormat, unsigned ACode, unsigned ASerial) {
  char buf[48];
  std::snprintf(buf, sizeof(buf), AFormat, ACode, ASerial);
  return buf;
}
}  // namespace

TKivoAssbuffer::TKivoAssbuffer(TKivoAssbufferLogFunc ALogFunc) : fLogFunc(std::move(ALogFunc)) {}

// Frees any partial messages still stored.
TKivoAssbuffer::~TKivoAssbuffer() { Clear(); }

void TKivoAssbuffer::Log(const std::string& AText) const {
  if (fLogFunc) fLogFunc(AText, llDebug);
}

void TKivoAssbuffer::Put(const TKivoMsg& AMsg) {
  const uint8_t* data = AMsg.Cursor();
  const uint16_t code = AMsg.Code();
  const uint32_t n = AMsg.Available();
  std::lock_guard lock(fSync);
  auto it = fStorage.find(code);
  const bool fresh = it == fStorage.end();
  // The first piece of a code creates the stored message; later pieces of that code only append to
  // it.
  if (fresh) {
    it = fStorage.emplace(code, TKivoMsg()).first;
    it->second.New(code, n, true);
  }
  TKivoMsg& stored = it->second;
  stored.PutData(data, n);
  char tail[64];
  // Names the incoming piece's id and byte count, next to the stored message's id.
  std::snprintf(tail, sizeof(tail), " +kivomsg$%x/%u", static_cast<unsigned>(AMsg.Id()), n);
  if (fresh) {
    Log(Hex("new 0x%.4x#%.8x", code, static_cast<unsigned>(stored.Id())) + tail);
  } else {
    Log(Hex("put 0x%.4x#%.8x", code, static_cast<unsigned>(stored.Id())) + tail + "<" +
        std::to_string(stored.Capacity()));
  }
}

bool TKivoAssbuffer::Get(uint16_t ACode, TKivoMsg& AMsg) {
  std::lock_guard lock(fSync);
  auto it = fStorage.find(ACode);
  if (it == fStorage.end()) return false;
  try {
    AMsg = std::move(it->second);
    // Erasing the entry makes the next Put of this code start a new message.
    fStorage.erase(it);
    AMsg.Reload();
    Log(Hex("get 0x%.4x#%.8x", ACode, static_cast<unsigned>(AMsg.Id())) + " =" + AMsg.ToString());
  } catch (...) {
    // On failure AMsg is emptied before the exception propagates.
    AMsg = TKivoMsg();
    throw;
  }
  return true;
}

void TKivoAssbuffer::Clear() {
  std::lock_guard lock(fSync);
  const size_t count = fStorage.size();
  // Each stored message is freed before the map is cleared, and the count is logged.
  for (auto& [code, msg] : fStorage) msg.Free();
  fStorage.clear();
  Log("clear (" + std::to_string(count) + ")");
}

}  // namespace ostrel
