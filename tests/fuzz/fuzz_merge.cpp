// Both merge kernels against a direct transcription of their contract: while
// some adjacent pair is in the table, replace the pair of lowest priority
// (the leftmost among equal priorities) by its merged token. The id-ordered
// kernel's priority is the merged id; the ranked kernel's is the rank.
//
// Input: byte 0 = number of table entries (up to 255), then per entry left,
// right, merged (two bytes each, ids below 1024) and a rank byte; the rest
// are symbols (two bytes each, ids below 1024), so short and long sequences
// (the kernels switch paths above 32 symbols) both occur.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bpe/mod.h"
#include "fuzz_check.h"

using namespace morvik::bpe;

namespace {

struct Entry {
  TokenId left, right, merged;
  uint32_t rank;
};

// priority(entry) is the merged id or the rank.
template <class Priority>
std::vector<TokenId> reference(const std::vector<Entry>& table, std::vector<TokenId> s, Priority priority) {
  for (;;) {
    size_t best_pos = 0;
    const Entry* best = nullptr;
    for (size_t i = 0; i + 1 < s.size(); ++i)
      for (const Entry& e : table)
        if (e.left == s[i] && e.right == s[i + 1] && (!best || priority(e) < priority(*best))) {
          best = &e;
          best_pos = i;
        }
    if (!best) return s;
    s[best_pos] = best->merged;
    s.erase(s.begin() + long(best_pos) + 1);
  }
}

uint16_t u16(const uint8_t*& p) {
  const uint16_t v = uint16_t(p[0] | (p[1] << 8));
  p += 2;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  const size_t n = *p++;
  std::vector<Entry> table;
  MergeMap merges;
  RankedMergeMap ranked;
  for (size_t i = 0; i < n && end - p >= 7; ++i) {
    Entry e;
    e.left = u16(p) % 1024;
    e.right = u16(p) % 1024;
    e.merged = u16(p) % 1024;
    e.rank = *p++;
    // The first entry of a pair is the one both tables keep.
    bool seen = false;
    for (const Entry& x : table) seen |= x.left == e.left && x.right == e.right;
    if (seen) continue;
    table.push_back(e);
    merges.insert(e.left, e.right, e.merged);
    ranked.insert(e.left, e.right, e.merged, e.rank);
  }
  std::vector<TokenId> symbols;
  while (end - p >= 2 && symbols.size() < 300) symbols.push_back(u16(p) % 1024);

  std::vector<TokenId> by_id = symbols;
  MergeScratch scratch;
  bpe_merge_symbols_with_scratch(merges, by_id, scratch);
  FUZZ_CHECK(by_id == reference(table, symbols, [](const Entry& e) { return uint64_t(e.merged); }));

  // The same symbols cut into pieces of up to 33 (lengths taken from the
  // symbols themselves), merged side by side: each as on its own.
  {
    std::vector<std::vector<TokenId>> pieces;
    for (size_t at = 0; at < symbols.size();) {
      const size_t len = std::min(symbols.size() - at, size_t(symbols[at] % 34));
      pieces.emplace_back(symbols.begin() + at, symbols.begin() + at + len);
      at += len ? len : 1;
    }
    std::vector<TokenId*> seqs;
    std::vector<uint32_t> lens;
    std::vector<std::vector<TokenId>> wants;
    for (auto& q : pieces) {
      wants.push_back(q);
      bpe_merge_symbols_with_scratch(merges, wants.back(), scratch);
      seqs.push_back(q.data());
      lens.push_back(uint32_t(q.size()));
    }
    bpe_merge_short_many(merges, seqs.data(), lens.data(), seqs.size());
    for (size_t k = 0; k < pieces.size(); ++k)
      FUZZ_CHECK(std::vector<TokenId>(pieces[k].begin(), pieces[k].begin() + lens[k]) == wants[k]);
  }

  std::vector<TokenId> by_rank = symbols;
  bpe_merge_symbols_ranked(ranked, by_rank);
  // Among equal ranks, the leftmost pair; ranks are tied often here.
  FUZZ_CHECK(by_rank == reference(table, symbols, [](const Entry& e) { return uint64_t(e.rank); }));
  return 0;
}
