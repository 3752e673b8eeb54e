// The Python object behind `BPETokenizer`: the shared model, the object's own
// encoder (single-document calls), the access counter, and (for batch and
// file calls) the pool of per-worker encoders.
#pragma once

#include <memory>
#include <vector>

#include "bpe/batch.h"
#include "bpe/encoder.h"
#include "bpe/model.h"
#include "lib/borrow.h"
#include "lib/py.h"

namespace morvik::py {

// Pretoken-cache memory of one BPETokenizer in total (main tokenizer and
// every fork), unless set through the `cache_budget` property.
inline constexpr size_t kDefaultCacheBudgetTotal = size_t{512} << 20;

struct BpeState {
  explicit BpeState(bpe::ModelPtr m) : model(m), encoder(std::move(m)) { set_cache_budget(kDefaultCacheBudgetTotal); }
  bpe::ModelPtr model;
  bpe::Encoder encoder;  // single-document encode
  bpe::WorkerPool pool;  // encoders for batch and file calls, made on first use
  size_t cache_budget_total = 0;
  std::vector<uint32_t> encode_ids;  // the ids of one encode call (exclusive access)

  // Shares `total` evenly between the single-document encoder and one
  // encoder per pool thread. Needs exclusive access to the object: no batch
  // call may run meanwhile.
  void set_cache_budget(size_t total);
};

struct BpeObject {
  PyObject_HEAD
  AccessCounter access;
  BpeState* state;
};

PyTypeObject* bpe_type();

// A new BPETokenizer over `model`; nullptr with an exception set on failure.
PyObject* new_bpe_object(bpe::ModelPtr model);

}  // namespace morvik::py
