// Open-addressing hash maps for the encoder's hot lookups.
//
// `FlatMap` stores keys and values inline in one power-of-two slot array with
// linear probing and a load factor of at most 1/2, so a hit usually costs one
// cache line and a miss stops at the first empty slot. Keys are fixed-size
// values with a reserved "empty" key supplied by the traits; entries are never
// erased (the maps of the encoder only grow or are cleared as a whole).
//
// Why not std::unordered_map: bench/native/bench_flat_map.cpp replays the pair
// lookups of encoding real text (r50k merges on English, cl100k merges on the
// multilingual corpus). On the development machine (AMD EPYC, 2 MiB L2)
// FlatMap took 0.43-0.54x the time of std::unordered_map with the same hash:
// a node-based bucket costs a dependent pointer load per lookup. A load
// factor of 3/4 instead of 1/2 was no better overall (faster on the 50k-merge
// table, slower on the 100k one).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"
#include "common/huge_pages.h"

namespace morvik::bpe {

// Traits: `static Key empty_key()`, `static bool is_empty(const Key&)`,
// `static uint64_t hash(const Key&)`; `Key` compares with ==.
template <class Key, class Value, class Traits>
class FlatMap {
 public:
  struct Slot {
    Key key;
    Value value;
  };
  // Large tables are probed at random: see common/huge_pages.h.
  using SlotVector = std::vector<Slot, HugePageAllocator<Slot>>;

  FlatMap() = default;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  const Value* find(const Key& key) const noexcept { return find(key, Traits::hash(key)); }

  // With the key's hash already computed (see prefetch).
  const Value* find(const Key& key, uint64_t hash) const noexcept {
    if (slots_.empty()) return nullptr;
    size_t i = hash & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (Traits::is_empty(s.key)) return nullptr;
      i = (i + 1) & mask_;
    }
  }

  // Starts loading the slot where a lookup of a key with this hash begins,
  // so that a lookup issued a little later does not wait for memory.
  void prefetch(uint64_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & mask_]);
  }

  // Inserts when absent; returns false (and keeps the old value) when present.
  bool insert(const Key& key, const Value& value) { return insert(key, Traits::hash(key), value); }
  bool insert(const Key& key, uint64_t hash, const Value& value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = hash & mask_;
    for (;;) {
      Slot& s = slots_[i];
      if (s.key == key) return false;
      if (Traits::is_empty(s.key)) {
        s.key = key;
        s.value = value;
        ++size_;
        return true;
      }
      i = (i + 1) & mask_;
    }
  }

  void insert_or_assign(const Key& key, const Value& value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = Traits::hash(key) & mask_;
    for (;;) {
      Slot& s = slots_[i];
      if (s.key == key) {
        s.value = value;
        return;
      }
      if (Traits::is_empty(s.key)) {
        s.key = key;
        s.value = value;
        ++size_;
        return;
      }
      i = (i + 1) & mask_;
    }
  }

  // Drops every entry; keeps the slot array (capacity persists).
  void clear() {
    for (Slot& s : slots_) s.key = Traits::empty_key();
    size_ = 0;
  }
  // Drops every entry and gives the slot array back.
  void release() {
    SlotVector().swap(slots_);
    mask_ = 0;
    size_ = 0;
  }
  // Bytes held, and bytes an insertion may add (the slot array doubles).
  size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }
  size_t growth_bytes() const noexcept {
    if ((size_ + 1) * 2 <= slots_.size()) return 0;
    return (slots_.empty() ? 16 : slots_.size() * 2) * sizeof(Slot);
  }

  void reserve(size_t n) {
    size_t want = 16;
    while (want < n * 2) want <<= 1;
    if (want > slots_.size()) rehash(want);
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (!Traits::is_empty(s.key)) f(s.key, s.value);
  }

 private:
  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

  // The new array is allocated before anything changes: when that fails
  // (std::bad_alloc), the map keeps every entry and stays usable.
  void rehash(size_t capacity) {
    SlotVector fresh(capacity, Slot{Traits::empty_key(), Value{}});
    const size_t mask = capacity - 1;
    for (const Slot& s : slots_) {
      if (Traits::is_empty(s.key)) continue;
      size_t i = Traits::hash(s.key) & mask;
      while (!Traits::is_empty(fresh[i].key)) i = (i + 1) & mask;
      fresh[i] = s;
    }
    slots_.swap(fresh);
    mask_ = mask;
  }

  SlotVector slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// 64-bit keys where all ones never occurs (a pair of two 0xFFFFFFFF ids).
struct U64KeyTraits {
  static constexpr uint64_t empty_key() { return ~uint64_t{0}; }
  static bool is_empty(uint64_t k) { return k == ~uint64_t{0}; }
  static uint64_t hash(uint64_t k) { return hash_u64(k); }
};

