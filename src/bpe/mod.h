// Token ids, the byte-to-token remapping and the two BPE merge kernels.
//
// The kernels rewrite a symbol sequence in place to its BPE result: while some
// adjacent pair is in the merge table, the pair of lowest priority is replaced
// by its merged token, the leftmost one among equal priorities. They never
// fail, never look at token bytes, and keep no state between calls. Up to 32
// symbols they run on fixed stack arrays (no heap memory is touched); longer
// inputs use a linked list with a lazily pruned min-heap, or, for tables in
// which every merge outranks its two parts (all tiktoken-style tables), the
// same list with one bucket of positions per pending priority.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bpe/flat_map.h"
#include "common/bytes.h"
#include "common/error.h"

namespace morvik::bpe {

using TokenId = uint32_t;

// Reserved inside the kernels for "no merge" and "no neighbour"; never a
// merged id, never a rank.
inline constexpr TokenId NO_TOKEN = 0xFFFFFFFFu;

inline constexpr uint64_t pair_key(TokenId left, TokenId right) {
  return (uint64_t{left} << 32) | right;
}

// (left, right) -> merged id; the merged id is also the priority (tiktoken
// convention: a token's rank is its id). Copies share the table (copy on
// write), so tokenizer forks do not duplicate it.
//
// Pairs of two ids below 256 are also kept in a direct 256 x 256 array: every
// pair the kernels look up before their first merge is a pair of byte tokens
// in byte-level vocabularies, and the array (256 KiB) answers those without
// hashing or probing.
//
// Once complete (`freeze`), a table whose ids are all below 2^21 - 1 (every
// real vocabulary) is also laid out in 8-byte slots, (left << 21 | right)
// above the merged id, half the bytes of the general table's 16-byte slots:
// on multilingual text the kernels' time goes to cache misses of these
// probes, and the tables of 100k-280k merges (4-16 MiB of general slots) do
// not fit a core's cache. Any insertion drops the packed form.
class MergeMap {
 public:
  using Table = FlatMap<uint64_t, TokenId, U64KeyTraits>;
  static constexpr TokenId kSmall = 256;
  static constexpr unsigned kPackedBits = 21;
  static constexpr TokenId kPackedLimit = (TokenId{1} << kPackedBits) - 1;  // ids below this are packed
  static constexpr uint64_t kPackedEmpty = ~uint64_t{0};
  struct Packed {
    const uint64_t* slots = nullptr;  // null: not packed
    uint64_t mask = 0;
    // The merged id of (left, right), or NO_TOKEN; needs `slots`.
    TokenId find(TokenId left, TokenId right) const noexcept {
      if ((left | right) >= kPackedLimit) return NO_TOKEN;  // no packed merge has such a part
      const uint64_t key = (uint64_t{left} << kPackedBits) | right;
      for (uint64_t i = hash_u64(pair_key(left, right)) & mask;; i = (i + 1) & mask) {
        const uint64_t v = slots[i];
        if ((v >> kPackedBits) == key) return TokenId(v & kPackedLimit);
        if (v == kPackedEmpty) return NO_TOKEN;
      }
    }
    void prefetch(TokenId left, TokenId right) const noexcept {
      __builtin_prefetch(slots + (hash_u64(pair_key(left, right)) & mask));
    }
  };

  MergeMap() : data_(std::make_shared<Data>()) {}

