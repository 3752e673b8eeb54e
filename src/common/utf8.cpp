/*
 * `utf8_sequence` decodes one sequence by checking the lead byte and narrowing the range allowed
 * for the second byte. Validation, lossy conversion and debug quoting are built on it.
 * `decode_lossy` walks a string and emits each code point, or U+FFFD for each maximal invalid
 * subpart. `append_utf8` encodes the code points back.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace morvik {

std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad, char32_t& cp) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  // `bad` grows as each continuation byte is accepted. For E2 82 41, the third byte fails with
  // `bad` = 2: both leading bytes become one U+FFFD, and 41 is read next.
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The second-byte bounds exclude overlong forms (E0, F0), surrogates (ED) and code points
    // above U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80-C1 and F5-FF never start a sequence; C0 and C1 could only give overlong forms.
    return 0;
  }
  // The lead byte keeps its low 7 - n bits: for n = 2, 0x7F >> 2 = 0x1F.
  char32_t v = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    // A sequence cut off by the end of input is invalid, with `bad` covering the bytes seen so
    // far.
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    v = (v << 6) | (t & 0x3F);
    bad = k + 1;
  }
  cp = v;
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

template <class Emit>
void decode_lossy(std::string_view s, Emit emit) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    char32_t cp;
    const std::size_t n = utf8_sequence(s, i, bad, cp);
    if (n) {
      emit(cp);
      i += n;
    } else {
      emit(char32_t{0xFFFD});
      // `bad` is at least 1, so the loop always advances.
      i += bad;
    }
  }
}

}  // namespace

bool is_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t acc = 0;
  // Any byte with its high bit set leaves a high bit somewhere in `acc`, which the final mask
  // catches.
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
  }
  for (; n; ++p, --n) acc |= uint8_t(*p);
  return (acc & 0x8080808080808080ull) == 0;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case; skip them without decoding.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    char32_t cp;
    const std::size_t n = utf8_sequence(bytes, i, bad, cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_lossy(bytes, [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

std::string debug_quote(std::string_view bytes) {
  std::string out = "\"";
  decode_lossy(bytes, [&](char32_t cp) {
    switch (cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\t': out += "\\t"; return;
      case '\r': out += "\\r"; return;
      case '\n': out += "\\n"; return;
      case 0: out += "\\0"; return;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u{";
      if (cp >= 0x10) out += hex[cp >> 4];
      out += hex[cp & 0xF];
      out += '}';
      return;
    }
    append_utf8(out, cp);
  });
  out += '"';
  return out;
}

}  // namespace morvik
