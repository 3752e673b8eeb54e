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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::pretokenize {

class PretokenCounts {
 public:
  // `owned`: keys are copied into the map (for documents that do not outlive
  // the count, such as decompressed ones).
  explicit PretokenCounts(bool owned = false) : owned_(owned) {}
  PretokenCounts(PretokenCounts&&) noexcept = default;
  PretokenCounts& operator=(PretokenCounts&&) noexcept = default;

  // Adds `n` to the count of `piece` (empty pieces are ignored).
  void add(std::string_view piece, uint64_t n = 1);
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