  // Adds the pair unless it is present; returns whether it was added.
  bool insert(TokenId left, TokenId right, TokenId merged) {
    Data& d = mut();
    if (!d.table.insert(pair_key(left, right), merged)) return false;
    if (left < kSmall && right < kSmall) d.small[left * kSmall + right] = merged;
    if (!d.packed.empty()) decltype(d.packed)().swap(d.packed);
    d.note_increasing(left, right, merged);
    return true;
  }
  // Every merge ranks above the merges that made its parts: for each entry,
  // a part that is itself some entry's merged id is below the merged id (a
  // part no merge produces, a byte token say, may have any id). So a merge
  // never creates a pair that outranks or ties the pair just merged, and the
  // ids at one position only grow; the long paths rely on it. Kept up to
  // date by `insert` while merged ids arrive in increasing order (ranks
  // files, whose builder merges every token with the merges before it, ask
  // after each insertion); otherwise worked out on first use and kept (any
  // thread may do it; all get the same answer). Builders call it once so
  // that encoding never pays for it.
  bool increasing() const {
    const int known = data_->increasing.load(std::memory_order_relaxed);
    if (known >= 0) return known;
    const bool v = compute_increasing();
    data_->increasing.store(v, std::memory_order_relaxed);
    return v;
  }
  // NO_TOKEN when the pair does not merge.
  TokenId find(TokenId left, TokenId right) const {
    if (left < kSmall && right < kSmall) return data_->small[left * kSmall + right];
    if (const Packed p = packed(); p.slots) return p.find(left, right);
    const TokenId* v = data_->table.find(pair_key(left, right));
    return v ? *v : NO_TOKEN;
  }
  size_t size() const { return data_->table.size(); }
  bool empty() const { return data_->table.empty(); }
  void reserve(size_t n) { mut().table.reserve(n); }
  // Builds the packed form once every merge is in (nothing when an id does
  // not fit it, or when it is already built).
  void freeze();
  // Bytes of the slots the kernels probe (the packed form once built).
  size_t probe_bytes() const noexcept {
    return data_->packed.empty() ? data_->table.memory_bytes() : data_->packed.size() * sizeof(uint64_t);
  }
  Packed packed() const noexcept {
    return {data_->packed.empty() ? nullptr : data_->packed.data(), data_->packed_mask};
  }
  // f(left, right, merged) for every entry, in table order.
  template <class F>
  void for_each(F&& f) const {
    data_->table.for_each([&](uint64_t k, TokenId m) { f(TokenId(k >> 32), TokenId(k), m); });
  }
  const Table& table() const { return data_->table; }
  // Entry left * 256 + right: the merge of two ids below 256, or NO_TOKEN.
  const TokenId* small_pairs() const { return data_->small.data(); }

 private:
  struct Data {
    Table table;
    std::array<TokenId, kSmall * kSmall> small;
    mutable std::atomic<int> increasing{1};  // -1 not known yet (an empty table has the property)
    // Which ids are some entry's merged id, which are some entry's part,
    // and the largest merged id: enough to tell what one more entry does to
    // the property when its merged id is above every other.
    std::vector<uint64_t> result_bits, part_bits;
    TokenId top_merged = 0;
    std::vector<uint64_t, HugePageAllocator<uint64_t>> packed;  // empty: not built
    uint64_t packed_mask = 0;
    Data() { small.fill(NO_TOKEN); }
    Data(const Data& o)
        : table(o.table),
          small(o.small),
          increasing(o.increasing.load(std::memory_order_relaxed)),
          result_bits(o.result_bits),
          part_bits(o.part_bits),
          top_merged(o.top_merged),
          packed(o.packed),
          packed_mask(o.packed_mask) {}
    // Called once the entry is in the table.
    void note_increasing(TokenId left, TokenId right, TokenId merged);
  };
  bool compute_increasing() const;
  Data& mut() {
    if (data_.use_count() > 1) data_ = std::make_shared<Data>(*data_);
    return *data_;
  }
  std::shared_ptr<Data> data_;
};

struct RankedMerge {
  TokenId merged = NO_TOKEN;
  uint32_t rank = NO_TOKEN;
};

// pair_key(left, right) -> (merged id, rank); the rank alone orders merges.
class RankedMergeMap {
 public:
  using Table = FlatMap<uint64_t, RankedMerge, U64KeyTraits>;

  bool insert(uint64_t key, RankedMerge value) { return table_.insert(key, value); }
  bool insert(TokenId left, TokenId right, TokenId merged, uint32_t rank) {
    return table_.insert(pair_key(left, right), RankedMerge{merged, rank});
  }
  const RankedMerge* find(uint64_t key) const { return table_.find(key); }
  const RankedMerge* find(TokenId left, TokenId right) const { return table_.find(pair_key(left, right)); }
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  void reserve(size_t n) { table_.reserve(n); }
  template <class F>
  void for_each(F&& f) const {
    table_.for_each([&](uint64_t k, const RankedMerge& m) { f(TokenId(k >> 32), TokenId(k), m); });
  }
  const Table& table() const { return table_; }

