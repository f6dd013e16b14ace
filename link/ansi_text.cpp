// Windows-1251 tables built once with iconv; conversions then run without it.
#include "link/ansi_text.h"

#include <iconv.h>

#include <array>
#include <cstdint>
#include <unordered_map>

#include "foundation/utf8.h"

namespace ostrel {
namespace {

// Marks a byte that has no mapping. It lies above the Unicode range, so it cannot collide with a
// real code point.
constexpr char32_t kUndefined = 0xFFFFFFFF;

class TCodePage {
 public:
  TCodePage() {
    fToUnicode.fill(kUndefined);
    // Each byte is converted on its own, so the table needs iconv only during this constructor.
    iconv_t cd = iconv_open("UTF-32LE", "WINDOWS-1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      // Without iconv's table only ASCII survives.
      for (int b = 0; b < 0x80; ++b) fToUnicode[b] = static_cast<char32_t>(b);
    } else {
      for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        uint8_t out[4] = {};
        char* inp = &in;
        char* outp = reinterpret_cast<char*>(out);
        size_t inleft = 1, outleft = sizeof(out);
        // outleft == 0 means exactly four bytes, one UTF-32 code point, were written. A byte that
        // iconv rejects stays kUndefined.
        if (iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<size_t>(-1) &&
            outleft == 0) {
          // The four bytes are assembled little-endian, matching the UTF-32LE target.
          fToUnicode[b] = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 |
                                                static_cast<uint32_t>(out[3]) << 24);
        }
        // Resets the conversion state so that one byte's failure cannot affect the next.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
      }
      iconv_close(cd);
    }
    // If two bytes ever map to one code point, emplace keeps the lower byte.
    for (int b = 0; b < 256; ++b)
      if (fToUnicode[b] != kUndefined) fFromUnicode.emplace(fToUnicode[b], static_cast<char>(b));
  }

  char32_t ToUnicode(uint8_t b) const { return fToUnicode[b]; }
  char FromUnicode(char32_t c) const {
    // Code points below 0x80 map to themselves without a table lookup.
    if (c < 0x80) return static_cast<char>(c);
    auto it = fFromUnicode.find(c);
    return it == fFromUnicode.end() ? '?' : it->second;
  }

 private:
  std::array<char32_t, 256> fToUnicode;
  std::unordered_map<char32_t, char> fFromUnicode;
};

// Built on first use; C++ initialises a function-local static once, even with concurrent callers.
const TCodePage& CodePage() {
  static const TCodePage page;
  return page;
}

}  // namespace

std::string Utf8ToAnsi(std::string_view AText) {
  const TCodePage& page = CodePage();
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size();) {
    const TUtf8Char c = DecodeUtf8(AText, i);
    out += c.fValid ? page.FromUnicode(c.fCode) : '?';
    // Advances by the size DecodeUtf8 reports, so an invalid sequence yields one "?" per step.
    i += c.fSize;
  }
  return out;
}

std::string AnsiToUtf8(std::string_view AText) {
  const TCodePage& page = CodePage();
  std::string out;
  // Only a size hint; the string grows if a character needs three UTF-8 bytes.
  out.reserve(AText.size() * 2);
  for (char ch : AText) {
    const char32_t c = page.ToUnicode(static_cast<uint8_t>(ch));
    if (c == kUndefined)
      out += '?';
    else
      AppendUtf8(out, c);
  }
  return out;
}

size_t Utf8Length(std::string_view AText) {
  size_t n = 0;
  for (char ch : AText)
    if ((static_cast<uint8_t>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

std::string Utf8Left(std::string_view AText, size_t ACount) {
  size_t n = 0;
  for (size_t i = 0; i < AText.size(); ++i) {
    if ((static_cast<uint8_t>(AText[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of character ACount+1. With ACount 1 on D0 96 61 this returns the
      // two bytes of "Ж".
      if (n == ACount) return std::string(AText.substr(0, i));
      ++n;
    }
  }
  return std::string(AText);
}

}  // namespace ostrel
