// The merge kernel of the SentencePiece-style encoder: ranked BPE over one
// unit's symbols, giving exactly the result of bpe_merge_symbols_ranked
// (repeatedly merge the adjacent pair of lowest rank, leftmost first).
//
// Units are mostly a word or less, so the kernel is tuned for a few to a few
// dozen symbols: the ranks of the adjacent pairs live in a small array whose
// minimum is found with vector compares, and every pair is looked up once
// per change of its neighbours. Longer units use a heap whose stale entries
// are recognised by comparing with the current rank, never by a second
// lookup.
#pragma once

#include <cstdint>
#include <vector>

#include "bpe/mod.h"

namespace morvik::bpe {

// Working memory of the long path; grows to the longest unit seen and is
// reused.
struct SpMergeScratch {
  std::vector<uint32_t> next;
  std::vector<uint32_t> prev;
  std::vector<uint32_t> rank;    // rank of the pair (i, next[i]); NO_TOKEN for none
  std::vector<TokenId> merged;   // what that pair merges to
  std::vector<uint64_t> heap;    // rank << 32 | position, a min-heap
};

// The ranks of every pair of a small alphabet: the 128 ASCII characters and
// the mark. Most units that miss the caches begin as such symbols, and a
// table of 129 x 129 cells answers their first lookups with two byte reads
// and one cell read instead of a hash probe.
struct SpLetterPairs {
  static constexpr unsigned kSize = 129;
  static constexpr uint8_t kMark = 128;  // the letter of the mark
  static constexpr uint8_t kNone = 255;  // an id outside the alphabet
  std::vector<uint8_t> letter_of;        // by id
  std::vector<RankedMerge> cells;        // [left * kSize + right]; rank NO_TOKEN: no merge

  // letter_ids[k]: the id of letter k, NO_TOKEN when it has none; ids from
  // vocab_size on are outside the alphabet.
  static SpLetterPairs of(const RankedMergeMap& merges, const TokenId (&letter_ids)[kSize], size_t vocab_size);
};

// With `pairs`, the first lookups of pairs of two letters read its table.
void sp_merge_symbols(const RankedMergeMap& merges, std::vector<TokenId>& symbols, SpMergeScratch& scratch,
                      const SpLetterPairs* pairs = nullptr);

namespace detail {
// The short path without AVX2 (2 to 32 symbols), which other CPUs take;
// exposed so that tests check it beside the dispatched one.
void sp_merge_short_portable(const RankedMergeMap& merges, std::vector<TokenId>& symbols,
                             const SpLetterPairs* pairs = nullptr);
}  // namespace detail

}  // namespace morvik::bpe
