// An indexed max-priority queue of token pairs, keyed by a dense pair index.
//
// Guarantees: the top is a pair of the highest priority and, among equal
// priorities, the one the caller's `before` order puts first, so choosing
// among equally frequent pairs never needs popping them all (with many ties,
// as at the end of training where counts reach zero, popping and re-pushing
// every tie would make each merge cost a pass over the queue). A pair is in
// the queue at most once; its priority can be changed in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvik::bpe_train {

template <class Before>
class PairQueue {
 public:
  explicit PairQueue(Before before) : before_(std::move(before)) {}

  bool empty() const noexcept { return heap_.empty(); }
  std::size_t size() const noexcept { return heap_.size(); }
  bool contains(uint32_t p) const noexcept { return p < pos_.size() && pos_[p] != kAbsent; }
  int64_t priority(uint32_t p) const noexcept { return prio_[p]; }

  // Inserts `p` (which must not be in the queue) with priority `v`.
  void push(uint32_t p, int64_t v) {
    if (p >= pos_.size()) {
      pos_.resize(p + 1, kAbsent);
      prio_.resize(p + 1, 0);
    }
    prio_[p] = v;
    pos_[p] = static_cast<uint32_t>(heap_.size());
    heap_.push_back(p);
    sift_up(heap_.size() - 1);
  }

  // Adds `delta` to the priority of `p`, which must be in the queue.
  void add(uint32_t p, int64_t delta) {
    prio_[p] += delta;
    if (delta > 0) {
      sift_up(pos_[p]);
    } else if (delta < 0) {
      sift_down(pos_[p]);
    }
  }

  uint32_t top() const noexcept { return heap_[0]; }

  uint32_t pop() {
    const uint32_t p = heap_[0];
    const uint32_t last = heap_.back();
    heap_.pop_back();
    pos_[p] = kAbsent;
    if (!heap_.empty()) {
      heap_[0] = last;
      pos_[last] = 0;
      sift_down(0);
    }
    return p;
  }

 private:
  static constexpr uint32_t kAbsent = ~uint32_t{0};

  // a goes above b.
  bool higher(uint32_t a, uint32_t b) const {
    if (prio_[a] != prio_[b]) return prio_[a] > prio_[b];
    return before_(a, b);
  }

  void place(std::size_t i, uint32_t p) {
    heap_[i] = p;
    pos_[p] = static_cast<uint32_t>(i);
  }

  void sift_up(std::size_t i) {
    const uint32_t p = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!higher(p, heap_[parent])) break;
      place(i, heap_[parent]);
      i = parent;
    }
    place(i, p);
  }

  void sift_down(std::size_t i) {
    const uint32_t p = heap_[i];
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && higher(heap_[c + 1], heap_[c])) ++c;
      if (!higher(heap_[c], p)) break;
      place(i, heap_[c]);
      i = c;
    }
    place(i, p);
  }

  Before before_;
  std::vector<uint32_t> heap_;
  std::vector<uint32_t> pos_;
  std::vector<int64_t> prio_;
};

}  // namespace morvik::bpe_train
