// SentencePiece-style BPE with byte fallback: the immutable model and the
// per-caller working state of its encoder.
//
// A `SentencePieceBPE` is read-only once built (the tokenizer.json builder
// fills its fields and calls finalize_speed_paths last); any number of
// threads encode with one model at once, each with its own `EncodeState`.
// Encoding never fails and is a pure function of the model: the caches of a
// state only save work, so a fresh state gives the same ids.
//
// Text reaches the merge kernel in units: pieces that no merge can cross
// (cut before a word-boundary mark, or next to punctuation, a line break or
// a tab where no token holds the two bytes around the cut), each looked up
// in the state's caches first.
// The fast path reads the document itself, taking each space as a mark, so
// the common normalisers (mark replacement, optional leading mark) cost no
// copy of the text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/aho_corasick.h"
#include "bpe/flat_map.h"
#include "bpe/mod.h"
#include "bpe/sentencepiece_merge.h"
#include "bpe/sentencepiece_norm.h"
#include "common/bytes.h"

namespace morvik::bpe {

struct AddedTokenSpec {
  std::string content;
  TokenId id = 0;
  bool lstrip = false;  // whitespace before the token is dropped
  bool rstrip = false;  // whitespace after it is dropped
};

struct FoundId {
  bool found = false;
  TokenId id = 0;
};

// A run of cached ids in a state's arena.
struct UnitSlice {
  uint32_t start = 0;
  uint32_t length = 0;
};

// Direct-mapped slots in front of the unit caches.
inline constexpr size_t kUnitSlots = size_t{1} << 20;

// Zero-filled memory from one anonymous mapping, on huge pages where the
// system grants them: the slot tables are read at random, and with 4 KiB
// pages nearly every lookup would also miss the TLB.
class ZeroedMapping {
 public:
  explicit ZeroedMapping(size_t bytes);
  ~ZeroedMapping();
  ZeroedMapping(ZeroedMapping&& o) noexcept;
  ZeroedMapping& operator=(ZeroedMapping&& o) noexcept;
  ZeroedMapping(const ZeroedMapping&) = delete;
  ZeroedMapping& operator=(const ZeroedMapping&) = delete;
  void* data() const { return data_; }

 private:
  void* base_ = nullptr;
  size_t length_ = 0;
  void* data_ = nullptr;
};

// Mutable working memory of one encoding caller.
struct EncodeState {
  std::vector<TokenId> arena;
  ZeroedMapping slot_memory;  // holds both slot tables
  Key128* slot_keys;          // kUnitSlots entries
  UnitSlice* slot_values;     // kUnitSlots entries
  FlatMap<Key128, UnitSlice, Key128Traits> unit_cache_short;
  BytesKeyMap<UnitSlice> unit_cache_long;
  std::vector<TokenId> symbols;
  SpMergeScratch merge_scratch;  // the merge kernel's working memory for long units
  std::string key_buffer;
  // Unit boundaries of the text being cut, so that each unit's slot can be
  // prefetched a few units ahead of its lookup.
  std::vector<size_t> unit_ends;
  // Offsets into the arena are 32-bit: when a result would pass this many
  // ids, every cache starts over. Lowered by tests.
  size_t arena_limit = 0xFFFFFFFFu;
  // A state kept across calls (a tokenizer's single-document state, the
  // pooled batch states) starts its caches over at the start of a call once
  // they hold this many ids (64 MiB of ids, and unit maps of about that
  // size): a long-running process that keeps meeting new text stays
  // bounded without losing the caches of ordinary text. Lowered by tests.
  size_t reuse_limit = size_t{1} << 24;

  EncodeState();
  EncodeState(EncodeState&&) = default;
  EncodeState& operator=(EncodeState&&) = default;

