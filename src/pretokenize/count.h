// Counting pretokens: the count map, parallel counting of a separated byte
// buffer (`pretokenize_par_bytes`) and the pairwise merge of per-range maps.
//
// Guarantees:
// - A map's keys are either borrowed (views into the text being counted,
//   which must outlive the map) or owned (copied into the map's own arena
//   the first time they are seen; a repeated pretoken is looked up, never
//   copied again). `make_owned` turns a borrowing map into an owning one.
// - Counts do not depend on the pool's thread count: ranges start just after
//   a separator occurrence (or at 0) and end at one (or at the end), so the
//   documents are exactly those of one `DocumentIter` over the buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash.h"

namespace morvik::pretokenize {

class PretokenCounts {
 public:
  // `owned`: keys are copied into the map (for documents that do not outlive
  // the count, such as decompressed ones).
  explicit PretokenCounts(bool owned = false) : owned_(owned) {}
  PretokenCounts(PretokenCounts&&) noexcept = default;
  PretokenCounts& operator=(PretokenCounts&&) noexcept = default;

  // Adds `n` to the count of `piece` (empty pieces are ignored). The hit
  // path is inline: it runs once per pretoken of the corpus.
  void add(std::string_view piece, uint64_t n = 1) {
    if (piece.empty()) return;
    const uint64_t h = hash_bytes(piece);
    if (!slots_.empty()) {
      std::size_t i = h & mask_;
      for (;;) {
        Slot& s = slots_[i];
        if (s.hash == h && s.len == piece.size() && same_bytes(s.ptr, piece.data(), piece.size())) {
          s.count += n;
          return;
        }
        if (!s.len) break;
        i = (i + 1) & mask_;
      }
    }
    insert(piece, h, n, owned_);
  }
  // Adds every entry of `other` into this map; owned keys of `other` are
  // taken over without copying.
  void merge(PretokenCounts&& other);
  // Copies every borrowed key into the map's own storage.
  void make_owned();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool owned() const noexcept { return owned_; }

  // f(std::string_view pretoken, uint64_t count) for every entry, in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.len) f(std::string_view(s.ptr, s.len), s.count);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* ptr = nullptr;
    std::size_t len = 0;  // 0: empty slot
    uint64_t count = 0;
  };

  // Equality of two byte strings of length n > 0 without a library call
  // for the short ones that most pretokens are; loads stay inside both.
  static bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n >= 8) {
      if (n > 16) return std::memcmp(a, b, n) == 0;
      return (load_u64(a) ^ load_u64(b)) == 0 && (load_u64(a + n - 8) ^ load_u64(b + n - 8)) == 0;
    }
    if (n >= 4) {
      uint32_t x, y, z, w;
      std::memcpy(&x, a, 4), std::memcpy(&y, b, 4), std::memcpy(&z, a + n - 4, 4), std::memcpy(&w, b + n - 4, 4);
      return x == y && z == w;
    }
    return a[0] == b[0] && a[n >> 1] == b[n >> 1] && a[n - 1] == b[n - 1];
  }

  void insert(std::string_view key, uint64_t hash, uint64_t n, bool copy);
  void rehash(std::size_t capacity);
  const char* store(std::string_view key);

  std::vector<Slot> slots_;
  std::size_t mask_ = 0, size_ = 0;
  bool owned_;
  // Owned key bytes, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* block_at_ = nullptr;
  std::size_t block_left_ = 0;
};

// Counts the pretokens (GPT-2 rules) of one document into `counts`.
void count_document(std::string_view doc, PretokenCounts& counts);

// Merges the maps pairwise on the pool into one (the empty map when there
// are none).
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
