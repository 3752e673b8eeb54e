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
// scalar matcher where the masks leave positions open; the byte masks are
// built with AVX2 where the CPU has it (chosen at run time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pretokenize/block_scan.h"
#include "pretokenize/unicode.h"

namespace morvik::pretokenize {

namespace o200k {
// The block masks with the widest vector unit this process may use: AVX2
// where the build has it and the CPU reports it, else block_masks_baseline
// (SSE2 on x86-64, NEON on aarch64, or the portable masks).
BlockMasksFn block_masks;
BlockMasksFn block_masks_baseline;
// Every block-mask kernel this build and CPU can run, the baseline first
// (for tests that check each against the scalar matcher).
std::span<BlockMasksFn* const> block_mask_kernels();
MatchEndFn match_end;
}  // namespace o200k

// Constructed from (text, start = 0); `start` must be a pretoken boundary.
using FastO200kPretokenizer = BlockPretokenizer<TableRules<o200k::block_masks, o200k::match_end, case_class_table>>;

}  // namespace morvik::pretokenize