  void reset_caches();
  // reset_caches() when the caches hold more than reuse_limit ids.
  void bound_caches() {
    if (arena.size() > reuse_limit) reset_caches();
  }
};

struct SentencePieceBPE {
  RankedMergeMap merges;
  std::vector<ByteStr> id_to_bytes;  // byte-fallback tokens hold their raw byte; holes are empty
  BytesKeyMap<TokenId> bytes_to_id;  // the vocabulary (added tokens are not in it)
  std::vector<AddedTokenSpec> raw_added_tokens;
  std::vector<AddedTokenSpec> normalized_added_tokens;  // content already normalised
  std::vector<NormOp> ops;
  std::vector<TokenId> metaspace_ids;
  std::shared_ptr<const AhoCorasick> added_matcher;  // over raw_added_tokens; null when none
  // Entry b: bit k set when a cut between byte k and boundary byte b is safe.
  std::array<std::array<uint64_t, 4>, 256> boundary_masks{};
  std::array<FoundId, 256> byte_fallback{};
  std::array<FoundId, 128> ascii_ids{};
  std::array<uint8_t, 8> boundary_bytes{};
  // ASCII bytes (line breaks, tabs, punctuation) at which units may be cut
  // on both sides; a slot left empty holds 0. The cut before one is decided
  // by its boundary_masks entry, the cut after it by separator_after_masks:
  // entry j, bit b set when a cut between separator j and byte b is safe.
  // separator_slot[x] is j + 1 for separator j, else 0.
  static constexpr size_t kSeparators = 20;
  std::array<uint8_t, kSeparators> separator_bytes{};
  std::array<std::array<uint64_t, 4>, kSeparators> separator_after_masks{};
  std::array<uint8_t, 256> separator_slot{};
  uint8_t metaspace_split = kNoMetaspace;
  uint8_t prepend_scheme = kPrependAlways;
  uint8_t unit_mode = 0;     // 0: cut before a mark not after a mark; 1: before every mark; 2: never cut
  uint8_t speed_mode = 255;  // 255: general route; 0-3: fast path and how it prepends
  // Derived: the vocabulary id of each code point below U+10000 spelled by
  // one token (NO_TOKEN: none), so that initial symbols of non-ASCII text
  // cost an array read instead of a hash lookup.
  std::vector<TokenId> bmp_ids;
  // Derived: the merges between ASCII characters and the mark, by table.
  SpLetterPairs letter_pairs;

  static constexpr uint8_t kNoFastPath = 255;

  // Derives metaspace_ids, ascii_ids, added_matcher, unit_mode, speed_mode,
  // boundary_bytes, boundary_masks, separator_bytes, separator_after_masks,
  // bmp_ids and letter_pairs from the other fields.
  void finalize_speed_paths();

  // Whole documents (raw added tokens, then normalisation or the fast path).
  // With `special` false no added token is matched: their text is encoded
  // like any other.
  void encode_raw_with(EncodeState& state, std::string_view text, std::vector<TokenId>& out,
                       bool special = true) const;
  // One piece of a document that holds no raw added token.
  void encode_section_cb(EncodeState& state, std::string_view text, bool is_first, std::vector<TokenId>& out,
                         bool special = true) const;
  // Text that is already normalised: no added tokens, no steps, no metaspace.
  void encode_normalized_with(EncodeState& state, std::string_view text, std::vector<TokenId>& out) const;

  void encode_units(EncodeState& state, std::string_view text, bool prepend, bool raw,
                    std::vector<TokenId>& out) const;
  void encode_unit(EncodeState& state, std::string_view unit, bool prepend, bool raw,
                   std::vector<TokenId>& out) const;
  void init_symbols(std::string_view text, bool raw, std::vector<TokenId>& symbols) const;

  // Ids below vocab_size concatenated, invalid UTF-8 replaced, marks turned
  // into spaces, one leading space removed when the model prepends marks.
  std::string decode(std::span<const TokenId> ids) const;

  size_t vocab_size() const { return id_to_bytes.size(); }
  struct MergeEntry {
    TokenId left, right, merged;
    uint32_t rank;
  };
  std::vector<MergeEntry> merge_entries() const;  // by rank ascending
  std::string debug_text() const;

 private:
  void encode_prepared(EncodeState& state, std::string_view piece, bool is_first, std::vector<TokenId>& out) const;
  void merge_whole(EncodeState& state, std::string_view text, std::vector<TokenId>& out) const;
  bool boundary_cut(uint8_t boundary, uint8_t before) const {
    return (boundary_masks[boundary][before >> 6] >> (before & 63)) & 1;
  }
  bool separator_cut_after(size_t slot, uint8_t after) const {
    return (separator_after_masks[slot][after >> 6] >> (after & 63)) & 1;
  }
};

}  // namespace morvik::bpe
