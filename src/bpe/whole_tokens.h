// Every vocabulary entry by its bytes, keyed like the encoder's pretoken
// caches, so that a pretoken's key and hash serve both: a cache miss asks
// here before merging.
//
// Guarantees: when bytes repeat, the higher id is kept (as in the model's
// bytes-to-id map); the index is immutable once built and shared by every
// encoder of its model.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bpe/flat_map.h"
#include "bpe/mod.h"
#include "common/bytes.h"

namespace morvik::bpe {

struct WholeTokenIndex {
  // Entries of up to this many bytes are keyed by the short pretoken key.
  static constexpr size_t kShortMax = 15;

  FlatMap<Key128, TokenId, Key128Traits> short_tokens;
  BytesKeyMap<TokenId> long_tokens;

  // `skip`: ids left out of the index (sorted or not; may be empty).
  static std::shared_ptr<const WholeTokenIndex> build(const std::vector<ByteStr>& id_to_bytes,
                                                      const std::vector<TokenId>& skip = {});

  // `key` and `hash` as the pretoken caches form them for `bytes`.
  const TokenId* find(std::string_view bytes, const Key128& key, uint64_t hash) const {
    return bytes.size() <= kShortMax ? short_tokens.find(key, hash) : long_tokens.find(bytes, hash);
  }
};

}  // namespace morvik::bpe
