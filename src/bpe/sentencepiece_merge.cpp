#include "bpe/sentencepiece_merge.h"

#include <climits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "bpe/lane_min.h"
#include "common/cpu.h"

namespace morvik::bpe {

namespace {

using Table = RankedMergeMap::Table;

constexpr unsigned kShortMax = 32;
constexpr uint32_t kNoPos = 0xFFFFFFFFu;

// Ranks are stored biased (rank ^ 2^31, as signed) so that signed vector
// compares order them as unsigned numbers; no pair is INT32_MAX.
constexpr int32_t kNoPair = INT32_MAX;

inline int32_t biased(uint32_t rank) { return int32_t(rank ^ 0x80000000u); }

inline uint32_t rank_of(const Table& t, TokenId l, TokenId r, TokenId& merged) {
  const RankedMerge* v = t.find(pair_key(l, r));
  if (!v) return NO_TOKEN;
  merged = v->merged;
  return v->rank;
}

#if defined(__SSE2__)
inline __m128i min32(__m128i a, __m128i b) {
#if defined(__SSE4_1__)
  return _mm_min_epi32(a, b);
#else
  const __m128i gt = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(gt, b), _mm_andnot_si128(gt, a));
#endif
}
#endif

// Index of the leftmost minimum of pri[0, 4 * vectors), or -1 when every
// entry is kNoPair.
inline int leftmost_min(const int32_t* pri, unsigned vectors) {
#if defined(__SSE2__)
  const __m128i* p = reinterpret_cast<const __m128i*>(pri);
  __m128i m = _mm_load_si128(p);
  for (unsigned v = 1; v < vectors; ++v) m = min32(m, _mm_load_si128(p + v));
  m = min32(m, _mm_shuffle_epi32(m, 0x4E));
  m = min32(m, _mm_shuffle_epi32(m, 0xB1));
  if (_mm_cvtsi128_si32(m) == kNoPair) return -1;
  for (unsigned v = 0;; ++v) {
    const int bits = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(p + v), m)));
    if (bits) return int(4 * v + unsigned(__builtin_ctz(unsigned(bits))));
  }
#else
  int best = kNoPair, at = -1;
  for (unsigned i = 0; i < 4 * vectors; ++i) {
    if (pri[i] < best) {
      best = pri[i];
      at = int(i);
    }
  }
  return at;
#endif
}

// The first lookups of a short unit: pairs of two letters from the letter
// table, the others from the merge table after prefetching all of them.
// Calls set(i, rank, merged) for each pair (rank NO_TOKEN: no merge).
template <class Set>
inline void first_lookups(const Table& t, const SpLetterPairs* lp, const TokenId* s, unsigned n, Set&& set) {
  const uint8_t* letter_of = lp ? lp->letter_of.data() : nullptr;
  const size_t letters = lp ? lp->letter_of.size() : 0;
  uint64_t hashes[kShortMax];
  uint32_t asked = 0;  // bit i: pair i goes to the merge table
  for (unsigned i = 0; i + 1 < n; ++i) {
    const TokenId l = s[i], r = s[i + 1];
    if (l < letters && r < letters) {
      const unsigned a = letter_of[l], b = letter_of[r];
      if (a < SpLetterPairs::kSize && b < SpLetterPairs::kSize) {
        const RankedMerge& c = lp->cells[a * SpLetterPairs::kSize + b];
        set(i, c.rank, c.merged);
        continue;
      }
    }
    asked |= uint32_t{1} << i;
    hashes[i] = U64KeyTraits::hash(pair_key(l, r));
    t.prefetch(hashes[i]);
  }
  while (asked) {
    const unsigned i = unsigned(__builtin_ctz(asked));
    asked &= asked - 1;
    const RankedMerge* v = t.find(pair_key(s[i], s[i + 1]), hashes[i]);
    if (v) {
      set(i, v->rank, v->merged);
    } else {
      set(i, NO_TOKEN, NO_TOKEN);
    }
  }
}

