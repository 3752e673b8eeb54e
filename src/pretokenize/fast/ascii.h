// ASCII byte tests shared by the scanners, and skipping over a run of ASCII
// bytes eight at a time. A word is read with memcpy and its first flagged
// byte is picked by its place in memory, so the answer is the same on little-
// and big-endian machines; the per-byte additions never carry between bytes
// (each byte's top bit is cleared first).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvik::pretokenize {

constexpr bool ascii_letter(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') < 26; }
constexpr bool ascii_digit(uint8_t b) { return static_cast<uint8_t>(b - '0') < 10; }
constexpr bool ascii_ws(uint8_t b) { return b == 0x20 || static_cast<uint8_t>(b - 0x09) < 5; }
constexpr bool line_break(uint8_t b) { return b == '\n' || b == '\r'; }

// The memory index of the first byte whose top bit is set in `flags`
// (nonzero, top bits only).
inline unsigned first_flagged_byte(uint64_t flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(flags)) >> 3;
  } else {
    return static_cast<unsigned>(std::countl_zero(flags)) >> 3;
  }
}

// The top bit of each byte of the eight-byte word v that lies outside
// [Lo, Hi] (ASCII; with FoldCase, outside once 0x20 is or-ed in).
template <uint8_t Lo, uint8_t Hi, bool FoldCase>
inline uint64_t outside_range8(uint64_t v) {
  static_assert(Lo <= Hi && Hi < 0x80);
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kGeLo = 0x0101010101010101ull * (0x80 - Lo);  // top bit: byte >= Lo
  constexpr uint64_t kGtHi = 0x0101010101010101ull * (0x7F - Hi);  // top bit: byte > Hi
  uint64_t y = v & ~kHigh;
  if constexpr (FoldCase) y |= 0x2020202020202020ull;
  return ~((y + kGeLo) & ~(y + kGtHi) & ~v) & kHigh;
}

// How many leading bytes (in memory order) of v lie in [Lo, Hi]: 0 to 8.
template <uint8_t Lo, uint8_t Hi, bool FoldCase>
inline unsigned leading_in_range8(uint64_t v) {
  const uint64_t out = outside_range8<Lo, Hi, FoldCase>(v);
  if (out == 0) return 8;
  return first_flagged_byte(out);
}

// Advances p over bytes in [Lo, Hi] eight at a time and returns the first
// position of the last, incomplete word or of the first byte outside; the
// caller looks at that byte on its own.
template <uint8_t Lo, uint8_t Hi, bool FoldCase = false>
inline size_t skip_ascii_range8(const uint8_t* t, size_t len, size_t p) {
  while (p + 8 <= len) {
    uint64_t v;
    std::memcpy(&v, t + p, 8);
    // Stepping by the count, with the bit scan behind a branch, measured the
    // fewest instructions per byte (callgrind; an early return per word and a
    // conditional move both cost more).
    const unsigned k = leading_in_range8<Lo, Hi, FoldCase>(v);
    p += k;
    if (k < 8) return p;
  }
  return p;
}

// ASCII letters of either case.
inline size_t skip_ascii_letters8(const uint8_t* t, size_t len, size_t p) {
  return skip_ascii_range8<'a', 'z', true>(t, len, p);
}

// The first position at or after p that is not an ASCII letter.
inline size_t ascii_letters_end(const uint8_t* t, size_t len, size_t p) {
  while (p + 8 <= len) {
    uint64_t v;
    std::memcpy(&v, t + p, 8);
    // Stepping by the count, with the bit scan behind a branch, measured the
    // fewest instructions per byte (callgrind; an early return per word and a
    // conditional move both cost more).
    const unsigned k = leading_in_range8<'a', 'z', true>(v);
    p += k;
    if (k < 8) return p;
  }
  while (p < len && ascii_letter(t[p])) ++p;
  return p;
}

}  // namespace morvik::pretokenize
