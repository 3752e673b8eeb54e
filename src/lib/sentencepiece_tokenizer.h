// The Python object behind `SentencePieceTokenizer`: the shared read-only
// model, the work state of its single-document calls, the access counter.
#pragma once

#include <memory>
#include <vector>

#include "bpe/sentencepiece.h"
#include "bpe/slot_pool.h"
#include "lib/borrow.h"
#include "lib/py.h"

namespace morvik::py {

struct SpState {
  explicit SpState(std::shared_ptr<const bpe::SentencePieceBPE> m) : model(std::move(m)) {}
  std::shared_ptr<const bpe::SentencePieceBPE> model;
  bpe::EncodeState state;  // encode and encode_no_normalize; its caches persist across calls
  bpe::SlotPool<bpe::EncodeState> batch_states;  // batch and file calls, one per pool thread
  std::vector<uint32_t> encode_ids;  // the ids of one encode call (exclusive access)
};

struct SpObject {
  PyObject_HEAD
  AccessCounter access;
  SpState* state;
};

// A new SentencePieceTokenizer owning `model` (nullptr with an exception set on failure).
PyObject* new_sentencepiece_object(bpe::SentencePieceBPE&& model);

}  // namespace morvik::py
