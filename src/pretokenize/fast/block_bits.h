// Bit arithmetic on the scanners' 64-bit block masks (bit i = byte i of the
// block), for the rules the mask-based families share: where a character's
// bytes lie, numbers cut in threes, the starts inside white-space runs, and
// carrying a piece start across a character's continuation bytes.
#pragma once

#include <bit>
#include <cstdint>

namespace morvik::pretokenize {

inline constexpr uint64_t ALL_BITS = ~uint64_t{0};

// Bits i .. i + n - 1, clipped at bit 63 (the shift drops the bits past
// it), for i < 64 and n < 64: every caller passes a character's length or
// less.
inline uint64_t bit_range(unsigned i, unsigned n) { return ((uint64_t{1} << n) - 1) << i; }
inline uint64_t bit(bool b) { return b ? 1u : 0u; }
// "The byte before": bit i of the result is bit i - 1 of m, and bit 0 is `in`
// (what the carry says about the byte before the block).
inline uint64_t shifted_in(uint64_t m, bool in) { return (m << 1) | bit(in); }
// Bits of `run` from the first bit of `seed` in each run of ones onward (seed
// must lie inside run).
inline uint64_t from_seed(uint64_t run, uint64_t seed) { return ((((run + seed) ^ run ^ seed) & run) | seed); }

// Starts of pieces in runs of `num` cut in threes from each run's start
// (`run_starts`): offsets 0, 3, 6, ... spread by doubling, each step only
// across bits that are all numbers.
inline uint64_t groups_of_three(uint64_t num, uint64_t run_starts) {
  uint64_t w3 = num & (num << 1) & (num << 2);
  uint64_t w6 = w3 & (w3 << 3);
  uint64_t w12 = w6 & (w6 << 6);
  uint64_t w24 = w12 & (w12 << 12);
  uint64_t w48 = w24 & (w24 << 24);
  uint64_t x = run_starts;
  x |= (x << 3) & w3;
  x |= (x << 6) & w6;
  x |= (x << 12) & w12;
  x |= (x << 24) & w24;
  x |= (x << 48) & w48;
  return x;
}

// \p{N}{1,3} starts for the number bytes `num` (`prev_n`: the byte before is a
// number). The masks cannot phase a run that goes on from before the block
// (`continues`), nor any run once a number is wider than a byte (`wide`:
// groups count characters): those bits are added to `unc`.
inline uint64_t number_starts_by_three(uint64_t num, uint64_t prev_n, bool continues, bool wide, uint64_t& unc) {
  if (continues) unc |= num & ~(num + 1);
  if (wide) unc |= num;
  return groups_of_three(num, num & ~prev_n);
}

// For each byte, whether the character before it is one of the characters
// starting at `starts`: a start is carried over its continuation bytes
// (`cont`, at most three) before the shift. `carried` says the same of the
// character ending just before the block, whose `straddle` bytes open it.
inline uint64_t after_start_char(uint64_t starts, uint64_t cont, bool carried, uint32_t straddle) {
  uint64_t spread = starts | (carried ? bit_range(0, straddle) : 0);
  spread |= (spread << 1) & cont;
  spread |= (spread << 1) & cont;
  spread |= (spread << 1) & cont;
  return shifted_in(spread, carried);
}

// Starts inside white-space runs for the expressions with \s*[\r\n]
// alternatives. WS: white-space bytes, B: its CR/LF bytes, `tail`: CR/LF
// bytes that the piece before takes (a [\r\n]* tail). A run's first character
// starts unless a tail takes it; its last one when that is not CR/LF and no
// white space follows (the \s+(?!\S) cut); and, after a CR/LF, the first
// other white-space character when the run holds no later CR/LF, or when that
// CR/LF closed a tail.
inline uint64_t white_space_starts(uint64_t WS, uint64_t B, uint64_t prev_ws, uint64_t prev_b, uint64_t next_ws,
                                   uint64_t tail) {
  const uint64_t W = WS & ~B;
  const uint64_t prev_tail = tail << 1;
  uint64_t starts = (WS & ~prev_ws & ~tail) | (W & ~next_ws);
  for (uint64_t cand = W & prev_b; cand; cand &= cand - 1) {
    unsigned i = static_cast<unsigned>(std::countr_zero(cand));
    uint64_t after = ~W & (ALL_BITS << i);
    bool valid = ((prev_tail >> i) & 1) || after == 0 || !((B >> std::countr_zero(after)) & 1);
    if (valid) starts |= uint64_t{1} << i;
  }
  return starts;
}

// The bits of the white-space run `WS` that reaches the end of the block (all
// of them when the block is white space throughout): when the run goes on
// past the block, the scalar matcher decides them.
inline uint64_t run_at_block_end(uint64_t WS) {
  const uint64_t non_ws = ~WS;
  const unsigned top = non_ws ? 63u - static_cast<unsigned>(std::countl_zero(non_ws)) : 0u;
  return non_ws == 0 ? ALL_BITS : top == 63 ? 0 : ALL_BITS << (top + 1);
}

}  // namespace morvik::pretokenize
