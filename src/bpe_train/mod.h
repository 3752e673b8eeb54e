// Byte-level BPE training: learns merges greedily from pretoken counts.
//
// Every distinct pretoken is one word weighted by its count; token ids 0-255
// are the single bytes, the special tokens follow in the order given, learned
// tokens are numbered in merge order after them. Each step merges the most
// frequent adjacent pair; equal counts are decided by the `TieBreaking` key
// (smallest wins). There is no minimum count: the loop ends only when the
// vocabulary is full or no pair is left, so once every pair with a positive
// count is merged, pairs whose count fell to zero or below are merged too.
//
// Guarantees: the result does not depend on the order of `words`, on the
// pool's thread count, or on how the word updates were split.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvik::bpe_train {

enum class TieBreaking : uint8_t { Huggingface = 0, RawTokenIds = 1, AssembledBytes = 2 };

struct WordCount {
  std::string_view bytes;  // a pretoken, non-empty
  uint64_t count = 0;
};

struct TrainResult {
  // (left bytes, right bytes) of each merge, in merge order.
  std::vector<std::pair<std::string, std::string>> merges;
  // Bytes of every id, 0 to size - 1.
  std::vector<std::string> vocab;
};

// Prints "<N> unique words" and "Starting merges" on standard output and a
// progress bar on standard error (when it is a terminal). `vocab_size` is at
// most 2^32. Empty pretokens in `words` are ignored. `words` is read only
// until `input_consumed` is called (before the merges start), so that the
// caller can free the counts while the merge loop runs.
TrainResult train_bpe(std::span<const WordCount> words, uint64_t vocab_size,
                      const std::vector<std::string>& special_tokens, TieBreaking tie_breaking,
                      const std::function<void()>& input_consumed = {});

// The position of each byte in the byte-level alphabet's character order
// (bytes 33-126 first, ..., byte 173 last).
std::array<uint32_t, 256> build_byte_to_hf_rank();

}  // namespace morvik::bpe_train
