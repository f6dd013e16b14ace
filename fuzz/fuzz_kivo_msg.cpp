// A received frame through TKivoMsg: Load, then a sequence of readers, rewinds and
// texts chosen by the input. Input: n (byte), n operation bytes, the frame.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "fuzz/fuzz_support.h"
#include "link/kivo_msg.h"

namespace ostrel {
namespace {

class TCheckLink : public ILink {
 public:
  bool Send(const void* AData, uint32_t ALen) override {
    if (ALen < kKivoHeaderSize) std::abort();
    // Touch every byte so that ASan sees a frame that runs past its buffer.
    const auto* p = static_cast<const uint8_t*>(AData);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < ALen; ++i) sum += p[i];
    fSum += sum;
    return true;
  }
  uint32_t fSum = 0;
};

void CheckState(const TKivoMsg& AMsg) {
  if (AMsg.Available() > AMsg.Length()) std::abort();
  if (!AMsg.HasBuffer() && (AMsg.Available() != 0 || AMsg.Cursor() != nullptr)) std::abort();
}

int32_t CountOf(const TKivoMsg& AMsg, uint8_t AArg) {
  return AArg == 15 ? static_cast<int32_t>(AMsg.Available()) : AArg - 1;
}

void RunOperation(TKivoMsg& AMsg, uint8_t AOp, const std::string& AFrame) {
  const uint8_t arg = AOp >> 4;
  std::vector<uint8_t> stream;
  switch (AOp & 15) {
    case 0: AMsg.GetWord(7, arg & 1 ? "w" : ""); break;
    case 1: AMsg.GetInteger(-1, arg & 1, arg & 2 ? "i" : ""); break;
    case 2: AMsg.GetString(-1, "s"); break;
    case 3: AMsg.GetString(CountOf(AMsg, arg)); break;
    case 4: AMsg.GetToStream(stream, CountOf(AMsg, arg), "t"); break;
    case 5: AMsg.GetText(false); break;
    case 6: AMsg.GetText(true); break;
    case 7: AMsg.ReadCompressed(stream); break;
    case 8: AMsg.Decompress(); break;
    case 9: AMsg.CopyTo(stream); break;
    case 10:
      (void)AMsg.ToString();
      (void)AMsg.ToByteString();
      break;
    case 11: AMsg.Reload(); break;
    case 12: AMsg.Reset(); break;
    case 13:
      if (AMsg.HasBuffer()) {
        TCheckLink link;
        AMsg.Send(link);
      }
      break;
    case 14: {  // a copy shares the buffer and reads on its own cursor state
      TKivoMsg copy = AMsg;
      copy.GetInteger();
      copy.GetString(-1);
      break;
    }
    default: {
      std::vector<uint8_t> bytes(AFrame.begin(), AFrame.end());
      AMsg.Load(bytes.data(), static_cast<uint32_t>(bytes.size()), false);
      break;
    }
  }
}

}  // namespace
}  // namespace ostrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace ostrel;
  FuzzSetupLogging();
  TFuzzInput input(AData, ASize);
  const uint8_t count = input.Byte() % 32;
  const std::string ops(input.Bytes(count));
  const std::string frame(input.Rest());

  // The receiving side hands over a block of its own (AssignPtr), as the link does.
  auto* block = new uint8_t[frame.size() + 1];
  std::copy(frame.begin(), frame.end(), block);
  TKivoMsg msg;
  const bool loaded = msg.Load(block, static_cast<uint32_t>(frame.size()), true);
  if (!loaded) delete[] block;
  const size_t n = frame.size();
  if (loaded != (n == 2 || n >= kKivoHeaderSize)) std::abort();
  for (char op : ops) {
    try {
      RunOperation(msg, static_cast<uint8_t>(op), frame);
    } catch (const Exception&) {
      // Corrupt compressed blocks raise; the message stays usable.
    }
    CheckState(msg);
  }
  msg.Free();
  return 0;
}
