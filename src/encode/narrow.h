// Narrowing a group's ids to 16 bits for shards of vocabularies that fit,
// on the pool, so that a writer gets them in their stored width and the
// serial part of a streaming encode stays a plain write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bpe/batch.h"

namespace morvik::encode {

using NarrowIds = std::vector<uint16_t, bpe::UninitAllocator<uint16_t>>;

// `ids` as 16-bit values into `out` (resized); the largest id when one does
// not fit (`out` is then unspecified).
std::optional<uint32_t> narrow_ids(const bpe::IdVector& ids, NarrowIds& out);

// The chunk results' ids, joined as `assemble_ragged` joins them, as 16-bit
// values into `out` in one pass (no 32-bit copy of the whole); each chunk's
// ids are freed once narrowed. The largest id when one does not fit.
std::optional<uint32_t> narrow_chunks(std::vector<bpe::ChunkTokens>& results, NarrowIds& out);

}  // namespace morvik::encode