// At most kShortMax symbols: stack arrays, the minimum by vector compares
// over the pairs' ranks (a merged-away position holds kNoPair).
void merge_short(const Table& t, std::vector<TokenId>& symbols, const SpLetterPairs* lp) {
  TokenId* s = symbols.data();
  const unsigned n = unsigned(symbols.size());
  alignas(16) int32_t pri[kShortMax];
  TokenId mid[kShortMax];
  uint8_t next[kShortMax];
  uint8_t prev[kShortMax];
  const unsigned vectors = (n + 2) / 4;  // covers the n - 1 pairs
  // The tables of large vocabularies do not fit the caches: every first
  // lookup's load is issued before waiting on any of them.
  first_lookups(t, lp, s, n, [&](unsigned i, uint32_t rank, TokenId merged) {
    pri[i] = rank == NO_TOKEN ? kNoPair : biased(rank);
    mid[i] = merged;
  });
  for (unsigned i = 0; i + 1 < n; ++i) {
    next[i] = uint8_t(i + 1);
    prev[i] = uint8_t(i - 1);  // 255 for position 0
  }
  next[n - 1] = uint8_t(n);
  prev[n - 1] = uint8_t(n - 2);
  for (unsigned i = n - 1; i < 4 * vectors; ++i) pri[i] = kNoPair;

  for (;;) {
    const int at = leftmost_min(pri, vectors);
    if (at < 0) break;
    const unsigned bi = unsigned(at);
    s[bi] = mid[bi];
    const unsigned o = next[bi];
    const unsigned nn = next[o];
    pri[o] = kNoPair;
    next[bi] = uint8_t(nn);
    if (nn < n) {
      prev[nn] = uint8_t(bi);
      const uint32_t q = rank_of(t, s[bi], s[nn], mid[bi]);
      pri[bi] = q == NO_TOKEN ? kNoPair : biased(q);
    } else {
      pri[bi] = kNoPair;
    }
    const unsigned pv = prev[bi];
    if (pv < n) {
      const uint32_t q = rank_of(t, s[pv], s[bi], mid[pv]);
      pri[pv] = q == NO_TOKEN ? kNoPair : biased(q);
    }
  }
  unsigned w = 0;
  for (unsigned i = 0; i < n; i = next[i]) s[w++] = s[i];
  symbols.resize(w);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define MORVIK_SP_SHORT_AVX2 1
// The same steps with the minimum taken by AVX2 over eight ranks per vector:
// unsigned minimum in one instruction (no bias), and at most nine symbols,
// the common unit, fit in one vector.
__attribute__((target("avx2"))) void merge_short_avx2(const Table& t, std::vector<TokenId>& symbols, const SpLetterPairs* lp) {
  TokenId* s = symbols.data();
  const unsigned n = unsigned(symbols.size());
  if (n < 2 || n > kShortMax) return;  // (the caller's promise, stated for the compiler)
  alignas(32) uint32_t pri[kShortMax];
  TokenId mid[kShortMax];
  uint8_t next[kShortMax];
  uint8_t prev[kShortMax];
  first_lookups(t, lp, s, n, [&](unsigned i, uint32_t rank, TokenId merged) {
    pri[i] = rank;
    mid[i] = merged;
  });
  for (unsigned i = 0; i + 1 < n; ++i) {
    next[i] = uint8_t(i + 1);
    prev[i] = uint8_t(i - 1);  // 255 for position 0
  }
  next[n - 1] = uint8_t(n);
  prev[n - 1] = uint8_t(n - 2);
  const unsigned vectors = (n + 6) / 8;  // covers the n - 1 pairs
  for (unsigned i = n - 1; i < 8 * vectors; ++i) pri[i] = NO_TOKEN;
  for (;;) {
    unsigned bi = 0;
    if (leftmost_min_avx2(pri, vectors, bi) == NO_TOKEN) break;
    s[bi] = mid[bi];
    const unsigned o = next[bi];
    const unsigned nn = next[o];
    pri[o] = NO_TOKEN;
    next[bi] = uint8_t(nn);
    if (nn < n) {
      prev[nn] = uint8_t(bi);
      pri[bi] = rank_of(t, s[bi], s[nn], mid[bi]);
    } else {
      pri[bi] = NO_TOKEN;
    }
    const unsigned pv = prev[bi];
    if (pv < n) pri[pv] = rank_of(t, s[pv], s[bi], mid[pv]);
  }
  unsigned w = 0;
  for (unsigned i = 0; i < n; i = next[i]) s[w++] = s[i];
  symbols.resize(w);
}

#endif

// A binary min-heap of (rank << 32 | position): one unsigned comparison
// orders by rank, then by position, which is the leftmost since positions
// keep their order along the list.
void heap_push(std::vector<uint64_t>& h, uint64_t e) {
  size_t i = h.size();
  h.push_back(e);
  uint64_t* d = h.data();
  while (i > 0) {
    const size_t p = (i - 1) / 2;
    if (d[p] <= e) break;
    d[i] = d[p];
    i = p;
  }
  d[i] = e;
}

void sift_down(uint64_t* d, size_t size, size_t i) {
  const uint64_t e = d[i];
  for (;;) {
    size_t c = 2 * i + 1;
    if (c >= size) break;
    if (c + 1 < size && d[c + 1] < d[c]) ++c;
    if (e <= d[c]) break;
    d[i] = d[c];
    i = c;
  }
  d[i] = e;
}

uint64_t heap_pop(std::vector<uint64_t>& h) {
  uint64_t* d = h.data();
  const uint64_t top = d[0];
  const uint64_t last = h.back();
  h.pop_back();
  if (!h.empty()) {
    d[0] = last;
    sift_down(d, h.size(), 0);
  }
  return top;
}

// Longer units (below 2^32 symbols). An entry is current while the rank it
// carries is still the rank of the pair at its position: the pair at a
// position only ever changes to one of more bytes, so a pair, and its rank,
// never comes back once replaced.
void merge_long(const Table& t, std::vector<TokenId>& symbols, SpMergeScratch& sc) {
  TokenId* s = symbols.data();
  const size_t n = symbols.size();
  sc.next.resize(n);
  sc.prev.resize(n);
  sc.rank.resize(n);
  sc.merged.resize(n);
  uint32_t* next = sc.next.data();
  uint32_t* prev = sc.prev.data();
  uint32_t* rank = sc.rank.data();
  TokenId* mid = sc.merged.data();
  std::vector<uint64_t>& heap = sc.heap;
  heap.clear();
  for (size_t i = 0; i < n; ++i) {
    next[i] = uint32_t(i + 1);
    prev[i] = uint32_t(i - 1);
  }
  next[n - 1] = kNoPos;
  prev[0] = kNoPos;
  rank[n - 1] = NO_TOKEN;
  for (size_t i = 0; i + 1 < n; ++i) {
    rank[i] = rank_of(t, s[i], s[i + 1], mid[i]);
    if (rank[i] != NO_TOKEN) heap.push_back(uint64_t(rank[i]) << 32 | i);
  }
  for (size_t i = heap.size() / 2; i-- > 0;) sift_down(heap.data(), heap.size(), i);
  while (!heap.empty()) {
    const uint64_t top = heap_pop(heap);
    const uint32_t f = uint32_t(top);
    if (rank[f] != uint32_t(top >> 32)) continue;  // stale
    const uint32_t r = next[f];
    s[f] = mid[f];
    const uint32_t rn = next[r];
    next[f] = rn;
    if (rn != kNoPos) prev[rn] = f;
    next[r] = kNoPos;
    rank[r] = NO_TOKEN;
    if (rn != kNoPos) {
      rank[f] = rank_of(t, s[f], s[rn], mid[f]);
      if (rank[f] != NO_TOKEN) heap_push(heap, uint64_t(rank[f]) << 32 | f);
    } else {
      rank[f] = NO_TOKEN;
    }
    const uint32_t pv = prev[f];
    if (pv != kNoPos) {
      rank[pv] = rank_of(t, s[pv], s[f], mid[pv]);
      if (rank[pv] != NO_TOKEN) heap_push(heap, uint64_t(rank[pv]) << 32 | pv);
    }
  }
  size_t w = 0;
  for (uint32_t i = 0; i != kNoPos; i = next[i]) s[w++] = s[i];  // position 0 is never absorbed
  symbols.resize(w);
}

}  // namespace

