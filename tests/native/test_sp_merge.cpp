// The SentencePiece-style merge kernel against a naive ranked merge.
#include <random>

#include "bpe/sentencepiece_merge.h"
#include "check.h"

using namespace morvik;
using namespace morvik::bpe;

namespace {

// The contract, literally: merge the leftmost pair of lowest rank until no
// adjacent pair is in the table.
std::vector<TokenId> naive(const RankedMergeMap& m, std::vector<TokenId> s) {
  for (;;) {
    uint32_t best = NO_TOKEN;
    size_t bi = 0;
    TokenId bm = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      const RankedMerge* e = m.find(s[i], s[i + 1]);
      if (e && e->rank < best) best = e->rank, bi = i, bm = e->merged;
    }
    if (best == NO_TOKEN) return s;
    s[bi] = bm;
    s.erase(s.begin() + bi + 1);
  }
}

// Both short paths (the vector form this CPU takes and the portable one),
// with and without a letter table, must agree.
std::vector<TokenId> run(const RankedMergeMap& m, std::vector<TokenId> s, SpMergeScratch& sc,
                         const SpLetterPairs* letters = nullptr) {
  const std::vector<TokenId> in = s;
  sp_merge_symbols(m, s, sc, letters);
  if (in.size() <= 32) {
    std::vector<TokenId> portable = in;
    detail::sp_merge_short_portable(m, portable, letters);
    CHECK(portable == s);
  }
  if (letters) {
    std::vector<TokenId> plain = in;
    sp_merge_symbols(m, plain, sc);
    CHECK(plain == s);
  }
  return s;
}

// Letters for the first ids of a random table (the last one doubling as the
// mark), so that short units take their first lookups from the table.
SpLetterPairs letters_for(const RankedMergeMap& m, TokenId base, TokenId alphabet, TokenId vocab_size) {
  TokenId ids[SpLetterPairs::kSize];
  for (unsigned k = 0; k < SpLetterPairs::kSize; ++k) ids[k] = k < alphabet ? base + k : NO_TOKEN;
  ids[SpLetterPairs::kMark] = base + alphabet - 1;
  return SpLetterPairs::of(m, ids, vocab_size);
}

}  // namespace

// Random tables over a few symbols, so that merges chain; ranks either
// unique (as in real models) or with ties between different pairs, and some
// ranks at or above 2^31 (the short path orders them through a signed bias).
TEST(sp_merge_matches_naive_on_random_tables) {
  std::mt19937_64 rng(4242);
  SpMergeScratch scratch;  // shared across all runs: reuse must not leak state
  int merged = 0, merged_long = 0;
  for (int table = 0; table < 400; ++table) {
    const TokenId base = table % 3 == 0 ? 0 : table % 3 == 1 ? 250 : 90000;
    const TokenId alphabet = 2 + rng() % 7;
    const int n_merges = rng() % 40;
    const bool ties = rng() % 2;
    const bool high = rng() % 4 == 0;
    RankedMergeMap rm;
    std::vector<TokenId> known;
    for (TokenId a = 0; a < alphabet; ++a) known.push_back(base + a);
    TokenId next_id = base + alphabet;
    for (int k = 0; k < n_merges; ++k) {
      const TokenId l = known[rng() % known.size()], r = known[rng() % known.size()];
      uint32_t rank = ties ? uint32_t(rng() % (n_merges / 2 + 1)) : uint32_t(k);
      if (high) rank += 0x7FFFFFF0u;
      if (rm.insert(l, r, next_id, rank)) known.push_back(next_id++);
    }
    // Some letters hold ids past the table's end: those are never letters.
    const SpLetterPairs letters = letters_for(rm, base, alphabet, table % 5 == 0 ? base + 1 : next_id);
    for (int rep = 0; rep < 8; ++rep) {
      const size_t len = rng() % 301;
      std::vector<TokenId> s(len);
      for (auto& x : s) x = base + TokenId(rng() % alphabet);
      const auto want = naive(rm, s);
      CHECK(run(rm, s, scratch) == want);
      CHECK(run(rm, s, scratch, &letters) == want);
      // The same content cut around the length where the kernel changes path.
      for (size_t cut : {size_t(2), size_t(5), size_t(31), size_t(32), size_t(33)}) {
        if (s.size() < cut) continue;
        std::vector<TokenId> t(s.begin(), s.begin() + cut);
        CHECK(run(rm, t, scratch) == naive(rm, t));
        CHECK(run(rm, t, scratch, &letters) == naive(rm, t));
      }
      if (want.size() < s.size()) {
        ++merged;
        if (s.size() > 32) ++merged_long;
      }
    }
  }
  std::printf("  %d of 3200 inputs merged, %d of them longer than 32 symbols\n", merged, merged_long);
  CHECK(merged >= 1000);
  CHECK(merged_long >= 500);
}

// Runs of one symbol: every pair is the same, so only the leftmost-first
// rule decides, at every length on both sides of the path boundary.
TEST(sp_merge_runs_of_one_symbol) {
  RankedMergeMap rm;
  rm.insert(1, 1, 2, 0);  // a a -> aa
  rm.insert(2, 2, 3, 1);  // aa aa -> aaaa
  rm.insert(3, 1, 4, 2);  // aaaa a -> aaaaa
  SpMergeScratch scratch;
  for (size_t n = 0; n <= 300; ++n) {
    const std::vector<TokenId> s(n, 1);
    CHECK(run(rm, s, scratch) == naive(rm, s));
  }
}

TEST_MAIN()
