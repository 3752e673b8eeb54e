// The cl100k-family pretokenizer: one scanner for the four expressions of the
// cl100k shape (tiktoken cl100k, Qwen2, Qwen3.5, OLMo 3). A kind is a
// parameter type `P` with three constants:
//   digits_by_three       \p{N}{1,3} (runs cut in threes from their start)
//                         rather than \p{N} (every number alone);
//   trailing_space_whole  \s++$: a white-space run that ends the text is one
//                         piece instead of being cut at its last CR/LF;
//   marks_join            combining marks count as letters ([\p{L}\p{M}]),
//                         classes from `class_of_marks_join` instead of
//                         `class_of`.
// The per-kind headers (cl100k.h, qwen2.h, qwen3_5.h, olmo3.h) define them.
//
// Guarantees: on valid UTF-8 the spans are exactly the matches of the kind's
// expression; on any bytes they are non-empty, in order and tile the text,
// and nothing outside the text or the class tables is read. It runs the
// shared 64-byte block driver: exact boundary masks per block (vector
// compares, then bit arithmetic) and the scalar matcher where the masks leave
// positions undecided and for the last bytes of the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pretokenize/block_scan.h"
#include "pretokenize/unicode.h"

namespace morvik::pretokenize {

namespace cl100k_family {

// The class table a kind reads (`ds_class_table` when marks join letters).
template <class P>
const uint8_t* table_for() {
  return P::marks_join ? ds_class_table() : class_table();
}

// The family's two kernels for the kind P, compiled in cl100k_family.cpp for
// every kind of the family in the list of kinds.
template <class P>
struct Kernels {
  static BlockMasksFn block_masks;
  static MatchEndFn match_end;
};

template <class P>
using Rules = TableRules<&Kernels<P>::block_masks, &Kernels<P>::match_end, &table_for<P>>;

}  // namespace cl100k_family

// Constructed from (text, start = 0); `start` must be a pretoken boundary.
template <class P>
class FastCl100kFamilyPretokenizer : public BlockPretokenizer<cl100k_family::Rules<P>> {
 public:
  using BlockPretokenizer<cl100k_family::Rules<P>>::BlockPretokenizer;
};

}  // namespace morvik::pretokenize
