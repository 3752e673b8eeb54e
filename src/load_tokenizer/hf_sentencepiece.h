// Building a SentencePiece-style BPE model (byte fallback) from a parsed
// tokenizer.json.
//
// Guarantees: only BPE models with byte fallback and the normaliser and
// pre-tokenizer shapes that SentencePiece conversions produce are accepted;
// anything else fails with a message naming what was found. Merges naming
// unknown tokens are skipped, never an error. A precompiled charsmap is
// checked whole before it is used. Token ids are bounded by MAX_TOKEN_ID.
// The result is complete (finalize_speed_paths done) and immutable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/sentencepiece.h"
#include "common/error.h"
#include "load_tokenizer/hf.h"

namespace morvik::load_tokenizer {

// "<0xHH>" (either case of hex digit) is the byte HH; anything else its UTF-8 bytes.
std::string token_str_to_bytes(std::string_view token);

// Appends the steps of one normaliser record to `ops`.
Result<void> parse_sp_normalizer(const NormalizerJson& normalizer, std::vector<bpe::NormOp>& ops);

// (metaspace_split, prepend_scheme) of a Metaspace record.
Result<std::pair<uint8_t, uint8_t>> from_metaspace(const PreTokenizerJson& metaspace);

Result<bpe::SentencePieceBPE> build_sentencepiece(const TokenizerJson& json);

}  // namespace morvik::load_tokenizer
