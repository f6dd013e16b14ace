// Cuts the received byte stream into frames: a 6-byte header (2-byte code, 4-byte
// payload length, little-endian) and the payload. A header announcing more than
// kMaxPayload bytes makes the stream unusable; nothing is allocated for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ostrel::kivo {

inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::uint32_t kMaxPayload = 64u * 1024 * 1024;

// One whole frame: header and payload.
struct TFrame {
  std::unique_ptr<char[]> fData;
  std::size_t fSize = 0;
};

// The payload length field of a frame header.
std::uint32_t PayloadLength(const char* AHeader);

class FrameReader {
 public:
  // Consumes AData; every completed frame is appended to AFrames. Returns false when
  // a header announces more than kMaxPayload bytes.
  bool Feed(std::span<const char> AData, std::vector<TFrame>& AFrames);

  // The missing part of the frame being assembled (empty between frames), so that a
  // large payload can be read straight into place; report it with Filled.
  std::span<char> Missing();
  void Filled(std::size_t ACount, std::vector<TFrame>& AFrames);

  // Forgets a partly received frame (the connection was lost).
  void Reset();

 private:
  bool TakeHeader();
  void CompleteIfFull(std::vector<TFrame>& AFrames);

  std::array<char, kHeaderSize> fHeader{};
  std::size_t fHeaderFill = 0;
  TFrame fFrame;
  std::size_t fFrameFill = 0;
  bool fInFrame = false;
};

}  // namespace ostrel::kivo