 private:
  Table table_;
};

// Pending merges of the long path, grouped by priority. With an increasing
// table the priorities taken out never decrease, so a whole priority level is
// taken at once and its positions are merged left to right: a heap orders
// only the distinct pending priorities (a handful in a run of one repeated
// byte, where a heap of positions would hold one entry per byte). Entries
// record the pair they were made for, so a stale one is recognised without
// a table lookup.
struct LevelQueue {
  struct Entry {
    uint32_t pos;
    TokenId left;
    TokenId right;
  };
  struct Bucket {
    std::vector<Entry> entries;
    bool sorted = true;  // entries in ascending position
  };
  // Priority -> bucket index, open addressing; a slot belongs to the current
  // call only when its stamp equals `stamp`, so clearing is one increment.
  struct Slot {
    uint32_t priority;
    uint32_t stamp;
    uint32_t bucket;
  };
  std::vector<Bucket> buckets;     // pool; each keeps its capacity
  std::vector<uint32_t> spare;     // indices of empty buckets
  std::vector<uint32_t> pending;   // min-heap of the priorities with a bucket
  std::vector<Slot> slots;         // power-of-two size
  uint32_t used = 0;               // slots of the current stamp
  uint32_t stamp = 0;
};

// Working memory of the long path of bpe_merge_symbols_with_scratch; grows to
// the longest sequence seen and is reused, so steady-state calls allocate
// nothing.
struct MergeScratch {
  std::vector<uint32_t> next;
  std::vector<uint32_t> prev;
  std::vector<uint64_t> heap;  // priority << 32 | position, as a min-heap
  LevelQueue levels;           // used instead of `heap` for increasing tables
  std::vector<LevelQueue::Entry> level_work;  // the level being merged
  std::vector<uint32_t> level_done;           // its merged positions
  std::vector<TokenId> run_head, run_tail;    // around a long run of one symbol
};

// Entry b: the id of the single-byte token whose byte is b.
struct ByteRemapping {
  std::array<TokenId, 256> table{};

  TokenId operator[](uint8_t b) const { return table[b]; }

  // Absent when byte b is token b for every b. Fails when a byte that can
  // occur in UTF-8 text has no single-byte token.
  static Result<std::optional<ByteRemapping>> from_byte_vocab(const std::vector<ByteStr>& vocab);
};

void bpe_merge_symbols_with_scratch(const MergeMap& merges, std::vector<TokenId>& symbols, MergeScratch& scratch);
// The same result for each of `count` sequences of at most 32 symbols
// (seqs[i] holds lens[i] symbols; merged in place, lens[i] updated), with the
// sequences' merges interleaved so that their table lookups overlap.
void bpe_merge_short_many(const MergeMap& merges, TokenId* const* seqs, uint32_t* lens, size_t count);
inline constexpr size_t kMergeShortMax = 32;
void bpe_merge_symbols_ranked(const RankedMergeMap& merges, std::vector<TokenId>& symbols);
// The same with reusable working memory for sequences longer than 32 symbols.
void bpe_merge_symbols_ranked_with_scratch(const RankedMergeMap& merges, std::vector<TokenId>& symbols,
                                           MergeScratch& scratch);

namespace detail {
// The two long paths, whatever the length: the position heap and the
// priority levels (with urgent pairs checked when the table is not
// increasing); exposed so that tests can compare them on the same inputs.
void merge_long_heap(const MergeMap& merges, std::vector<TokenId>& symbols, MergeScratch& scratch);
void merge_long_levels(const MergeMap& merges, std::vector<TokenId>& symbols, MergeScratch& scratch);
// The short path without vector instructions (the one used on machines
// without AVX2), up to 32 symbols.
void merge_short_portable(const MergeMap& merges, std::vector<TokenId>& symbols);
// The path for a long run of one repeated symbol (increasing tables only),
// around the longest run of the input, however short.
void merge_long_run(const MergeMap& merges, std::vector<TokenId>& symbols, MergeScratch& scratch);
// The long path with 64-bit positions, used for sequences whose positions do
// not fit 32 bits; exposed so that tests can run it on small inputs.
void merge_long_wide(const MergeMap& merges, std::vector<TokenId>& symbols);
// The long path of the ranked kernel, whatever the length.
void merge_ranked_long(const RankedMergeMap& merges, std::vector<TokenId>& symbols);
}  // namespace detail

}  // namespace morvik::bpe
