// Lead-byte UTF-8 decoding for the scanners. The scanners never validate: a
// character's length comes from its lead byte alone (0xF0 and up: 4, 0xE0 to
// 0xEF: 3, any other byte of 0x80 or above: 2), and decoding never reads past
// the end of the text; a character cut off by the end is the bytes that
// remain. Bytes that cannot start a character (0x80 to 0xC1) and cut-off
// characters decode to INVALID_CP, which every class lookup treats as Other.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "pretokenize/fast/block_bits.h"

namespace morvik::pretokenize {

inline constexpr uint32_t INVALID_CP = 0x110000;

struct DecodedChar {
  uint32_t cp;
  uint32_t len;  // 1 to 4, never beyond the text
};

inline uint32_t utf8_len_from_lead(uint8_t b) { return b >= 0xF0 ? 4u : b >= 0xE0 ? 3u : b >= 0x80 ? 2u : 1u; }
inline bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The payload bits of the n-byte sequence at p (n from its lead byte, 2 to 4,
// all n bytes readable), taken as they stand: nothing is checked.
inline uint32_t decode_bits(const uint8_t* p, uint32_t n) {
  if (n == 2) return (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3Fu);
  if (n == 3) return (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3Fu);
  return (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3Fu);
}

// Precondition: i < len.
inline DecodedChar decode_at(const uint8_t* t, size_t len, size_t i) {
  uint8_t b0 = t[i];
  if (b0 < 0x80) return {b0, 1};
  uint32_t n = utf8_len_from_lead(b0);
  size_t avail = len - i;
  if (n > avail) return {INVALID_CP, static_cast<uint32_t>(avail)};
  if (b0 < 0xC2) return {INVALID_CP, n};
  return {decode_bits(t + i, n), n};
}

// A character and the bytes [start, end) it covers.
struct CharExtent {
  uint32_t cp;
  size_t start, end;
};

// The character that holds byte pos - 1 (0 < pos <= len), found by stepping
// back over at most three continuation bytes; its end may lie past pos (a
// character straddling it). A byte that no lead byte claims is a character
// of its own, INVALID_CP.
inline CharExtent char_holding_before(const uint8_t* t, size_t len, size_t pos) {
  const uint8_t b = t[pos - 1];
  if (b < 0x80) return {b, pos - 1, pos};
  size_t q = pos - 1;
  for (int k = 0; k < 3 && q > 0 && is_continuation(t[q]); ++k) --q;
  if (t[q] < 0xC0) return {INVALID_CP, pos - 1, pos};
  const DecodedChar d = decode_at(t, len, q);
  if (q + d.len < pos) return {INVALID_CP, pos - 1, pos};
  return {d.cp, q, q + d.len};
}

// The characters of a block whose lead bytes are flagged in `leads` (non-ASCII
// bytes), in order: f(i, bits, cp) with i the lead's bit, `bits` the
// character's bytes in the block (clipped at bit 63) and cp its code point,
// or INVALID_CP with just the one bit for a byte that cannot begin a
// character. Every character begun in the block must lie wholly inside the
// text (the block driver's look-ahead guarantees it).
template <class F>
inline void for_each_block_char(const uint8_t* p, uint64_t leads, F&& f) {
  while (leads) {
    const unsigned i = static_cast<unsigned>(std::countr_zero(leads));
    const uint8_t b = p[i];
    if (b < 0xC2) {
      const uint64_t one = uint64_t{1} << i;
      f(i, one, INVALID_CP);
      leads &= ~one;
      continue;
    }
    const uint32_t n = utf8_len_from_lead(b);
    const uint64_t r = bit_range(i, n);
    f(i, r, decode_bits(p + i, n));
    leads &= ~r;
  }
}

}  // namespace morvik::pretokenize
