#include "pretokenize/fast/cl100k_family.h"

#include <bit>

#include "pretokenize/fast/ascii.h"
#include "pretokenize/fast/block_bits.h"
#include "pretokenize/fast/class_runs.h"
#include "pretokenize/fast/contraction.h"
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/utf8.h"
#include "pretokenize/kinds.h"

namespace morvik::pretokenize::cl100k_family {

namespace {

// Class numbers as in CharClass; NONE is the carry-in of a text's first block.
constexpr uint8_t L = 0, N = 1, S = 2, O = 3, NONE = 4;

inline uint8_t ascii_class(uint8_t b) { return ascii_letter(b) ? L : ascii_digit(b) ? N : ascii_ws(b) ? S : O; }

template <class P>
struct Classify {
  const uint8_t* table;
  uint8_t ascii(uint8_t b) const { return ascii_class(b); }
  uint8_t of(uint32_t cp) const {
    if constexpr (P::marks_join) return static_cast<uint8_t>(marks_join_in(table, cp));
    else return static_cast<uint8_t>(class_in(table, cp));
  }
};

// ---- scalar matcher -------------------------------------------------------

// The number at x (of byte length n) and, in threes, up to two more.
template <class P>
size_t number_group(const Classify<P>& cl, const uint8_t* t, size_t len, size_t x, uint32_t n) {
  if constexpr (P::digits_by_three) return rest_of_three(cl, t, len, x + n, N);
  else return x + n;
}

template <class P>
size_t other_run(const Classify<P>& cl, const uint8_t* t, size_t len, size_t p) {
  return class_run(cl, t, len, p, [](uint8_t k) { return k == O; });
}

inline size_t line_break_run(const uint8_t* t, size_t len, size_t p) { return byte_run(t, len, p, line_break); }

// The white-space alternatives at x (a white-space character) over the
// maximal run R from x: with `trailing_space_whole` a run ending the text is
// whole (\s++$); else up to its last CR/LF (\s*[\r\n]); else, followed by a
// character and two or more long, all but its last character (\s+(?!\S));
// else all of it (\s+).
template <class P>
size_t white_space_run(const Classify<P>& cl, const uint8_t* t, size_t len, size_t x) {
  return white_space_rule<P::trailing_space_whole, true>(cl, t, len, x, S);
}

// ---- block masks ----------------------------------------------------------

struct Carry {
  uint8_t cls = NONE;     // class of the character ending just before the block (or straddling its start)
  bool space = false;     // that character is the byte 0x20
  bool lbreak = false;    // ... is CR or LF
  bool ostart = false;    // ... is Other and begins a pretoken (so it prefixes a following letter)
  uint32_t straddle = 0;  // its bytes at the start of the block
};

template <class P>
Carry carry_in(const Classify<P>& cl, const uint8_t* t, size_t len, size_t base) {
  Carry c;
  if (base == 0) return c;
  const ClassedChar c1 = char_before(cl, t, len, base);
  c.cls = c1.cls;
  c.space = t[c1.start] == 0x20;
  c.lbreak = line_break(t[c1.start]);
  c.straddle = static_cast<uint32_t>(c1.end - base);
  if (c1.cls == O) {
    // An Other character starts a pretoken unless it continues an Other run or
    // follows the byte 0x20 (which then leads it).
    c.ostart = true;
    if (c1.start > 0) {
      const ClassedChar c0 = char_before(cl, t, len, c1.start);
      c.ostart = c0.cls != O && t[c0.start] != 0x20;
    }
  }
  return c;
}

// Per-byte classes of one block; every byte of a character carries the
// character's class, so "the character before" is the byte before.
struct Classes : simd::AsciiMasks {
  explicit Classes(const simd::Block64& blk) : AsciiMasks(blk), letter(blk.letter_mask()) {}
  uint64_t letter;
  uint64_t cont = 0;       // bytes that are not the first of their character
  uint64_t wide_num = 0;   // bytes of multi-byte numbers
  uint64_t uncertain = 0;  // positions left to the scalar matcher (widened by one each side)
};

inline void assign(Classes& k, uint64_t r, uint8_t cls) {
  k.clear_ascii(r);
  k.letter &= ~r;
  if (cls == L) k.letter |= r;
  else if (cls == N) k.number |= r;
  else if (cls == S) k.ws |= r;
}

// The starts of the scalar matcher, from per-byte classes. With W the white
// space other than CR/LF and B the CR/LF bytes:
//  - a letter starts unless it follows a letter, a W, or an Other that itself
//    starts (those prefix it);
//  - an Other starts unless it follows an Other or the byte 0x20 (which leads it);
//  - numbers start alone or in threes from the start of their run;
//  - in a white-space run: its first character, unless it is a CR/LF run
//    right after an Other (the [\r\n]* tail takes that); the first W after
//    such a tail; the first W after the run's last CR/LF; and its last
//    character when that is W (the run is followed by a character);
//  - contractions after an apostrophe that starts.
template <class P>
BlockMasks assemble(Classes k, const Carry& c, bool look_ws, const uint8_t* p) {
  const uint64_t WS = k.ws, B = k.lbreak;
  const uint64_t other = ~(k.letter | k.number | WS);
  const uint64_t prev_l = (k.letter << 1) | bit(c.cls == L);
  const uint64_t prev_n = (k.number << 1) | bit(c.cls == N);
  const uint64_t prev_ws = (WS << 1) | bit(c.cls == S);
  const uint64_t prev_b = (B << 1) | bit(c.lbreak);
  const uint64_t prev_w = prev_ws & ~prev_b;
  const uint64_t prev_o = (other << 1) | bit(c.cls == O);
  const uint64_t prev_sp = (k.space20 << 1) | bit(c.space);
  const uint64_t next_ws = (WS >> 1) | (bit(look_ws) << 63);

  const uint64_t o_start = other & ~prev_o & ~prev_sp & ~k.cont;
  // Carry an Other start over its continuation bytes, so the byte before a
  // letter tells whether the Other before it starts.
  const uint64_t prev_os = after_start_char(o_start, k.cont, c.ostart, c.straddle);
  const uint64_t l_start = k.letter & ~prev_l & ~prev_w & ~prev_os;

  uint64_t unc = k.uncertain;
  uint64_t n_start;
  if constexpr (P::digits_by_three) {
    n_start = number_starts_by_three(k.number, prev_n, c.cls == N, k.wide_num != 0, unc);
  } else {
    n_start = k.number;
  }

  // CR/LF runs that directly follow an Other belong to its pretoken.
  const uint64_t tail_seed = B & prev_o;
  const uint64_t tail = B & ~(B + tail_seed);
  const uint64_t ws_start = white_space_starts(WS, B, prev_ws, prev_b, next_ws, tail);
  // A run that began before the block is decided here too, except after a
  // CR/LF: whether that CR/LF run was the tail of an Other (which changes
  // where the run's first piece starts) lies behind the block.
  if (c.cls == S && c.lbreak) unc |= WS & ~(WS + 1);
  // The trailing white-space run, when it goes on past the block, is left to the scalar matcher.
  if (look_ws) unc |= run_at_block_end(WS);

  uint64_t starts = (l_start | n_start | ws_start | o_start) & ~k.cont;

  // Contractions, at apostrophes that start.
  starts = join_contractions<true>(starts, k.apos & o_start, p, unc);
  return {starts & ~unc, unc};
}

}  // namespace

template <class P>
BlockMasks Kernels<P>::block_masks(const uint8_t* t, size_t len, size_t base, const uint8_t* table) {
  const Classify<P> cl{table};
  Classes k(simd::Block64(t + base));
  const Carry c = carry_in(cl, t, len, base);
  // The class of the character holding the byte after the block (which may
  // have begun inside it): what "the byte after bit 63" is, byte-wise.
  const bool look_ws = char_before(cl, t, len, base + BLOCK + 1).cls == S;
  if ((k.non_ascii | c.straddle) == 0) return assemble<P>(k, c, look_ws, t + base);

  // Characters instead of bytes: each lead byte is decoded (base + 70 <= len,
  // so a character begun in the block is whole) and all its bytes get its
  // class; continuation bytes never start a pretoken.
  const uint8_t* p = t + base;
  uint64_t todo = k.non_ascii;
  uint64_t widen = 0;
  if (c.straddle) {
    uint64_t r = bit_range(0, c.straddle);
    assign(k, r, c.cls);
    k.cont |= r;
    if (c.cls == N) k.wide_num |= r;
    if (c.cls == S) widen |= r;
    todo &= ~r;
  }
  for_each_block_char(p, todo, [&](unsigned i, uint64_t r, uint32_t cp) {
    if (cp == INVALID_CP) {
      // Cannot start a character: left to the scalar matcher.
      assign(k, r, O);
      widen |= r;
      return;
    }
    const uint8_t cls = cl.of(cp);
    assign(k, r, cls);
    k.cont |= r & ~(uint64_t{1} << i);
    if (cls == N) k.wide_num |= r;
    // Multi-byte white space: "its last character" and "followed by" are
    // byte-wise wrong for it, so the scalar matcher decides around it.
    if (cls == S) widen |= r;
  });
  k.uncertain = widen | (widen << 1) | (widen >> 1);
  return assemble<P>(k, c, look_ws, p);
}

template <class P>
size_t Kernels<P>::match_end(const uint8_t* t, size_t len, size_t x, const uint8_t* table) {
  const Classify<P> cl{table};
  const uint8_t c = t[x];
  if (ascii_letter(c)) return letter_run(cl, t, len, x + 1, L);
  if (c == 0x27) {
    if (const size_t n = contraction_len<true>(t, len, x)) return x + n;
  }
  if (line_break(c)) return white_space_run(cl, t, len, x);
  uint32_t n;
  const uint8_t cls = class_at(cl, t, len, x, n);
  if (cls == L) return letter_run(cl, t, len, x + n, L);
  if (cls == N) return number_group(cl, t, len, x, n);
  // White space (not CR/LF) or Other: an optional one-character prefix of a
  // letter run, then " ?Other+[\r\n]*", then the white-space alternatives.
  const size_t y = x + n;
  if (y < len) {
    uint32_t m;
    const uint8_t next = class_at(cl, t, len, y, m);
    if (next == L) return letter_run(cl, t, len, y + m, L);
    if (c == 0x20 && next == O) return line_break_run(t, len, other_run(cl, t, len, y + m));
  }
  if (cls == O) return line_break_run(t, len, other_run(cl, t, len, y));
  return white_space_run(cl, t, len, x);
}

namespace {

// The kinds of the family, picked from the list of kinds: a scanner type of
// the family names its parameters; every other kind maps to a stand-in of
// its own, which has no kernels.
template <class Scanner>
struct NotInFamily {};
template <class Scanner>
struct ParamsOf {
  using type = NotInFamily<Scanner>;
};
template <class P>
struct ParamsOf<FastCl100kFamilyPretokenizer<P>> {
  using type = P;
};

}  // namespace

template <class Scanner>
struct Kernels<NotInFamily<Scanner>> {};

#define MORVIK_CL100K_FAMILY_KERNELS(name, number, scanner, forms) template struct Kernels<ParamsOf<scanner>::type>;
MORVIK_PRETOKENIZER_KINDS(MORVIK_CL100K_FAMILY_KERNELS)
#undef MORVIK_CL100K_FAMILY_KERNELS

}  // namespace morvik::pretokenize::cl100k_family
