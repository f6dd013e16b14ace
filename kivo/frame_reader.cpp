/*
 * Assembles frames from a byte stream that may split them anywhere. Feed copies bytes into the
 * 6-byte header buffer until it is full. TakeHeader then allocates the whole frame and copies the
 * header into it, and later bytes go straight into that allocation. CompleteIfFull hands the frame
 * on once its size is reached. Missing and Filled let a caller read directly into the frame
 * instead of going through Feed, and they move the same fill counters.
 */
#include "kivo/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace ostrel::kivo {

// Bytes 2..5 of the header, least significant first: bytes 0x10, 0, 0, 0 give 16.
std::uint32_t PayloadLength(const char* AHeader) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(AHeader) + 2;
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
         std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
}

bool FrameReader::Feed(std::span<const char> AData, std::vector<TFrame>& AFrames) {
  while (!AData.empty()) {
    if (!fInFrame) {
      std::size_t count = std::min(kHeaderSize - fHeaderFill, AData.size());
      std::memcpy(fHeader.data() + fHeaderFill, AData.data(), count);
      fHeaderFill += count;
      AData = AData.subspan(count);
      if (fHeaderFill < kHeaderSize) return true;
      if (!TakeHeader()) return false;
      // A frame with an empty payload is complete once its header is in, so it is handed on here
      // without waiting for more bytes.
      CompleteIfFull(AFrames);
      continue;
    }
    std::size_t count = std::min(fFrame.fSize - fFrameFill, AData.size());
    std::memcpy(fFrame.fData.get() + fFrameFill, AData.data(), count);
    fFrameFill += count;
    AData = AData.subspan(count);
    CompleteIfFull(AFrames);
  }
  return true;
}

std::span<char> FrameReader::Missing() {
  if (!fInFrame) return {};
  return std::span<char>(fFrame.fData.get() + fFrameFill, fFrame.fSize - fFrameFill);
}

void FrameReader::Filled(std::size_t ACount, std::vector<TFrame>& AFrames) {
  fFrameFill += ACount;
  CompleteIfFull(AFrames);
}

void FrameReader::Reset() {
  fHeaderFill = 0;
  fFrame = TFrame();
  fFrameFill = 0;
  fInFrame = false;
}

bool FrameReader::TakeHeader() {
  std::uint32_t length = PayloadLength(fHeader.data());
  // Checked before allocating, so a bad length makes Feed return false with nothing reserved.
  if (length > kMaxPayload) return false;
  // Not zero-filled: the payload is written over at once.
  fFrame.fSize = kHeaderSize + length;
  fFrame.fData = std::make_unique_for_overwrite<char[]>(fFrame.fSize);
  std::memcpy(fFrame.fData.get(), fHeader.data(), kHeaderSize);
  fFrameFill = kHeaderSize;
  fHeaderFill = 0;
  fInFrame = true;
  return true;
}

void FrameReader::CompleteIfFull(std::vector<TFrame>& AFrames) {
  if (!fInFrame || fFrameFill < fFrame.fSize) return;
  AFrames.push_back(std::move(fFrame));
  fFrame = TFrame();
  fFrameFill = 0;
  fInFrame = false;
}

}  // namespace ostrel::kivo
