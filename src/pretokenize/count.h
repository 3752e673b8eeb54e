// Counting pretokens: the count map, parallel counting of a separated byte
// buffer (`pretokenize_par_bytes`) and the merge of per-range maps.
//
// Guarantees:
// - Keys of at most 15 bytes live inside the map's slots (packed into 16
//   bytes, the length in the last byte), so counting them never touches the
//   text again and never copies it elsewhere. Longer keys are either borrowed
//   (views into the text being counted, which must outlive the map) or owned
//   (copied into the map's own arena the first time they are seen; a repeated
//   pretoken is looked up, never copied again). `make_owned` turns a
//   borrowing map into an owning one.
// - The map is split into `kShards` independent tables by the top bits of the
//   key's hash, so that maps are merged shard by shard on the pool.
// - Counts do not depend on the pool's thread count: ranges start just after
//   a separator occurrence (or at 0) and end at one (or at the end), so the
//   documents are exactly those of one `DocumentIter` over the buffer.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash.h"

namespace morvik::pretokenize {

class PretokenCounts {
 public:
  static constexpr unsigned kShardBits = 6;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  // Keys up to this length are stored inline.
  static constexpr std::size_t kInline = 15;

  // `owned`: long keys are copied into the map (for documents that do not
  // outlive the count, such as decompressed ones).
  explicit PretokenCounts(bool owned = false) noexcept : owned_(owned) { short_tables_.fill(no_short_slots()); }
  // A moved-from map is empty and usable.
  PretokenCounts(PretokenCounts&& o) noexcept : PretokenCounts(o.owned_) { *this = std::move(o); }
  PretokenCounts& operator=(PretokenCounts&& o) noexcept {
    if (this != &o) {
      shards_ = std::move(o.shards_);  // leaves o's shards empty
      short_tables_ = o.short_tables_;
      short_masks_ = o.short_masks_;
      o.short_tables_.fill(no_short_slots());
      o.short_masks_.fill(0);
      owned_ = o.owned_;
    }
    return *this;
  }
  ~PretokenCounts() = default;

  // Adds `n` to the count of `piece` (empty pieces are ignored).
  void add(std::string_view piece, uint64_t n = 1) {
    if (piece.empty()) return;
    if (piece.size() <= kInline) {
      uint64_t lo, hi;
      pack_copy(piece.data(), piece.size(), lo, hi);
      add_short(lo, hi, n);
    } else {
      add_long(piece, n);
    }
  }
  // The same for the `len` bytes at `p`, where [p, readable_end) may be
  // read whole: short keys are then packed with two plain loads. This is
  // the path that runs once per pretoken of a corpus.
  void add_within(const char* p, std::size_t len, const char* readable_end) {
    if (len - 1 < kInline && readable_end - p >= 16) [[likely]] {
      uint64_t lo, hi;
      pack_wide(p, len, lo, hi);
      add_short(lo, hi, 1);
    } else {
      add_other(std::string_view(p, len));
    }
  }

  // The same where at least 16 bytes from p on may be read.
  void add_readable(const char* p, std::size_t len) {
    if (len - 1 < kInline) [[likely]] {
      uint64_t lo, hi;
      pack_wide(p, len, lo, hi);
      add_short(lo, hi, 1);
    } else {
      add_other(std::string_view(p, len));
    }
  }

  // Adds every entry of `other` into this map; owned keys of `other` are
  // taken over without copying.
  void merge(PretokenCounts&& other);
  // Copies every borrowed key into the map's own storage.
  void make_owned();

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  bool owned() const noexcept { return owned_; }

