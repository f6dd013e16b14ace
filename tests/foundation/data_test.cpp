/*
 * Checks DataSizeToStr and the decoders behind Unpack. The helpers build inputs the way the
 * decoder takes them: for method 0, a four-byte little-endian length prefix followed by a zlib
 * stream; for method 1, a zip archive written through libzip into a temporary file. The tests
 * cover whole round trips, refused lengths, streams that end early or run past the length, corrupt
 * data, and which exception type each failure raises. InflateZlib is also checked directly for how
 * a stream ends compared with the size announced for it.
 */
#include "foundation/data.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace ostrel {
namespace {

using Bytes = std::vector<uint8_t>;

// The length is written as the four little-endian bytes of its two's-complement form, so -1
// becomes FF FF FF FF. This lets the tests build negative and oversized claims.
Bytes Prefix(int32_t ALength) {
  uint32_t v = static_cast<uint32_t>(ALength);
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Compresses at level 9 into a buffer sized by compressBound, then shrinks the buffer to the size
// zlib reports. The result includes the zlib header and the trailing check value.
Bytes Compress(const std::string& AText) {
  uLongf size = compressBound(AText.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(AText.data()),
                      AText.size(), 9),
            Z_OK);
  out.resize(size);
  return out;
}

Bytes Packed(const std::string& AText, int32_t ALength) {
  Bytes out = Prefix(ALength);
  Bytes z = Compress(AText);
  out.insert(out.end(), z.begin(), z.end());
  return out;
}

// Builds a text of many numbered lines, so that cutting or damaging its compressed form falls
// inside the compressed data.
std::string BigText() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(DataSizeToStr, Units) {
  // Each step divides by 1024 only while the value is above 1024 and the unit cap is not reached,
  // and prints one decimal place: 1024 stays "1024.0B", while 1025 becomes "1.0KB". A cap of 0
  // keeps bytes, and a cap of 1 shows 3 TiB as 3221225472 KB. A cap of 9 on 100 bytes gives no
  // error, while 5 PiB with a cap of 5 raises.
  const std::tuple<int64_t, int, const char*> cases[] = {
      {0, 4, "0.0B"},          {1024, 4, "1024.0B"},   {1025, 4, "1.0KB"},
      {1536, 4, "1.5KB"},      {1048576, 4, "1024.0KB"}, {1536 * 1024, 4, "1.5MB"},
      {1536, 0, "1536.0B"},    {int64_t{3} << 40, 1, "3221225472.0KB"},
      {int64_t{5} << 50, 4, "5120.0TB"}, {100, 9, "100.0B"},
  };
  for (const auto& [size, maxUnit, expected] : cases)
    EXPECT_EQ(DataSizeToStr(size, maxUnit), expected) << size;
  try {
    DataSizeToStr(int64_t{5} << 50, 5);
    ADD_FAILURE();
  } catch (const EArgumentOutOfRange& e) {
    EXPECT_EQ(e.Message(), "DatasizeUnit = 5");
  }
}

TEST(Unpack, ZlibWithLengthPrefix) {
  const std::string text = BigText();
  // Unpack appends to its output, so the "kept:" text already there stays in front.
  std::string out = "kept:";
  EXPECT_TRUE(Unpack(Packed(text, static_cast<int32_t>(text.size())), out, 0));
  EXPECT_EQ(out, "kept:" + text);

  out.clear();  // a shorter length takes only that many bytes
  EXPECT_TRUE(Unpack(Packed("abcdef", 3), out, 0));
  EXPECT_EQ(out, "abc");

  out.clear();  // bytes after the stream are left alone
  Bytes trailing = Packed("abcdef", 6);
  trailing.insert(trailing.end(), 100000, 0x5A);
  EXPECT_TRUE(Unpack(trailing, out, 0));
  EXPECT_EQ(out, "abcdef");

  out.clear();
  // A zero length with no stream after it counts as success and adds nothing.
  EXPECT_TRUE(Unpack(Prefix(0), out, 0));
  EXPECT_EQ(out, "");
}

TEST(Unpack, EmptySourceOrUnknownMethodGivesFalse) {
  std::string out;
  // Method 0 is the prefixed zlib form and method 1 is zip. An empty source for either method, or
  // any other method number, gives false and leaves the output empty.
  EXPECT_FALSE(Unpack({}, out, 0));
  EXPECT_FALSE(Unpack({}, out, 1));
  EXPECT_FALSE(Unpack(Packed("abc", 3), out, 2));
  EXPECT_FALSE(Unpack(Packed("abc", 3), out, -1));
  EXPECT_EQ(out, "");
}

TEST(Unpack, BadLengthIsAReadError) {
  // Lengths below zero or above kMaxUnpackSize raise EReadError before any allocation; that is
  // checked by the capacity matching a fresh string's.
  const int32_t lengths[] = {-1, INT32_MIN, static_cast<int32_t>(kMaxUnpackSize) + 1, INT32_MAX};
  for (int32_t length : lengths) {
    std::string out;
    EXPECT_THROW(Unpack(Packed("abc", length), out, 0), EReadError) << length;
    EXPECT_EQ(out.capacity(), std::string().capacity()) << "allocated for " << length;
  }
  std::string out;
  // Two bytes cannot hold the four-byte prefix.
  EXPECT_THROW(Unpack(Bytes{1, 0}, out, 0), EReadError);  // prefix cut short
}

TEST(Unpack, FewerBytesThanTheLengthIsAReadError) {
  std::string out;
  // The stream holds 3 bytes but the prefix claims 4.
  EXPECT_THROW(Unpack(Packed("abc", 4), out, 0), EReadError);
  // A claim of 64 MiB over a tiny stream fails without filling 64 MiB.
  out.clear();
  EXPECT_THROW(Unpack(Packed("abc", static_cast<int32_t>(kMaxUnpackSize)), out, 0), EReadError);
  // A capacity under 1 MiB shows the output grows as data arrives instead of being reserved from
  // the claimed length.
  EXPECT_LT(out.capacity(), size_t{1} << 20);
  // A stream cut in the middle.
  Bytes cut = Packed(BigText(), static_cast<int32_t>(BigText().size()));
  cut.resize(cut.size() / 2);
  out.clear();
  EXPECT_THROW(Unpack(cut, out, 0), EReadError);
}

TEST(Unpack, CorruptZlibRaises) {
  // Bytes that are not a zlib stream at all raise EZDecompressionError. The bit-flipped stream may
  // fail at different points, so any exception is accepted there.
  Bytes garbage = Prefix(100);
  garbage.insert(garbage.end(), {0x12, 0x34, 0x56, 0x78, 0x9A});
  std::string out;
  EXPECT_THROW(Unpack(garbage, out, 0), EZDecompressionError);

  Bytes flipped = Packed(BigText(), static_cast<int32_t>(BigText().size()));
  for (size_t i = 10; i < flipped.size(); i += 7) flipped[i] ^= 0xFF;
  out.clear();
  EXPECT_ANY_THROW(Unpack(flipped, out, 0));
}

TEST(InflateZlib, TellsHowTheStreamEndsAgainstTheAnnouncedSize) {
  const std::string text = BigText();
  const int32_t size = static_cast<int32_t>(text.size());
  // The inputs are: a complete stream followed by two extra bytes; half of a large stream; a
  // stream without its four-byte check value; and a stream whose check value has its last byte
  // flipped.
  Bytes withTail = Compress("abc");
  withTail.insert(withTail.end(), {7, 7});
  Bytes cut = Compress(text);
  cut.resize(cut.size() / 2);
  Bytes noEnd = Compress("abc");
  noEnd.resize(noEnd.size() - 4);  // the data without its check value
  Bytes corrupt = Compress("abc");
  corrupt.back() ^= 0xFF;
  const struct {
    const char* fName;
    Bytes fInput;
    int32_t fSize;
    bool fCheckEnd;
    TInflateEnd fEnd;
    size_t fKept;
  } cases[] = {
      {"exact", Compress(text), size, true, TInflateEnd::ieExact, text.size()},
      {"tail left unread", withTail, 3, true, TInflateEnd::ieExact, 3},
      {"short", Compress("abc"), 4, true, TInflateEnd::ieEndedShort, 3},
      {"cut", cut, size, true, TInflateEnd::ieCut, 0},
      {"no end", noEnd, 3, true, TInflateEnd::ieCut, 3},
      {"no end unchecked", noEnd, 3, false, TInflateEnd::ieExact, 3},
      {"longer", Compress(text), 10, true, TInflateEnd::ieLonger, 10},
      {"longer unchecked", Compress(text), 10, false, TInflateEnd::ieExact, 10},
      {"corrupt check value", corrupt, 3, true, TInflateEnd::ieCorrupt, 3},
      {"negative", Compress("abc"), -1, true, TInflateEnd::ieRefused, 0},
      {"above 64 MiB", Compress("abc"), static_cast<int32_t>(kMaxUnpackSize) + 1, true,
       TInflateEnd::ieRefused, 0},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    const TInflateResult result = InflateZlib(c.fInput, c.fSize, out, c.fCheckEnd);
    EXPECT_EQ(result.fEnd, c.fEnd) << c.fName;
    // Cases listing zero kept bytes make no claim about how much output was produced.
    if (c.fKept > 0) {
      EXPECT_EQ(out.size(), 1 + c.fKept) << c.fName;
    }
    if (c.fEnd == TInflateEnd::ieExact && c.fCheckEnd) {
      // fConsumed counts input up to the end of the stream, so the two bytes after withTail's
      // stream are not counted.
      EXPECT_EQ(result.fConsumed, c.fInput.size() - (c.fInput == withTail ? 2 : 0)) << c.fName;
    }
  }
  std::string out;
  // kMaxUnpackSize itself is accepted rather than refused, and the tiny stream then reports ending
  // short.
  EXPECT_EQ(InflateZlib(Compress("abc"), kMaxUnpackSize, out, true).fEnd, TInflateEnd::ieEndedShort);
  EXPECT_EQ(out, "abc");  // a 64 MiB claim over a tiny stream fills only what it holds
}

class UnpackZip : public ::testing::Test {
 protected:
  // An archive with the given entries, built through a file.
  Bytes Archive(const std::vector<std::pair<std::string, std::string>>& AEntries) {
    // The entries are written through libzip to a file in the test temp directory, read back as
    // bytes, and the file is removed. Each entry's content comes from AEntries, which stays alive
    // until zip_close returns.
    std::string path = ::testing::TempDir() + "unpack_test.zip";
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(za, nullptr);
    for (const auto& [name, content] : AEntries) {
      zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
      EXPECT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    EXPECT_EQ(zip_close(za), 0);
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return bytes;
  }
};

TEST_F(UnpackZip, FirstEntry) {
  const std::string first = BigText();
  std::string out;
  // Method 1 returns only the first entry's content; "b.txt" is ignored.
  EXPECT_TRUE(Unpack(Archive({{"a.txt", first}, {"b.txt", "second"}}), out, 1));
  EXPECT_EQ(out, first);
}

TEST_F(UnpackZip, CorruptArchiveRaises) {
  std::string out;
  // A truncated header and 100 'A' bytes both raise EZipException rather than returning false.
  EXPECT_THROW(Unpack(Bytes{'P', 'K', 3, 4, 1, 2, 3}, out, 1), EZipException);
  EXPECT_THROW(Unpack(Bytes(100, 0x41), out, 1), EZipException);

  Bytes archive = Archive({{"a.txt", BigText()}});
  Bytes damaged = archive;  // the compressed data in the middle
  // Damage runs from offset 60 to the middle of the archive, inside the entry's compressed data.
  for (size_t i = 60; i < damaged.size() / 2; i += 5) damaged[i] ^= 0xFF;
  out.clear();
  EXPECT_THROW(Unpack(damaged, out, 1), EZipException);

  // Keeping only the first half drops the end of the archive.
  Bytes cut(archive.begin(), archive.begin() + static_cast<long>(archive.size() / 2));
  EXPECT_THROW(Unpack(cut, out, 1), EZipException);
}

}  // namespace
}  // namespace ostrel
