// A byte-level BPE model: the vocabulary, the merge table, the added tokens
// and the choices that shape encoding (pretokenizer kind, NFC, ignore_merges).
//
// Guarantees: a Model is complete when its builder hands it out and never
// changes afterwards; it is shared as `std::shared_ptr<const Model>` by the
// Python object and by every Encoder over it, from any number of threads.
// Derived tables (the bytes-to-id map, the added-token order and matcher)
// are built by the constructor, so no builder can leave one out.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bpe/aho_corasick.h"
#include "bpe/mod.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/hash.h"
#include "pretokenize/mod.h"

namespace morvik::bpe {

using morvik::pretokenize::PretokenizerKind;

// Token bytes -> id.
class BytesToIdMap {
 public:
  // Every non-empty entry in ascending id order; when bytes repeat, the
  // higher id is kept. Holes (empty strings) are not tokens and stay out.
  explicit BytesToIdMap(const std::vector<ByteStr>& id_to_bytes);

  std::optional<TokenId> find(std::string_view bytes) const {
    auto it = map_.find(bytes);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const { return map_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return hash_bytes(s); }
    size_t operator()(const ByteStr& s) const noexcept { return hash_bytes(view(s)); }
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, const ByteStr& b) const noexcept { return a == view(b); }
    bool operator()(const ByteStr& a, std::string_view b) const noexcept { return view(a) == b; }
    bool operator()(const ByteStr& a, const ByteStr& b) const noexcept { return view(a) == view(b); }
  };
  std::unordered_map<ByteStr, TokenId, Hash, Eq> map_;
};

class Model;
struct WholeTokenIndex;

// Bits of an added token's strip flags: the white space beside a match that
// the token absorbs.
inline constexpr uint8_t kStripLeft = 1, kStripRight = 2;

// What a builder supplies. Plain fields, filled in any order; `build()`
// turns them into the finished, shared model.
struct ModelBuilder {
  MergeMap merges;
  std::vector<ByteStr> id_to_bytes;
  std::optional<ByteRemapping> byte_remapping;
  // In registration order; empty strings are dropped when the model is built.
  std::vector<std::pair<ByteStr, TokenId>> added_tokens;
  // The added tokens that are not special (a tokenizer.json's "special":
  // false), also listed in `added_tokens`: they are still matched when
  // special tokens are not (encoding with special=False).
  std::vector<std::pair<ByteStr, TokenId>> ordinary_added_tokens;
  bool nfc = false;
  PretokenizerKind pretokenizer_kind = PretokenizerKind::R50k;
  // A pretoken found whole in the vocabulary is that one id, unmerged.
  bool ignore_merges = false;
  // Merge priorities that are not the merged ids (a tokenizer.json whose
  // merge list order disagrees with the ids of the merged tokens): when set,
  // the ranked kernel merges with these instead of `merges`.
  std::shared_ptr<const RankedMergeMap> ranked_merges;
  // A space is put before each segment (text between added tokens), or
  // before each pretoken, that does not start with one.
  bool prefix_space_segment = false;
  bool prefix_space_pretoken = false;
  // kStrip* bits of each added token, parallel to `added_tokens` (missing
  // entries are 0).
  std::vector<uint8_t> added_strip;
  std::vector<uint8_t> ordinary_strip;  // the same for `ordinary_added_tokens`

  // `ranks[k]` is the token of rank and id k. Derives the merge table and the
  // byte remapping; R50k pretokenizer, no NFC, no added tokens.
  static Result<ModelBuilder> from_ranks(std::vector<std::string> ranks);

  // Replaces the added tokens; `strip[k]` (optional) holds tokens[k]'s kStrip* bits.
  void set_added_tokens(std::vector<std::pair<std::string, TokenId>> tokens, std::vector<uint8_t> strip = {});
  // Replaces the list of added tokens that are not special (strip bits as above).
  void set_ordinary_added_tokens(std::vector<std::pair<std::string, TokenId>> tokens, std::vector<uint8_t> strip = {});
  // Adds one token at `id`: fills the id's slot when it has no bytes (growing
  // the table with holes when `id` is past its end), and matches the token in
  // text. A slot that has bytes keeps them.
  void add_special_token(std::string_view token, TokenId id);

  std::shared_ptr<const Model> build() &&;
};

class Model {
 public:
  explicit Model(ModelBuilder&& parts);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const MergeMap merges;
  const std::vector<ByteStr> id_to_bytes;
  const BytesToIdMap bytes_to_id;
  const std::optional<ByteRemapping> byte_remapping;
  const std::vector<std::pair<ByteStr, TokenId>> added_tokens;  // longest first
  const std::vector<uint8_t> added_strip;                        // kStrip* bits, parallel to added_tokens
  const std::shared_ptr<const AhoCorasick> added_matcher;       // null when there are none
  const std::vector<std::pair<ByteStr, TokenId>> ordinary_added_tokens;  // longest first
  const std::vector<uint8_t> ordinary_strip;                             // parallel to ordinary_added_tokens
  const std::shared_ptr<const AhoCorasick> ordinary_matcher;             // null when there are none
  const bool nfc;
  const PretokenizerKind pretokenizer_kind;
  const bool ignore_merges;
  const std::shared_ptr<const RankedMergeMap> ranked_merges;    // null: merged ids are the priorities
  const bool prefix_space_segment;
  const bool prefix_space_pretoken;
  // Every entry by its bytes, with ignore_merges; else null.
  const std::shared_ptr<const WholeTokenIndex> whole_tokens;

  size_t vocab_size() const { return id_to_bytes.size(); }
  // (left, right, merged) for every merge, in priority order.
  std::vector<std::array<TokenId, 3>> merge_entries() const;
  // Appends the bytes of `ids` (holes add nothing). If some id is not below
  // vocab_size, returns the first such id and appends nothing.
  std::optional<TokenId> decode(std::span<const TokenId> ids, std::string& out) const;
  std::string debug_text() const;
};

using ModelPtr = std::shared_ptr<const Model>;

}  // namespace morvik::bpe
