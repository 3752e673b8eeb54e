/*
 * Builds a map from each vocabulary entry's bytes to its id. Short entries are keyed like the
 * short pretoken cache and longer ones by their bytes. Empty entries and the ids in `skip` are
 * left out, and the result is shared through a const pointer.
 */
#include "bpe/whole_tokens.h"

#include "bpe/encoder.h"

namespace morvik::bpe {

static_assert(WholeTokenIndex::kShortMax == kShortKeyMax, "the index is keyed like the short pretoken cache");

std::shared_ptr<const WholeTokenIndex> WholeTokenIndex::build(const std::vector<ByteStr>& id_to_bytes,
                                                              const std::vector<TokenId>& skip) {
  auto index = std::make_shared<WholeTokenIndex>();
  std::vector<bool> skipped(id_to_bytes.size());
  // Skip ids that are not below the vocabulary size mark nothing, so they are ignored.
  for (TokenId id : skip)
    if (id < skipped.size()) skipped[id] = true;
  size_t n_short = 0;
  // The short entries are counted first so that the short map is reserved only once.
  for (const ByteStr& b : id_to_bytes) n_short += b && !b->empty() && b->size() <= kShortMax;

  index->short_tokens.reserve(n_short);
  for (size_t id = 0; id < id_to_bytes.size(); ++id) {
    const std::string_view b = view(id_to_bytes[id]);
    if (b.empty() || skipped[id]) continue;
    // Ascending ids: a later (higher) id replaces an earlier one.
    if (b.size() <= kShortMax) index->short_tokens.insert_or_assign(short_pretoken_key(b), TokenId(id));
    else index->long_tokens.insert_or_assign(b, TokenId(id));
  }
  return index;
}

}  // namespace morvik::bpe
