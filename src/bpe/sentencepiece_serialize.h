// A compact binary form of a loaded SentencePiece-style tokenizer, for
// pickling and for sending a tokenizer to another process without its
// tokenizer.json.
//
// Guarantees:
// - `deserialize_sentencepiece(serialize_sentencepiece(m))` encodes and
//   decodes every text exactly as `m`: the form holds the id table, the
//   vocabulary lookup, the ranked merges, the byte-fallback ids, the added
//   tokens with their strip flags, the normaliser steps (the precompiled
//   character map as its blob) and the metaspace settings; everything
//   `finalize_speed_paths` derives is derived again on load.
// - The container is that of serial_io.h (magic, version, CRC-32, length);
//   every read is bounded, every id checked against the vocabulary, every
//   added token and normaliser text checked as UTF-8 and the character map
//   checked as when it is read from tokenizer.json, so damaged or foreign
//   input gives an error naming what is wrong, never a crash or a silently
//   different tokenizer.
// - Serializing is deterministic: a model and its copy give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bpe/sentencepiece.h"
#include "common/error.h"

namespace morvik::bpe {

inline constexpr uint32_t SENTENCEPIECE_SERIAL_VERSION = 1;

std::string serialize_sentencepiece(const SentencePieceBPE& m);
Result<SentencePieceBPE> deserialize_sentencepiece(std::string_view data);

}  // namespace morvik::bpe
