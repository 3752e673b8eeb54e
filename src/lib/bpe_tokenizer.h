// The Python object behind `BPETokenizer`: the main `Tokenizer`, the access
// counter, and (for batch and file calls) the pool of per-worker forks.
#pragma once

#include <memory>

#include "bpe/batch.h"
#include "bpe/tiktoken.h"
#include "lib/borrow.h"
#include "lib/py.h"

namespace morvik::py {

// Pretoken-cache memory of one BPETokenizer in total (main tokenizer and
// every fork), unless set through the `cache_budget` property.
inline constexpr size_t kDefaultCacheBudgetTotal = size_t{512} << 20;

struct BpeState {
  explicit BpeState(bpe::Tokenizer t) : tokenizer(std::move(t)) { set_cache_budget(kDefaultCacheBudgetTotal); }
  bpe::Tokenizer tokenizer;  // used directly by encode; the source of forks
  bpe::WorkerPool pool;      // forks for batch and file calls, made on first use
  size_t cache_budget_total = 0;

  // Shares `total` evenly between the main tokenizer and one fork per pool
  // thread (forks made later copy the main tokenizer's share). Needs
  // exclusive access to the object: no batch call may run meanwhile.
  void set_cache_budget(size_t total);
};

struct BpeObject {
  PyObject_HEAD
  AccessCounter access;
  BpeState* state;
};

PyTypeObject* bpe_type();

// A new BPETokenizer owning `t` (steals nothing on failure: returns nullptr).
PyObject* new_bpe_object(bpe::Tokenizer&& t);

}  // namespace morvik::py
