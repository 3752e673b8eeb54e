// The GPT-2 (r50k) pretokenizer: on valid UTF-8 it yields exactly the matches
// of
//   '(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// (classes from `class_of`; the contraction alternative is case-sensitive).
// It runs the shared block driver with the r50k block masks (a vector path
// for all-ASCII blocks, `extended_masks` otherwise) and the r50k scalar
// matcher. On any other bytes it still tiles the text and reads nothing
// outside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pretokenize/block_scan.h"
#include "pretokenize/unicode.h"

namespace morvik::pretokenize {

namespace r50k {
BlockMasksFn block_masks;
MatchEndFn match_end;
}  // namespace r50k

// Constructed from (text, start = 0); `start` must be a pretoken boundary.
using FastR50kPretokenizer = BlockPretokenizer<TableRules<r50k::block_masks, r50k::match_end, class_table>>;

}  // namespace morvik::pretokenize
