// Character classes and runs for the scanners' scalar matchers and block
// carries. A family describes its classes with a classifier `C` (a small
// value holding its table):
//   uint8_t C::ascii(uint8_t b) const    the class of a byte below 0x80;
//   uint8_t C::of(uint32_t cp) const     the class of a decoded code point,
//                                        its Other class for INVALID_CP.
// Everything here reads only inside [0, len).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pretokenize/fast/ascii.h"
#include "pretokenize/fast/utf8.h"

namespace morvik::pretokenize {

// Class and byte length of the character at i (i < len).
template <class C>
inline uint8_t class_at(const C& c, const uint8_t* t, size_t len, size_t i, uint32_t& n) {
  const uint8_t b = t[i];
  if (b < 0x80) {
    n = 1;
    return c.ascii(b);
  }
  const DecodedChar d = decode_at(t, len, i);
  n = d.len;
  return c.of(d.cp);
}

// A character with its class, and the bytes [start, end) it covers.
struct ClassedChar {
  uint8_t cls;
  size_t start, end;
};

// The character that holds byte pos - 1 (0 < pos <= len); see
// `char_holding_before`.
template <class C>
inline ClassedChar char_before(const C& c, const uint8_t* t, size_t len, size_t pos) {
  const CharExtent e = char_holding_before(t, len, pos);
  return {e.cp < 0x80 ? c.ascii(static_cast<uint8_t>(e.cp)) : c.of(e.cp), e.start, e.end};
}

// The end of the run from p of characters whose class passes `in`.
template <class C, class In>
inline size_t class_run(const C& c, const uint8_t* t, size_t len, size_t p, In in) {
  while (p < len) {
    uint32_t n;
    if (!in(class_at(c, t, len, p, n))) break;
    p += n;
  }
  return p;
}

// The end of the run of class `letter` from p; ASCII letters (which every
// family classes as letters) are skipped eight at a time.
template <class C>
inline size_t letter_run(const C& c, const uint8_t* t, size_t len, size_t p, uint8_t letter) {
  for (;;) {
    p = skip_ascii_letters8(t, len, p);
    if (p >= len) return len;
    const uint8_t b = t[p];
    if (b < 0x80) {
      if (!ascii_letter(b)) return p;
      ++p;
      continue;
    }
    const DecodedChar d = decode_at(t, len, p);
    if (c.of(d.cp) != letter) return p;
    p += d.len;
  }
}

// The rest of a \p{N}{1,3} group from p: up to two more characters of class
// `number`.
template <class C>
inline size_t rest_of_three(const C& c, const uint8_t* t, size_t len, size_t p, uint8_t number) {
  for (int k = 0; k < 2 && p < len; ++k) {
    uint32_t m;
    if (class_at(c, t, len, p, m) != number) break;
    p += m;
  }
  return p;
}

// The end of the run from p of bytes that pass `in`.
template <class In>
inline size_t byte_run(const uint8_t* t, size_t len, size_t p, In in) {
  while (p < len && in(t[p])) ++p;
  return p;
}

// The white-space alternatives at x (a character of class `space`) over the
// maximal run R from x: with TrailingWhole, a run that ends the text is whole
// (\s++$); with LineBreaks, R up to its last CR/LF (\s*[\r\n]); else,
// followed by a character and two or more long, all but its last character
// (\s+(?!\S)); else all of it (\s+).
template <bool TrailingWhole, bool LineBreaks, class C>
inline size_t white_space_rule(const C& c, const uint8_t* t, size_t len, size_t x, uint8_t space) {
  size_t i = x, last = x, after_break = 0, count = 0;
  while (i < len) {
    uint32_t n;
    if (class_at(c, t, len, i, n) != space) break;
    last = i;
    i += n;
    if (LineBreaks && line_break(t[last])) after_break = i;
    ++count;
  }
  if (i <= x) return x + 1;  // not reached for valid input: x holds white space
  if (TrailingWhole && i >= len) return len;
  if (after_break) return after_break;
  if (i < len && count >= 2) return last;
  return i;
}

}  // namespace morvik::pretokenize
