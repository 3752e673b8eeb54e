// The access counter every tokenizer object and iterator carries.
//
// Free (0), shared by n calls (n > 0), or held exclusively (-1). Updated with
// compare-and-swap, so a conflicting call from another thread (possible only
// while a batch call runs with the interpreter lock released) fails fast
// with RuntimeError instead of racing on the caches. A child process made by
// fork() starts with every counter free.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/pool.h"
#include "lib/py.h"

namespace morvik::py {

class AccessCounter {
 public:
  // Each try_* returns whether the access was granted; a granted access is
  // given back with the matching release_*, passing the `holder` value the
  // try_* filled in.
  bool try_shared(uint32_t& holder) {
    const uint32_t gen = generation();
    uint64_t cur = state_.load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t now = in_this_process(cur, gen);
      if (count_of(now) < 0) return false;
      if (state_.compare_exchange_weak(cur, pack(gen, count_of(now) + 1), std::memory_order_acquire)) break;
    }
    holder = gen;
    return true;
  }
  bool try_exclusive(uint32_t& holder) {
    const uint32_t gen = generation();
    uint64_t cur = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (count_of(in_this_process(cur, gen)) != 0) return false;
      if (state_.compare_exchange_weak(cur, pack(gen, -1), std::memory_order_acquire)) break;
    }
    holder = gen;
    return true;
  }
  void release_shared(uint32_t holder) { release(holder, [](int32_t n) { return n - 1; }); }
  void release_exclusive(uint32_t holder) { release(holder, [](int32_t) { return 0; }); }

 private:
  // The state packs the process generation (which changes in a child after
  // fork) above the count. Accesses taken before a fork belong to threads
  // that do not exist in the child and will never give them back, so in the
  // child a state of an earlier generation counts as free.
  static uint32_t generation() { return static_cast<uint32_t>(pool::fork_generation()); }
  static uint64_t pack(uint32_t gen, int32_t count) { return (uint64_t{gen} << 32) | static_cast<uint32_t>(count); }
  static int32_t count_of(uint64_t s) { return static_cast<int32_t>(static_cast<uint32_t>(s)); }
  static uint64_t in_this_process(uint64_t s, uint32_t gen) {
    return static_cast<uint32_t>(s >> 32) == gen ? s : pack(gen, 0);
  }
  template <class F>
  void release(uint32_t holder, F next) {
    uint64_t cur = state_.load(std::memory_order_relaxed);
    for (;;) {
      // An access taken before a fork and given back in the child (the
      // forking thread itself) must not touch the child's own count.
      if (static_cast<uint32_t>(cur >> 32) != holder) return;
      if (state_.compare_exchange_weak(cur, pack(holder, next(count_of(cur))), std::memory_order_release)) return;
    }
  }

  std::atomic<uint64_t> state_{0};
};

// RAII holders. Construct, then test ok(); on failure the RuntimeError is set.
class SharedAccess {
 public:
  explicit SharedAccess(AccessCounter& c) : c_(c), ok_(c.try_shared(holder_)) {
    if (!ok_) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedAccess() {
    if (ok_) c_.release_shared(holder_);
  }
  bool ok() const { return ok_; }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

 private:
  AccessCounter& c_;
  uint32_t holder_ = 0;
  bool ok_;
};

class ExclusiveAccess {
 public:
  explicit ExclusiveAccess(AccessCounter& c) : c_(c), ok_(c.try_exclusive(holder_)) {
    if (!ok_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveAccess() {
    if (ok_) c_.release_exclusive(holder_);
  }
  bool ok() const { return ok_; }
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

 private:
  AccessCounter& c_;
  uint32_t holder_ = 0;
  bool ok_;
};

}  // namespace morvik::py
