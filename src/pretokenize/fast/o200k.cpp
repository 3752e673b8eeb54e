#include "pretokenize/fast/o200k.h"

#include <array>
#include <bit>

#include "common/cpu.h"
#include "pretokenize/fast/ascii.h"
#include "pretokenize/fast/block_bits.h"
#include "pretokenize/fast/class_runs.h"
#include "pretokenize/fast/contraction.h"
#include "pretokenize/fast/mask.h"
#include "pretokenize/fast/mask_avx2.h"
#include "pretokenize/fast/utf8.h"

namespace morvik::pretokenize::o200k {

namespace {

// Class numbers as in CaseClass; NONE is "no character" (before the text).
// Word characters are the first four: Lower, Upper, Both (Lm, Lo), Mark.
constexpr uint8_t LO = 0, UP = 1, BO = 2, MK = 3, NU = 4, SP = 5, OT = 6, NONE = 7;

inline bool word_class(uint8_t c) { return c <= MK; }
// In the lower-case set [\p{Ll}\p{Lm}\p{Lo}\p{M}].
inline bool g_class(uint8_t c) { return c == LO || c == BO || c == MK; }

// ASCII is classified by this table, one load instead of a chain of range tests.
constexpr std::array<uint8_t, 128> make_ascii_classes() {
  std::array<uint8_t, 128> t{};
  for (int b = 0; b < 128; ++b) {
    const auto u = static_cast<uint8_t>(b);
    t[b] = static_cast<uint8_t>(u - 'a') < 26 ? LO
           : static_cast<uint8_t>(u - 'A') < 26 ? UP
           : ascii_digit(u)                     ? NU
           : ascii_ws(u)                        ? SP
                                                : OT;
  }
  return t;
}
constexpr std::array<uint8_t, 128> kAscii = make_ascii_classes();

struct Classify {
  const uint8_t* table;
  uint8_t ascii(uint8_t b) const { return kAscii[b & 0x7F]; }
  uint8_t of(uint32_t cp) const { return static_cast<uint8_t>(case_class_in(table, cp)); }
};

// ---- scalar matcher -------------------------------------------------------

// The run of [\p{Ll}\p{Lm}\p{Lo}\p{M}] from p. ASCII lower-case letters
// are skipped eight at a time from the first one on; a character that is not
// ASCII is classed directly, without an eight-byte try first. Inlined into
// its callers: most pieces the scalar matcher returns end with such a run,
// and the call showed under callgrind.
[[gnu::always_inline]] inline size_t lower_run(const Classify& cl, const uint8_t* t, size_t len, size_t p) {
  for (;;) {
    if (p >= len) return len;
    const uint8_t b = t[p];
    if (b < 0x80) {
      if (static_cast<uint8_t>(b - 'a') >= 26) return p;
      p = skip_ascii_range8<'a', 'z'>(t, len, p + 1);
      continue;
    }
    const DecodedChar d = decode_at(t, len, p);
    if (!g_class(cl.of(d.cp))) return p;
    p += d.len;
  }
}

// The word part of the first two alternatives from y (a word character):
// the upper-case set run F, then, if a lower-case letter follows, F plus the
// lower-case set run from there; otherwise F up to its last character that is
// also in the lower-case set (Lm, Lo, M), or all of F when it has none (the
// second alternative).
size_t word_end(const Classify& cl, const uint8_t* t, size_t len, size_t y) {
  size_t p = y, keep = 0;
  bool has_keep = false;
  for (;;) {
    if (p >= len) break;
    const uint8_t b = t[p];
    if (b < 0x80) {
      if (static_cast<uint8_t>(b - 'A') < 26) {
        p = skip_ascii_range8<'A', 'Z'>(t, len, p + 1);
        continue;
      }
      if (static_cast<uint8_t>(b - 'a') < 26) return lower_run(cl, t, len, p + 1);
      break;
    }
    const DecodedChar d = decode_at(t, len, p);
    const uint8_t cls = cl.of(d.cp);
    if (cls == UP) {
      p += d.len;
    } else if (cls == BO || cls == MK) {
      p += d.len;
      keep = p;
      has_keep = true;
    } else if (cls == LO) {
      return lower_run(cl, t, len, p + d.len);
    } else {
      break;
    }
  }
  return has_keep ? keep : p;
}

// The word part from y when its first character (n bytes, class cls) is
// already classed: a lower-case letter has no upper-case run before it, so
// the lower-case run from it is the word.
inline size_t word_from(const Classify& cl, const uint8_t* t, size_t len, size_t y, uint8_t cls, uint32_t n) {
  return cls == LO ? lower_run(cl, t, len, y + n) : word_end(cl, t, len, y);
}

// A word's optional (?i:'s|'t|'re|'ve|'m|'ll|'d) at e.
inline size_t with_contraction(const uint8_t* t, size_t len, size_t e) {
  return e < len && t[e] == '\'' ? e + contraction_len<true>(t, len, e) : e;
}

// [^\s\p{L}\p{N}]+ from p: Other characters and marks.
size_t other_run(const Classify& cl, const uint8_t* t, size_t len, size_t p) {
  return class_run(cl, t, len, p, [](uint8_t c) { return c == OT || c == MK; });
}

// [\r\n/]*
inline size_t tail_run(const uint8_t* t, size_t len, size_t p) {
  return byte_run(t, len, p, [](uint8_t b) { return line_break(b) || b == '/'; });
}

// \s*[\r\n]+ (up to the run's last CR/LF), else \s+(?!\S) (all but the last
// character of a run followed by a character), else \s+.
size_t white_space_run(const Classify& cl, const uint8_t* t, size_t len, size_t x) {
  return white_space_rule<false, true>(cl, t, len, x, SP);
}

// ---- block masks ----------------------------------------------------------

struct CharAt {
  uint8_t cls;
  size_t start, end;  // end may lie past the position asked about (a character straddling it)
  uint8_t lead;       // the character's first byte
};

// The character that holds byte pos - 1 (pos > 0), with its first byte.
CharAt char_at_before(const Classify& cl, const uint8_t* t, size_t len, size_t pos) {
  const ClassedChar ch = char_before(cl, t, len, pos);
  return {ch.cls, ch.start, ch.end, t[ch.start]};
}

// What the characters before a block leave open for it. When the masks
// cannot tell cheaply (`unknown`), the positions up to the first point where
// nothing before matters are left to the scalar matcher.
struct Carry {
  uint8_t cls = NONE;     // class of the character ending just before the block (or straddling its start)
  bool space = false;     // that character is the byte 0x20
  bool lbreak = false;    // ... is CR or LF
  bool ostart = false;    // ... is an Other character that begins a pretoken
  bool a4 = false;        // ... is inside the Other run of a ` ?[^\s\p{L}\p{N}]+` piece
  bool in_word = false;   // ... is a word character that a following one continues
  int8_t gl = 0;          // the lower-case-set run ending there holds a lower-case letter: 1, 0, or -1 unknown
  bool unknown = false;
  uint32_t straddle = 0;  // its bytes at the start of the block
};

Carry carry_in(const Classify& cl, const uint8_t* t, size_t len, size_t base) {
  Carry c;
  if (base == 0) return c;
  const CharAt c1 = char_at_before(cl, t, len, base);
  c.cls = c1.cls;
  c.space = c1.lead == 0x20;
  c.lbreak = line_break(c1.lead);
  c.straddle = static_cast<uint32_t>(c1.end - base);
  auto before = [&](const CharAt& ch) -> CharAt {
    if (ch.start == 0) return {NONE, 0, 0, 0};
    return char_at_before(cl, t, len, ch.start);
  };
  auto apostrophe = [](const CharAt& ch) { return ch.cls == OT && ch.lead == '\''; };
  switch (c1.cls) {
    case LO:
    case UP:
    case BO: {
      const CharAt c0 = before(c1);
      // A letter just after an apostrophe may belong to a contraction.
      if (apostrophe(c0) || (word_class(c0.cls) && c0.cls != MK && apostrophe(before(c0)))) {
        c.unknown = true;
        break;
      }
      c.in_word = true;
      c.gl = c1.cls == LO ? 1 : c1.cls == UP ? 0 : word_class(c0.cls) ? -1 : 0;
      break;
    }
    case MK: {
      const CharAt c0 = before(c1);
      if (c0.cls == UP || c0.cls == SP || c0.cls == NU || c0.cls == NONE) {
        c.in_word = true;
        c.gl = 0;
      } else if (c0.cls == LO || c0.cls == BO) {
        c.in_word = true;
        c.gl = -1;
        if (c0.cls == LO) {
          const CharAt cm = before(c0);
          if (!apostrophe(cm) && !(word_class(cm.cls) && apostrophe(before(cm)))) c.gl = 1;
        }
      } else {
        c.unknown = true;  // after a mark or an Other character: maybe inside an Other run
      }
      break;
    }
    case OT: {
      const CharAt c0 = before(c1);
      if ((c1.lead == '\'' && word_class(c0.cls)) || c0.cls == MK || (c0.cls == OT && c0.lead == '/') ||
          (c0.cls == SP && line_break(c0.lead) && c1.lead == '/')) {
        c.unknown = true;  // a contraction, or a run or line-break tail whose start lies further back
      } else if ((c0.cls == SP && c0.lead == 0x20) || c0.cls == OT) {
        c.a4 = true;
      } else {
        c.ostart = true;
      }
      break;
    }
    default:
      break;
  }
  return c;
}

struct Classes : simd::AsciiMasks {
  template <class Block>
  explicit Classes(const Block& blk)
      : AsciiMasks(blk), lower(blk.range_mask('a', 'z')), upper(blk.range_mask('A', 'Z')), slash(blk.eq_mask('/')) {}
  uint64_t lower, upper, slash;
  uint64_t both = 0, mark = 0;
  uint64_t cont = 0;      // bytes that are not the first of their character
  uint64_t wide_num = 0;  // bytes of multi-byte numbers
  uint64_t widen = 0;     // positions left to the scalar matcher with their two neighbours
};

inline void clear_class(Classes& k, uint64_t r) {
  k.clear_ascii(r);
  k.lower &= ~r;
  k.upper &= ~r;
  k.both &= ~r;
  k.mark &= ~r;
  k.slash &= ~r;
}

// Gives the bytes `r` of one character its class. The ASCII masks never hold
// a byte of 0x80 or above, so only a malformed character that swallowed ASCII
// bytes needs them cleared.
inline void assign(Classes& k, uint64_t r, uint8_t cls) {
  if (r & ~k.non_ascii) clear_class(k, r);
  switch (cls) {
    case LO: k.lower |= r; break;
    case UP: k.upper |= r; break;
    case BO: k.both |= r; break;
    case MK: k.mark |= r; break;
    case NU: k.number |= r; break;
    case SP: k.ws |= r; break;
    default: break;
  }
}

// The scalar matcher's starts, from per-byte classes (every byte of a
// character carries its class, so "the character before" is the byte before).
//
// Other runs: in a run of Other characters and marks, an Other character
// begins a piece until the first one that is not followed by a word character
// (or that follows the byte 0x20, which then leads it); from there the rest of
// the run is one ` ?[^\s\p{L}\p{N}]+` piece (`a4`), whose CR/LF/"/" tail
// follows. Such a tail can swallow the "/" that would begin the next run, so
// runs and tails are settled together (each only looks left, so a few rounds
// reach the fixed point).
//
// Words: a word character begins a piece unless it continues a word, or a
// white-space character other than CR/LF or an Other character that begins a
// piece stands before it (the optional prefix). Inside a word, an upper-case
// letter after a lower-case-set character begins a piece when the lower-case
// run before it holds a lower-case letter, or when its upper-case run ends the
// word. A contraction after a word belongs to it.
//
// `Ascii`: the block is ASCII throughout and no character straddles its
// start, so the masks of multi-byte characters are known to be empty; that
// case (most blocks of most text) is compiled on its own and inlined.
template <bool Ascii>
[[gnu::always_inline]] inline BlockMasks assemble(const Classes& k, const Carry& c, uint8_t look, const uint8_t* p) {
  const uint64_t cont = Ascii ? 0 : k.cont, both = Ascii ? 0 : k.both, mark = Ascii ? 0 : k.mark;
  const uint64_t widen = Ascii ? 0 : k.widen;
  const bool wide_num = Ascii ? false : k.wide_num != 0;
  const uint32_t straddle = Ascii ? 0 : c.straddle;
  const uint64_t WS = k.ws, B = k.lbreak;
  const uint64_t Wd = k.lower | k.upper | both | mark;
  const uint64_t O = ~(Wd | k.number | WS);
  const uint64_t OM = O | mark;
  const bool c_in_g = c.in_word && g_class(c.cls);
  const uint64_t prev_ws = shifted_in(WS, c.cls == SP);
  const uint64_t prev_b = shifted_in(B, c.lbreak);
  const uint64_t prev_w = prev_ws & ~prev_b;
  const uint64_t prev_sp = shifted_in(k.space20, c.space);
  const uint64_t prev_n = shifted_in(k.number, c.cls == NU);
  const uint64_t next_ws = (WS >> 1) | (bit(look == SP) << 63);
  const uint64_t next_wd = (Wd >> 1) | (bit(word_class(look)) << 63);
  const uint64_t last_byte = ~(cont >> 1);
  uint64_t unc = widen | (widen << 1) | (widen >> 1);

  // Other runs and their tails.
  const uint64_t first_o = O & ~cont;
  const uint64_t seed_led = first_o & prev_sp;
  const uint64_t seed_t3 = O & last_byte & ~next_wd;
  uint64_t virt = 0;
  if (straddle == 0) virt = bit((OM & 1) && (c.a4 || (c.ostart && (O & 1))));
  else virt = bit(c.a4);
  const uint64_t T = B | k.slash;
  uint64_t tail = 0, a4 = 0, a4_abs = 0;
  for (int round = 0;; ++round) {
    if (round == 8) return {0, ALL_BITS};  // not reached in practice: every round settles one more run
    const uint64_t omp = OM & ~tail;
    const uint64_t s_abs = (seed_led | virt) & omp;
    const uint64_t s = s_abs | (seed_t3 & omp);
    const uint64_t after_seed = ((omp + s) ^ omp ^ s) & omp;
    a4 = after_seed | s;
    a4_abs = after_seed | s_abs;
    const uint64_t tseed = B & shifted_in(a4, c.a4 || c.ostart);
    const uint64_t t2 = from_seed(T, tseed);
    if (t2 == tail) break;
    tail = t2;
  }

  // Contractions, at apostrophes right after a word; one at bits 61 to 63
  // needs bytes past the block: it and everything after go to the scalar matcher.
  const uint64_t wd0 = Wd & ~a4;
  const uint64_t prev_wd0 = shifted_in(wd0, c.in_word);
  uint64_t contr_apos = 0, contr_letters = 0;
  for (uint64_t a = k.apos & prev_wd0 & ~a4; a; a &= a - 1) {
    unsigned i = static_cast<unsigned>(std::countr_zero(a));
    if (i >= 61) {
      unc |= ALL_BITS << i;
      break;
    }
    if (i > 0 && ((contr_letters >> (i - 1)) & 1)) continue;  // that word ended with a contraction already
    const unsigned n = static_cast<unsigned>(contraction_len<true>(p, BLOCK, i));
    if (!n) continue;
    contr_apos |= uint64_t{1} << i;
    contr_letters |= bit_range(i + 1, n - 1);
  }

  // Words.
  const uint64_t wdp = wd0 & ~contr_letters;
  const uint64_t G = (k.lower | both | mark) & wdp;
  const uint64_t prev_wdp = shifted_in(wdp, c.in_word);
  const uint64_t o_start = first_o & ~a4_abs & ~tail & ~contr_apos;
  // Carry an Other start over its continuation bytes, so the byte before a
  // word character tells whether the Other character before it begins a piece.
  const uint64_t prev_os = after_start_char(o_start, cont, c.ostart, straddle);
  const uint64_t run_start = wdp & ~prev_wdp & ~prev_w & ~prev_os;

  const bool gl_in = c_in_g && c.gl == 1;
  uint64_t lseed = k.lower & wdp;
  if (gl_in) lseed |= G & 1;
  const uint64_t gl = from_seed(G, lseed);
  const uint64_t cand = k.upper & ~cont & wdp & shifted_in(G, c_in_g);
  uint64_t splits = cand & shifted_in(gl, gl_in);
  for (uint64_t r = cand & ~splits; r; r &= r - 1) {
    unsigned i = static_cast<unsigned>(std::countr_zero(r));
    const uint64_t one = uint64_t{1} << i;
    const uint64_t after = ~k.upper & (ALL_BITS << i);
    if (after == 0 && look == UP) {
      unc |= one;  // the upper-case run goes on past the block
      continue;
    }
    const bool ends_word = after == 0 ? !word_class(look) : !((wdp >> std::countr_zero(after)) & 1);
    if (ends_word) {
      splits |= one;
    } else if (c_in_g && c.gl < 0 && (~G & (one - 1)) == 0) {
      unc |= one;  // its lower-case run reaches back before the block
    }
  }

  // Numbers.
  const uint64_t n_start = number_starts_by_three(k.number, prev_n, c.cls == NU, wide_num, unc);

  // White space: the first character of a run (unless a tail takes it), the
  // last one when it is not CR/LF (the run is followed by a character), and
  // the first non-CR/LF character after the run's last CR/LF.
  const uint64_t ws_start = white_space_starts(WS, B, prev_ws, prev_b, next_ws, tail);
  if (look == SP) unc |= run_at_block_end(WS);

  // State before the block not known: leave everything up to the first
  // position after which nothing before matters (after white space other
  // than a CR/LF tail, or after a number) to the scalar matcher.
  if (c.unknown || (c.lbreak && ((WS | k.slash) & 1))) {
    const uint64_t resync =
        ~cont & (((prev_w | prev_n) & ~(WS & prev_ws) & ~(k.number & prev_n)) | (prev_b & ~(WS | k.slash)));
    unc |= resync ? (uint64_t{1} << std::countr_zero(resync)) - 1 : ALL_BITS;
  }

  const uint64_t starts = (run_start | splits | o_start | ws_start | n_start) & ~cont;
  return {starts & ~unc, unc};
}

// The block masks from the byte masks of `blk` (the block at base).
template <class Block>
[[gnu::always_inline]] inline BlockMasks masks_of(const Block& blk, const uint8_t* t, size_t len, size_t base,
                                                  const uint8_t* table) {
  const Classify cl{table};
  Classes k(blk);
  const Carry c = carry_in(cl, t, len, base);
  // The class of the character holding the byte after the block.
  const uint8_t look = char_before(cl, t, len, base + BLOCK + 1).cls;
  if ((k.non_ascii | c.straddle) == 0) return assemble<true>(k, c, look, t + base);

  // Characters instead of bytes: each lead byte is decoded (base + 70 <= len,
  // so a character begun in the block is whole) and all its bytes get its
  // class; continuation bytes never start a pretoken.
  const uint8_t* p = t + base;
  uint64_t todo = k.non_ascii;
  if (c.straddle) {
    uint64_t r = bit_range(0, c.straddle);
    assign(k, r, c.cls);
    k.cont |= r;
    if (c.cls == NU) k.wide_num |= r;
    if (c.cls == SP) k.widen |= r;
    todo &= ~r;
  }
  // The characters' bytes are gathered per class (an indexed OR instead of a
  // branch per character) and given their classes after the loop.
  uint64_t by_class[8] = {};
  uint64_t invalid = 0;
  for_each_block_char(p, todo, [&](unsigned i, uint64_t r, uint32_t cp) {
    if (cp == INVALID_CP) {
      invalid |= r;
      return;
    }
    by_class[cl.of(cp) & 7] |= r;
    k.cont |= r & ~(uint64_t{1} << i);
  });
  // A malformed character may have swallowed ASCII bytes: its bytes leave the
  // ASCII classes (for the other characters' bytes, all beyond 0x7F, this
  // changes nothing).
  uint64_t chars = invalid;
  for (uint64_t m : by_class) chars |= m;
  clear_class(k, chars);
  k.lower |= by_class[LO];
  k.upper |= by_class[UP];
  k.both |= by_class[BO];
  k.mark |= by_class[MK];
  k.number |= by_class[NU];
  k.ws |= by_class[SP];
  k.wide_num |= by_class[NU];
  // Multi-byte white space: "its last character" and "followed by" are
  // byte-wise wrong for it, so the scalar matcher decides around it; so it
  // does around bytes that cannot start a character (Other here).
  k.widen |= by_class[SP] | invalid;
  return assemble<false>(k, c, look, p);
}

}  // namespace

BlockMasks block_masks_baseline(const uint8_t* t, size_t len, size_t base, const uint8_t* table) {
  return masks_of(simd::Block64(t + base), t, len, base, table);
}

#ifdef MORVIK_MASK_AVX2
// The same masks with 32-byte compares; run only where the CPU has AVX2.
[[gnu::target("avx2"), gnu::flatten]] BlockMasks block_masks_avx2(const uint8_t* t, size_t len, size_t base, const uint8_t* table) {
  return masks_of(simd::avx2::Block64(t + base), t, len, base, table);
}
#endif

#ifdef MORVIK_MASK_AVX2
namespace {
// Asked once, when the library is loaded (cheaper per block than the guarded
// static of cpu::have_avx2()); a scan run by an earlier static initializer
// sees false and takes the baseline, whose masks are the same.
const bool use_avx2 = cpu::have_avx2();
}  // namespace
#endif

BlockMasks block_masks(const uint8_t* t, size_t len, size_t base, const uint8_t* table) {
#ifdef MORVIK_MASK_AVX2
  if (use_avx2) return block_masks_avx2(t, len, base, table);
#endif
  return block_masks_baseline(t, len, base, table);
}

std::span<BlockMasksFn* const> block_mask_kernels() {
#ifdef MORVIK_MASK_AVX2
  static BlockMasksFn* const both[] = {&block_masks_baseline, &block_masks_avx2};
  return {both, cpu::have_avx2() ? 2u : 1u};
#else
  static BlockMasksFn* const baseline[] = {&block_masks_baseline};
  return baseline;
#endif
}

size_t match_end(const uint8_t* t, size_t len, size_t x, const uint8_t* table) {
  const Classify cl{table};
  const uint8_t b = t[x];
  // A lower-case letter has no upper-case run before it: the lower-case run is the word.
  if (static_cast<uint8_t>(b - 'a') < 26) return with_contraction(t, len, lower_run(cl, t, len, x + 1));
  if (static_cast<uint8_t>(b - 'A') < 26) return with_contraction(t, len, word_end(cl, t, len, x));
  uint32_t n;
  const uint8_t cls = class_at(cl, t, len, x, n);
  if (word_class(cls)) return with_contraction(t, len, word_from(cl, t, len, x, cls, n));
  if (cls == NU) return rest_of_three(cl, t, len, x + n, NU);
  if (line_break(b)) return white_space_run(cl, t, len, x);
  // White space (not CR/LF) or Other: the optional prefix of a word, then
  // " ?[^\s\p{L}\p{N}]+[\r\n/]*", then the white-space alternatives.
  const size_t y = x + n;
  if (y < len) {
    uint32_t m;
    const uint8_t next = class_at(cl, t, len, y, m);
    if (word_class(next)) return with_contraction(t, len, word_from(cl, t, len, y, next, m));
    if (b == 0x20 && next == OT) return tail_run(t, len, other_run(cl, t, len, y + m));
  }
  if (cls == OT) return tail_run(t, len, other_run(cl, t, len, y));
  return white_space_run(cl, t, len, x);
}

}  // namespace morvik::pretokenize::o200k
