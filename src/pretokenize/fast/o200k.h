// The O200k pretokenizer (tiktoken o200k_base: GPT-4o, the o-series,
// gpt-oss), exact on valid UTF-8 for the splitting expression
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
// (one line, alternatives joined by "|"). What sets it apart from the cl100k
// shape: letter runs are cut by case ("HelloWorld" is two pieces, "HTTPServer"
// one), combining marks belong to words, a contraction is the tail of the word
// before it instead of a piece of its own, numbers go in threes, and the
// line-break tail after punctuation also takes "/".
//
// Guarantees as for every scanner: on valid UTF-8 the spans are exactly the
// expression's matches; on any bytes they are non-empty, in order, tile the
// text, and nothing outside the text or the class table is read. It runs the
// shared 64-byte block driver with exact per-block boundary masks and the
// scalar matcher where the masks leave positions open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "pretokenize/block_scan.h"
#include "pretokenize/unicode.h"

namespace morvik::pretokenize {

namespace o200k {

// Block masks of the block at `base` (requires base + 70 <= len).
BlockMasks block_masks(const uint8_t* text, size_t len, size_t base, const uint8_t* table);
// The scalar matcher: end of the pretoken that starts at x (x < len), in (x, len].
size_t match_end(const uint8_t* text, size_t len, size_t x, const uint8_t* table);

struct Rules {
  const uint8_t* table;
  BlockMasks masks(const uint8_t* text, size_t len, size_t base) const { return block_masks(text, len, base, table); }
  size_t match_end(const uint8_t* text, size_t len, size_t x) const { return o200k::match_end(text, len, x, table); }
};

}  // namespace o200k

class FastO200kPretokenizer {
 public:
  // `start` must be a pretoken boundary of `text` (0 for a whole text); the
  // spans from there on are those of a scan from 0.
  explicit FastO200kPretokenizer(std::string_view text, size_t start = 0)
      : state_(o200k::Rules{case_class_table()}, text, start) {}

  std::optional<PretokenSpan> next() { return state_.next(); }
  bool advance(size_t& begin, size_t& end) { return state_.advance(begin, end); }
  template <class F>
  void for_each(F&& f) {
    state_.for_each(static_cast<F&&>(f));
  }
  size_t position() const { return state_.position(); }

 private:
  BlockScanState<o200k::Rules> state_;
};

}  // namespace morvik::pretokenize