  // f(std::string_view pretoken, uint64_t count) for every entry, shard by
  // shard. The views of short keys point into the map: they stay valid
  // while the map lives and nothing is added.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t s = 0; s < kShards; ++s) {
      const Shard& sh = shards_[s];
      for (std::size_t i = 0; i < sh.short_cap; ++i) {
        const ShortSlot& e = sh.shorts[i];
        if (e.w[1]) f(std::string_view(reinterpret_cast<const char*>(e.w), short_len(e.w)), e.count);
      }
      for (std::size_t i = 0; i < sh.long_cap; ++i) {
        const LongSlot& e = sh.longs[i];
        if (e.len) f(std::string_view(e.ptr, e.len), e.count);
      }
    }
  }

  // Merges the maps into one, shard by shard on the pool (the empty map
  // when there are none).
  friend PretokenCounts par_merge_counts(std::vector<PretokenCounts> maps);

 private:
  // A present key has its length (1..15) in byte 15, so w[1] != 0; the
  // empty slot is all zero.
  struct ShortSlot {
    uint64_t w[2];
    uint64_t count;
  };
  struct LongSlot {
    uint64_t hash;
    const char* ptr;
    std::size_t len;  // 0: empty slot
    uint64_t count;
  };
  // Key bytes owned by a shard, in blocks that never move. Moving leaves
  // an empty arena behind.
  struct Arena {
    std::vector<std::unique_ptr<char[]>> blocks;
    char* at = nullptr;
    std::size_t left = 0, next_block = 4096;

    Arena() = default;
    Arena(Arena&& o) noexcept
        : blocks(std::exchange(o.blocks, {})),
          at(std::exchange(o.at, nullptr)),
          left(std::exchange(o.left, 0)),
          next_block(std::exchange(o.next_block, 4096)) {}
    Arena& operator=(Arena&& o) noexcept {
      if (this != &o) {
        blocks = std::exchange(o.blocks, {});
        at = std::exchange(o.at, nullptr);
        left = std::exchange(o.left, 0);
        next_block = std::exchange(o.next_block, 4096);
      }
      return *this;
    }
    const char* store(std::string_view key);
  };
  // The slot an empty shard probes: a table of one empty slot that is never
  // written (the first insertion grows the shard first), so that lookups
  // need no test for a missing table.
  static ShortSlot* no_short_slots() noexcept {
    static ShortSlot empty{};
    return &empty;
  }
  // Moving leaves an empty shard behind. Aligned so that shards merged on
  // different threads share no cache line.
  struct alignas(64) Shard {
    std::unique_ptr<ShortSlot[]> shorts;
    std::size_t short_cap = 0, short_size = 0;
    std::unique_ptr<LongSlot[]> longs;
    std::size_t long_cap = 0, long_size = 0;
    Arena arena;

    Shard() = default;
    Shard(Shard&& o) noexcept { *this = std::move(o); }
    Shard& operator=(Shard&& o) noexcept {
      if (this != &o) {
        shorts = std::move(o.shorts), short_cap = std::exchange(o.short_cap, 0);
        short_size = std::exchange(o.short_size, 0);
        longs = std::move(o.longs), long_cap = std::exchange(o.long_cap, 0);
        long_size = std::exchange(o.long_size, 0);
        arena = std::move(o.arena);
      }
      return *this;
    }

    void grow_short();
    void grow_long();
    void add_long(std::string_view key, uint64_t h, uint64_t n, bool copy);
  };

  // Adds every entry of shard `s` of `other` into shard `s` of this map and
  // leaves that shard of `other` empty. Touches shard `s` only: different
  // shards may be absorbed at the same time.
  void absorb(std::size_t s, PretokenCounts& other, bool copy);
  // Makes the lookup arrays show shard `s`'s current short-key table.
  void publish(std::size_t s) noexcept {
    const Shard& sh = shards_[s];
    short_tables_[s] = sh.short_cap ? sh.shorts.get() : no_short_slots();
    short_masks_[s] = sh.short_cap ? sh.short_cap - 1 : 0;
  }

  static std::size_t short_len(const uint64_t* w) noexcept {
    return reinterpret_cast<const unsigned char*>(w)[15];
  }
  static uint64_t short_hash(uint64_t lo, uint64_t hi) noexcept {
    return mix64(lo ^ 0xA0761D6478BD642Full, hi ^ 0xE7037ED1A0B428DBull);
  }
  static std::size_t shard_of(uint64_t h) noexcept { return static_cast<std::size_t>(h >> (64 - kShardBits)); }

  // The 16-byte key of the `n` (1..15) bytes at p, reading exactly n bytes.
  // (The two words are kept apart: as one array they went through vector
  // registers for nothing.)
  static void pack_copy(const char* p, std::size_t n, uint64_t& lo, uint64_t& hi) noexcept {
    unsigned char buf[16] = {};
    std::memcpy(buf, p, n);
    buf[15] = static_cast<unsigned char>(n);
    lo = load_u64(reinterpret_cast<const char*>(buf));
    hi = load_u64(reinterpret_cast<const char*>(buf) + 8);
  }
  // The same, reading 16 bytes at p.
  static void pack_wide(const char* p, std::size_t n, uint64_t& lo, uint64_t& hi) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      // Masks keep the first n bytes of each word; the high word's mask
      // also makes room for the length.
      static constexpr uint64_t kLo[16] = {0, 0xFFull, 0xFFFFull, 0xFFFFFFull, 0xFFFFFFFFull, 0xFFFFFFFFFFull,
                                           0xFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFull, ~0ull, ~0ull, ~0ull, ~0ull,
                                           ~0ull, ~0ull, ~0ull, ~0ull};
      static constexpr uint64_t kHi[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFull, 0xFFFFull, 0xFFFFFFull,
                                           0xFFFFFFFFull, 0xFFFFFFFFFFull, 0xFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFull};
      lo = load_u64(p) & kLo[n];
      hi = (load_u64(p + 8) & kHi[n]) | (static_cast<uint64_t>(n) << 56);
    } else {
      pack_copy(p, n, lo, hi);
    }
  }

  // Only the search for a present key is inline: new keys are a few per
  // cent of a corpus's pretokens, and their insertion searches again.
  void add_short(uint64_t lo, uint64_t hi, uint64_t n) {
    const uint64_t h = short_hash(lo, hi);
    const std::size_t s = shard_of(h);
    ShortSlot* const table = short_tables_[s];
    const std::size_t mask = short_masks_[s];
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      ShortSlot& e = table[i];
      if (e.w[0] == lo && e.w[1] == hi) [[likely]] {
        e.count += n;
        return;
      }
      if (!e.w[1]) break;
    }
    insert_short(s, lo, hi, h, n);
  }
  void insert_short(std::size_t s, uint64_t lo, uint64_t hi, uint64_t h, uint64_t n);
  // `add` out of line: long pieces and short ones near the end of the
  // readable bytes stay off the inlined path.
  void add_other(std::string_view piece);
  void add_long(std::string_view key, uint64_t n) {
    const uint64_t h = hash_bytes(key);
    shards_[shard_of(h)].add_long(key, h, n, owned_);
  }

  std::array<Shard, kShards> shards_;
  // What a lookup reads of shard s, kept beside the shards so that each is
  // one indexed load: its short-key table (the shared empty slot while it
  // has none) and that table's capacity - 1 (0 while empty). `publish`
  // refreshes them whenever a table is replaced.
  std::array<ShortSlot*, kShards> short_tables_;
  std::array<std::size_t, kShards> short_masks_{};
  bool owned_;
};

// Counts the pretokens (GPT-2 rules) of one document into `counts`.
// `readable_end`, when given, is where the memory that holds the document
// ends (at or after its end): short pretokens are then read with whole-word
// loads up to there, not only up to the document's end.
void count_document(std::string_view doc, PretokenCounts& counts, const char* readable_end = nullptr);

PretokenCounts par_merge_counts(std::vector<PretokenCounts> maps);

// Counts the pretokens of the documents of `buffer` separated by `separator`
// (empty: one document) on all pool threads. Writes "Using T threads for
// pretokenization" and "Pretokenization took <duration>" to standard error.
// The map borrows `buffer`.
PretokenCounts pretokenize_par_bytes(std::string_view buffer, std::string_view separator);

// 1.5s, 2s, 850.2ms, 12.5µs, 800ns: seconds with up to nine fraction
// digits, or below a second the largest unit of ms, µs, ns that is at least
// one, trailing zeros removed.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace morvik::pretokenize
