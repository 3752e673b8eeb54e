// The Python object behind `BPETokenizer`: the shared model, the object's own
// encoder (single-document calls), the access counter, and (for batch and
// file calls) the pool of per-worker encoders.
#pragma once

#include <memory>

#include "bpe/batch.h"
#include "bpe/encoder.h"
#include "bpe/model.h"
#include "lib/borrow.h"
#include "lib/py.h"

namespace morvik::py {

struct BpeState {
  explicit BpeState(bpe::ModelPtr m) : model(m), encoder(std::move(m)) {}
  bpe::ModelPtr model;
  bpe::Encoder encoder;  // single-document encode
  bpe::WorkerPool pool;  // encoders for batch and file calls, made on first use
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