SpLetterPairs SpLetterPairs::of(const RankedMergeMap& merges, const TokenId (&letter_ids)[kSize], size_t vocab_size) {
  SpLetterPairs lp;
  lp.letter_of.assign(vocab_size, kNone);
  for (unsigned a = 0; a < kSize; ++a)
    if (letter_ids[a] < vocab_size && lp.letter_of[letter_ids[a]] == kNone) lp.letter_of[letter_ids[a]] = uint8_t(a);
  lp.cells.assign(size_t{kSize} * kSize, RankedMerge{});  // rank NO_TOKEN: no merge
  for (unsigned a = 0; a < kSize; ++a) {
    if (letter_ids[a] == NO_TOKEN) continue;
    for (unsigned b = 0; b < kSize; ++b) {
      if (letter_ids[b] == NO_TOKEN) continue;
      if (const RankedMerge* v = merges.find(letter_ids[a], letter_ids[b])) lp.cells[a * kSize + b] = *v;
    }
  }
  return lp;
}

void sp_merge_symbols(const RankedMergeMap& merges, std::vector<TokenId>& symbols, SpMergeScratch& scratch,
                      const SpLetterPairs* pairs) {
  const size_t n = symbols.size();
  if (n < 2 || merges.empty()) return;
  if (n <= kShortMax) {
#ifdef MORVIK_SP_SHORT_AVX2
    if (cpu::have_avx2()) {
      merge_short_avx2(merges.table(), symbols, pairs);
      return;
    }
#endif
    merge_short(merges.table(), symbols, pairs);
  } else if (n < size_t{kNoPos}) {
    merge_long(merges.table(), symbols, scratch);
  } else {
    bpe_merge_symbols_ranked(merges, symbols);
  }
}

namespace detail {
void sp_merge_short_portable(const RankedMergeMap& merges, std::vector<TokenId>& symbols,
                             const SpLetterPairs* pairs) {
  if (symbols.size() < 2 || merges.empty()) return;
  merge_short(merges.table(), symbols, pairs);
}
}  // namespace detail

}  // namespace morvik::bpe
