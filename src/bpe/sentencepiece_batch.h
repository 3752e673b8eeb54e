// Batch and file encoding with a SentencePiece-style model.
//
// The model is shared read-only; chunks borrow an EncodeState from the
// owner's SlotPool (one per pool thread, caches kept across chunks and calls;
// the ids never depend on what a cache holds), or make a fresh one when the
// owner keeps none. Documents are grouped into chunks
// of at least chunk_bytes and never split. Runs without the interpreter
// lock: nothing here sees a Python object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/batch.h"
#include "bpe/sentencepiece.h"
#include "bpe/slot_pool.h"

namespace morvik::bpe {

// Why `bytes` is not UTF-8, in the words Python users meet for this error:
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte
// sequence from index I". Nothing when it is valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);

struct InvalidDocument {
  size_t index;
  std::string description;  // utf8_error_text of the document
};
std::optional<InvalidDocument> first_invalid_utf8(const std::vector<std::string_view>& docs);

class SentencePieceEncoder : public ChunkEncoder {
 public:
  // `states`: the owner's per-thread states (may be null: fresh ones per chunk).
  explicit SentencePieceEncoder(std::shared_ptr<const SentencePieceBPE> model, bool special = true,
                                SlotPool<EncodeState>* states = nullptr)
      : model_(std::move(model)), special_(special), states_(states) {}
  // The documents must be valid UTF-8 (see first_invalid_utf8).
  RaggedIds encode_documents(const std::vector<std::string_view>& docs) const override;
  std::vector<ChunkTokens> encode_chunks(const std::vector<EncodeChunk>& chunks) const override;
  bool requires_utf8() const override { return true; }

 private:
  std::shared_ptr<const SentencePieceBPE> model_;
  bool special_;  // match added tokens
  SlotPool<EncodeState>* states_;
};

}  // namespace morvik::bpe
