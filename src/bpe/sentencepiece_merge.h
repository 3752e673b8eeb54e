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

void sp_merge_symbols(const RankedMergeMap& merges, std::vector<TokenId>& symbols, SpMergeScratch& scratch);

namespace detail {
// The short path without AVX2 (2 to 32 symbols), which other CPUs take;
// exposed so that tests check it beside the dispatched one.
void sp_merge_short_portable(const RankedMergeMap& merges, std::vector<TokenId>& symbols);
}  // namespace detail

}  // namespace morvik::bpe
