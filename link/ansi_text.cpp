// Windows-1251 tables built once with iconv; conversions then run without it.
#include "link/ansi_text.h"

#include <iconv.h>

#include <array>
#include <cstdint>
#include <unordered_map>

namespace ostrel {
namespace {

constexpr char32_t kUndefined = 0xFFFFFFFF;

class TCodePage {
 public:
  TCodePage() {
    fToUnicode.fill(kUndefined);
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
        if (iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<size_t>(-1) &&
            outleft == 0) {
          fToUnicode[b] = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 |
                                                static_cast<uint32_t>(out[3]) << 24);
        }
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
      }
      iconv_close(cd);
    }
    for (int b = 0; b < 256; ++b)
      if (fToUnicode[b] != kUndefined) fFromUnicode.emplace(fToUnicode[b], static_cast<char>(b));
  }

  char32_t ToUnicode(uint8_t b) const { return fToUnicode[b]; }
  char FromUnicode(char32_t c) const {
    if (c < 0x80) return static_cast<char>(c);
    auto it = fFromUnicode.find(c);
    return it == fFromUnicode.end() ? '?' : it->second;
  }

 private:
  std::array<char32_t, 256> fToUnicode;
  std::unordered_map<char32_t, char> fFromUnicode;
};

const TCodePage& CodePage() {
  static const TCodePage page;
  return page;
}

// Decodes one UTF-8 sequence at AText[i]; returns its length (at least 1) and the
// code point, or kUndefined for a malformed sequence.
size_t DecodeUtf8(std::string_view AText, size_t i, char32_t& c) {
  const auto b0 = static_cast<uint8_t>(AText[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > AText.size()) {
    c = kUndefined;
    return 1;
  }
  if (len == 1) {
    c = b0;
    return 1;
  }
  c = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(AText[i + k]);
    if ((b & 0xC0) != 0x80) {
      c = kUndefined;
      return 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  return len;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string Utf8ToAnsi(std::string_view AText) {
  const TCodePage& page = CodePage();
  std::string out;
  out.reserve(AText.size());
  for (size_t i = 0; i < AText.size();) {
    char32_t c;
    i += DecodeUtf8(AText, i, c);
    out += c == kUndefined ? '?' : page.FromUnicode(c);
  }
  return out;
}

std::string AnsiToUtf8(std::string_view AText) {
  const TCodePage& page = CodePage();
  std::string out;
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
      if (n == ACount) return std::string(AText.substr(0, i));
      ++n;
    }
  }
  return std::string(AText);
}

}  // namespace ostrel
