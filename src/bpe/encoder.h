// The encoder of a byte-level BPE model: the pretoken caches, the merge
// scratch and the NFC buffers over one shared, immutable Model.
//
// Guarantees: encoding never fails and is a pure function of the model (the
// caches only save work: a new Encoder over the same model gives the same
// ids, and a cache reset changes nothing); ids are appended to the caller's
// vector, which is never cleared. Added tokens are matched on the raw bytes
// before any normalisation and split the text, so the pretokenizer never
// sees text across one. An Encoder is used by one thread at a time; another
// thread takes its own Encoder over the same model.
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

#include "bpe/flat_map.h"
#include "bpe/model.h"
#include "bpe/mod.h"
#include "common/bytes.h"
#include "common/error.h"
#include "pretokenize/mod.h"

namespace morvik::bpe {

// A cached pretoken's ids: a slice of the cache arena, or, for the most
// common case of a single id, the id itself in `start` (length 1), so that
// such a hit reads no arena.
struct CacheSlice {
  uint32_t start = 0;
  uint32_t length = 0;
};

using ShortPretokenCache = FlatMap<Key128, CacheSlice, Key128Traits>;
using LongPretokenCache = BytesKeyMap<CacheSlice>;

// Pretokens of up to this many bytes are keyed by a 128-bit value.
inline constexpr size_t kShortKeyMax = 15;

// Bytes 0..14 hold the pretoken (zero-filled), byte 15 its length, so keys
// of different lengths never collide. 1 <= s.size() <= 15.
Key128 short_pretoken_key(std::string_view s);

class Encoder {
 public:
  explicit Encoder(ModelPtr model) : model_(std::move(model)) {}
  Encoder(Encoder&&) = default;
  Encoder& operator=(Encoder&&) = default;
  // Copying would duplicate the caches; another Encoder over model_ptr() is
  // the way to get a second one.
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  const Model& model() const { return *model_; }
  const ModelPtr& model_ptr() const { return model_; }

  // `continues`: the text goes on a document whose earlier part was encoded
  // separately (a piece of a split document), so it gets no segment prefix.
  void encode_with_added_tokens(std::string_view text, std::vector<TokenId>& out, bool continues = false);
  // With `special` false, special tokens are not matched: their text is
  // encoded as ordinary text, so input cannot forge a control token (tiktoken's
  // encode_ordinary; `tokenizers` with split_special_tokens, which still
  // matches the added tokens a tokenizer.json marks as not special).
  void encode(std::string_view text, bool special, std::vector<TokenId>& out, bool continues = false);
  void encode_segment(std::string_view text, std::vector<TokenId>& out, bool continues = false);

  // Cache contents, for tests.
  size_t cache_arena_size() const { return cache_arena.size(); }
  size_t short_cache_size() const { return pretoken_cache_short.size(); }
  size_t long_cache_size() const { return pretoken_cache_long.size(); }

  // The arena is addressed by 32-bit offsets; when an insertion would pass
  // this many ids, both caches and the arena start over. Lowered by tests.
  size_t cache_arena_limit = 0xFFFFFFFFu;

  // Merge tables whose probes take more than this many bytes (o200k, llama3,
  // qwen3) have the misses of a batch worked out together: most of their
  // lookups wait on memory, and several pretokens' waits then overlap. For
  // smaller tables (r50k, cl100k) the bookkeeping cost more than it saved
  // (cold English, gpt35turbo.json: 0.91 of the one-at-a-time speed). The
  // ids are the same either way. Lowered by tests.
  size_t batch_misses_min_bytes = size_t{2} << 20;

  // Memory the pretoken caches may hold (arena, both maps and the long keys,
  // counted by capacity). When an insertion could pass it, the caches are
  // dropped and their memory given back, so a process that encodes an
  // endless stream of new text stays bounded; ids do not change, only
  // earlier work is forgotten. Real text repeats its pretokens, so a budget
  // of tens of megabytes keeps nearly every lookup a hit.
  static constexpr size_t kDefaultCacheBudget = size_t{256} << 20;
  size_t cache_budget() const { return cache_budget_bytes; }
  // Sets the budget, dropping the caches at once if they hold more.
  void set_cache_budget(size_t bytes);
  // Bytes the caches hold now.
  size_t cache_memory_bytes() const noexcept;

 private:
  struct PendingPretoken {
    const char* data;
    size_t size;
    Key128 key;  // short pretokens only
    uint64_t hash;
  };
  void encode_split_at(std::string_view text, const std::vector<std::pair<ByteStr, TokenId>>& tokens,
                       const std::vector<uint8_t>& strips, const AhoCorasick* matcher, std::vector<TokenId>& out,
                       bool continues);
  struct Span {
    const char* data;
    size_t size;
  };
  // Encodes n (at most a batch) consecutive pretokens of a segment.
  void encode_spans(const Span* spans, size_t n, std::vector<TokenId>& out);
  void prepare_pretoken(const char* data, size_t size, PendingPretoken& p) const;
  // Appends a cached pretoken's ids; false (nothing appended) on a miss.
  bool emit_cached(const PendingPretoken& p, std::vector<TokenId>& out);
  // A pretoken of a batch that missed the cache.
  struct Miss {
    uint32_t pretoken;  // index into the batch
    size_t at;          // where its ids go in the output
    size_t start;       // its ids in miss_ids
    size_t length;
  };
  // Works out and caches the misses of a batch, and puts their ids into
  // `out` at their places.
  void encode_misses(const PendingPretoken* pending, Miss* misses, size_t miss_count, std::vector<TokenId>& out);
  const WholeTokenIndex* whole_index_for(const PendingPretoken& p) const;
  void merge_miss(const PendingPretoken& p);
  // A miss on its own: merged, cached and appended.
  void encode_uncached(const PendingPretoken& p, std::vector<TokenId>& out);
  void cache_insert(const PendingPretoken& p, const TokenId* ids, size_t len);
  void merge_symbols(const char* bytes, size_t n, bool whole_checked);
  void release_caches();

  ModelPtr model_;
  std::vector<TokenId> cache_arena;
  ShortPretokenCache pretoken_cache_short;
  LongPretokenCache pretoken_cache_long;
  MergeScratch scratch;
  std::vector<TokenId> symbols_buffer;
  std::vector<TokenId> miss_ids;  // a batch's uncached ids
  // Work buffers of NFC normalisation (reused across calls).
  std::string nfc_text;
  std::vector<int32_t> nfc_codepoints;
  std::string prefixed_segment;  // a segment with the prefix space
  std::string prefixed_text;     // a pretoken with the prefix space
  size_t cache_budget_bytes = kDefaultCacheBudget;
};

}  // namespace morvik::bpe