// A 128-bit key; the all-zero key is reserved as empty (the pretoken cache key
// of a non-empty pretoken always has its length in the top byte).
struct Key128 {
  uint64_t lo = 0;
  uint64_t hi = 0;
  friend bool operator==(const Key128& a, const Key128& b) { return a.lo == b.lo && a.hi == b.hi; }
};
struct Key128Traits {
  static constexpr Key128 empty_key() { return {}; }
  static bool is_empty(const Key128& k) { return (k.lo | k.hi) == 0; }
  static uint64_t hash(const Key128& k) { return mix64(k.lo ^ 0xA0761D6478BD642Full, k.hi ^ 0xE7037ED1A0B428DBull); }
};

// Map from owned, non-empty byte strings to a fixed-size value. The key bytes
// live in one append-only buffer; slots keep the hash so that probing compares
// bytes only on a full hash match.
template <class Value>
class BytesKeyMap {
 public:
  size_t size() const noexcept { return size_; }

  const Value* find(std::string_view key) const noexcept { return find(key, hash_bytes(key)); }

  // With hash_bytes(key) already computed.
  const Value* find(std::string_view key, uint64_t h) const noexcept {
    if (slots_.empty() || key.empty()) return nullptr;
    size_t i = h & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.key_len == 0) return nullptr;
      if (s.hash == h && s.key_len == key.size() &&
          std::memcmp(keys_.data() + s.key_off, key.data(), key.size()) == 0)
        return &s.value;
      i = (i + 1) & mask_;
    }
  }

  void prefetch(uint64_t h) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_]);
  }

  // Inserts a copy of `key` when absent (empty keys are ignored).
  bool insert(std::string_view key, const Value& value) { return insert(key, hash_bytes(key), value); }
  bool insert(std::string_view key, uint64_t h, const Value& value) {
    if (key.empty()) return false;
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    size_t i = h & mask_;
    for (;;) {
      Slot& s = slots_[i];
      if (s.key_len == 0) {
        // The bytes first: if appending them throws, no slot points past
        // the end of keys_.
        const size_t off = keys_.size();
        keys_.append(key);
        s.hash = h;
        s.key_off = off;
        s.key_len = key.size();
        s.value = value;
        ++size_;
        return true;
      }
      if (s.hash == h && s.key_len == key.size() &&
          std::memcmp(keys_.data() + s.key_off, key.data(), key.size()) == 0)
        return false;
      i = (i + 1) & mask_;
    }
  }

  // Room for `n` entries holding `key_bytes` key bytes in all, so that
  // filling a map of known size never rehashes.
  void reserve(size_t n, size_t key_bytes) {
    size_t want = 16;
    while (want < n * 2) want <<= 1;
    if (want > slots_.size()) rehash(want);
    keys_.reserve(key_bytes);
  }

  // f(key, value) for every entry, in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.key_len) f(std::string_view(keys_.data() + s.key_off, s.key_len), s.value);
  }

  // Inserts a copy of `key`, or replaces the value when present.
  void insert_or_assign(std::string_view key, const Value& value) {
    const uint64_t h = hash_bytes(key);
    if (const Value* v = find(key, h)) *const_cast<Value*>(v) = value;
    else insert(key, h, value);
  }

  void clear() {
    for (Slot& s : slots_) s.key_len = 0;
    keys_.clear();
    size_ = 0;
  }
  void release() {
    SlotVector().swap(slots_);
    std::string().swap(keys_);
    mask_ = 0;
    size_ = 0;
  }
  size_t memory_bytes() const noexcept {
    // An empty string's inline capacity is no allocation.
    return slots_.capacity() * sizeof(Slot) + (keys_.capacity() - std::string().capacity());
  }
  // Bytes inserting a key of `key_len` bytes may add.
  size_t growth_bytes(size_t key_len) const noexcept {
    size_t g = 0;
    if ((size_ + 1) * 2 > slots_.size()) g += (slots_.empty() ? 16 : slots_.size() * 2) * sizeof(Slot);
    if (keys_.size() + key_len > keys_.capacity()) g += std::max(keys_.capacity() * 2, keys_.size() + key_len);
    return g;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint64_t key_off = 0;
    uint64_t key_len = 0;  // 0 marks an empty slot
    Value value{};
  };
  // Large tables are probed at random: see common/huge_pages.h.
  using SlotVector = std::vector<Slot, HugePageAllocator<Slot>>;

  // As FlatMap::rehash: nothing changes unless the new array was allocated.
  void rehash(size_t capacity) {
    SlotVector fresh(capacity, Slot{});
    const size_t mask = capacity - 1;
    for (const Slot& s : slots_) {
      if (s.key_len == 0) continue;
      size_t i = s.hash & mask;
      while (fresh[i].key_len != 0) i = (i + 1) & mask;
      fresh[i] = s;
    }
    slots_.swap(fresh);
    mask_ = mask;
  }

  SlotVector slots_;
  std::string keys_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace morvik::bpe
