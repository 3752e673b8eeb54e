#include "pretokenize/fast/r50k.h"

#include <bit>

#include "pretokenize/fast/ascii.h"
#include "pretokenize/fast/block_bits.h"
#include "pretokenize/fast/class_runs.h"
#include "pretokenize/fast/contraction.h"
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/utf8.h"

namespace morvik::pretokenize::r50k {

namespace {

// Class numbers as in CharClass; NONE is the carry-in of a text's first block.
constexpr uint8_t L = 0, N = 1, S = 2, O = 3, NONE = 4;

inline uint8_t ascii_class(uint8_t b) { return ascii_letter(b) ? L : ascii_digit(b) ? N : ascii_ws(b) ? S : O; }

struct Classify {
  const uint8_t* table;
  uint8_t ascii(uint8_t b) const { return ascii_class(b); }
  uint8_t of(uint32_t cp) const { return static_cast<uint8_t>(class_in(table, cp)); }
};

// ---- scalar matcher -------------------------------------------------------

size_t number_run(const Classify& c, const uint8_t* t, size_t len, size_t p) {
  return class_run(c, t, len, p, [](uint8_t k) { return k == N; });
}

size_t other_run(const Classify& c, const uint8_t* t, size_t len, size_t p) {
  return class_run(c, t, len, p, [](uint8_t k) { return k == O; });
}

// `\s+(?!\S)|\s+` at x (a white-space character): the whole run when it ends
// the text or has one character, else the run without its last character.
size_t white_space_run(const Classify& c, const uint8_t* t, size_t len, size_t x) {
  return white_space_rule<true, false>(c, t, len, x, S);
}

// ---- block masks ----------------------------------------------------------

struct Carry {
  uint8_t cls;        // class of the character ending just before the block
  bool space;         // that character is the byte 0x20
  uint32_t straddle;  // bytes at the block start that still belong to it (its lead byte lies
                      // in the previous block)
};

Carry carry_in(const Classify& cl, const uint8_t* t, size_t len, size_t base) {
  if (base == 0) return {NONE, false, 0};
  uint8_t b = t[base - 1];
  if (b < 0x80) return {ascii_class(b), b == 0x20, 0};
  const ClassedChar ch = char_before(cl, t, len, base);
  return {ch.cls, false, static_cast<uint32_t>(ch.end - base)};
}

// Per-byte classes of one block; every byte of a character carries the
// character's class, so "the character before" is simply the byte before.
struct Classes : simd::AsciiMasks {
  explicit Classes(const simd::Block64& blk) : AsciiMasks(blk), letter(blk.letter_mask()) {}
  uint64_t letter;
  uint64_t cont = 0;       // bytes that are not the first of their character
  uint64_t wide = 0;       // bytes of characters longer than one byte
  uint64_t wide_ws = 0;    // first bytes of multi-byte white-space characters
  uint64_t uncertain = 0;  // positions left to the scalar matcher (before widening)
};

// Pretoken starts from the per-byte classes: a white-space run begins; the
// last character of a run of two or more that is followed by a non-space;
// a change of class not preceded by the byte 0x20; then contractions.
BlockMasks assemble(Classes k, Carry c, bool look_space, const uint8_t* p) {
  const uint64_t S_ = k.ws;
  const uint64_t other = ~(k.letter | k.number | S_);
  const uint64_t prev_l = (k.letter << 1) | bit(c.cls == L);
  const uint64_t prev_n = (k.number << 1) | bit(c.cls == N);
  const uint64_t prev_s = (S_ << 1) | bit(c.cls == S);
  const uint64_t prev_o = (other << 1) | bit(c.cls == O);
  const uint64_t prev_sp = (k.space20 << 1) | bit(c.space);
  const uint64_t next_s = (S_ >> 1) | (bit(look_space) << 63);

  uint64_t starts = (S_ & ~prev_s) | (S_ & prev_s & ~next_s & ~k.wide) |
                    (~S_ & ~prev_sp & ((k.letter & ~prev_l) | (k.number & ~prev_n) | (other & ~prev_o)));
  starts &= ~k.cont;

  uint64_t unc = k.uncertain;
  // Multi-byte white space: "followed by a non-space" looks past the whole character.
  for (uint64_t w = k.wide_ws; w; w &= w - 1) {
    unsigned i = static_cast<unsigned>(std::countr_zero(w));
    unsigned n = utf8_len_from_lead(p[i]);
    if (n == 4 || i + n > 64) {
      unc |= bit_range(i, n);
      continue;
    }
    bool next = i + n < 64 ? (S_ >> (i + n)) & 1 : look_space;
    if (((prev_s >> i) & 1) && !next) starts |= uint64_t{1} << i;
  }
  unc |= (unc << 1) | (unc >> 1);

  // Contractions, at apostrophes that start a pretoken (so the character
  // before is neither Other nor the byte 0x20).
  starts = join_contractions<false>(starts, k.apos & starts, p, unc);
  return {starts & ~unc, unc};
}

// Blocks holding a non-ASCII byte (or starting inside a character): classes
// per character, decoding each lead byte; continuation bytes are never starts.
BlockMasks extended_masks(const Classify& cl, const uint8_t* t, size_t base, Classes k, Carry c, bool look_space) {
  const uint8_t* p = t + base;
  // Class bits of the multi-byte characters, gathered first and merged into
  // the ASCII masks once at the end.
  uint64_t by_class[4] = {0, 0, 0, 0};
  uint64_t covered = 0, cont = 0, uncertain = 0;
  if (c.straddle) {
    uint64_t r = bit_range(0, c.straddle);
    by_class[c.cls & 3] |= r;
    covered = cont = r;
    if (c.cls == S) uncertain |= r;
  }
  for_each_block_char(p, k.non_ascii & ~covered, [&](unsigned i, uint64_t r, uint32_t cp) {
    covered |= r;
    if (cp == INVALID_CP) {
      // Cannot start a character: leave it (and its neighbours) to the scalar matcher.
      by_class[O] |= r;
      uncertain |= r;
      return;
    }
    by_class[cl.of(cp)] |= r;
    cont |= r & ~(uint64_t{1} << i);
  });
  k.letter = (k.letter & ~covered) | by_class[L];
  k.number = (k.number & ~covered) | by_class[N];
  k.ws = (k.ws & ~covered) | by_class[S];
  k.space20 &= ~covered;
  k.apos &= ~covered;
  k.cont = cont;
  k.wide = covered;
  k.wide_ws = by_class[S] & ~cont;
  k.uncertain = uncertain;
  return assemble(k, c, look_space, p);
}

}  // namespace

BlockMasks block_masks(const uint8_t* t, size_t len, size_t base, const uint8_t* table) {
  const Classify cl{table};
  Classes k(simd::Block64(t + base));
  const Carry c = carry_in(cl, t, len, base);
  uint32_t n;
  const bool look_space = class_at(cl, t, len, base + BLOCK, n) == S;
  if ((k.non_ascii | c.straddle) == 0) return assemble(k, c, look_space, t + base);
  return extended_masks(cl, t, base, k, c, look_space);
}

size_t match_end(const uint8_t* t, size_t len, size_t x, const uint8_t* table) {
  const Classify cl{table};
  const uint8_t c = t[x];
  if (ascii_letter(c)) return letter_run(cl, t, len, x + 1, L);
  if (c == 0x20) {
    if (x + 1 >= len) return x + 1;
    uint32_t n;
    switch (class_at(cl, t, len, x + 1, n)) {
      case L: return letter_run(cl, t, len, x + 1, L);
      case N: return number_run(cl, t, len, x + 1);
      case S: return white_space_run(cl, t, len, x);
      default: return other_run(cl, t, len, x + 1);
    }
  }
  if (c == 0x27) {
    if (const size_t n = contraction_len<false>(t, len, x)) return x + n;
    return other_run(cl, t, len, x + 1);
  }
  if (ascii_digit(c)) return number_run(cl, t, len, x + 1);
  if (c < 0x80) {
    if (ascii_ws(c)) return white_space_run(cl, t, len, x);
    return other_run(cl, t, len, x + 1);
  }
  DecodedChar d = decode_at(t, len, x);
  switch (cl.of(d.cp)) {
    case L: return letter_run(cl, t, len, x + d.len, L);
    case N: return number_run(cl, t, len, x + d.len);
    case S: return white_space_run(cl, t, len, x);
    default: return other_run(cl, t, len, x + d.len);
  }
}

}  // namespace morvik::pretokenize::r50k
