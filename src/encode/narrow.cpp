#include "encode/narrow.h"

#include <algorithm>

#include "common/pool.h"

namespace morvik::encode {

namespace {

// Copies n ids as 16-bit values; the OR of all of them (any bit above 15
// shows in it).
uint32_t narrow_block(const uint32_t* in, size_t n, uint16_t* dst) {
  uint32_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    m |= in[i];
    dst[i] = static_cast<uint16_t>(in[i]);
  }
  return m;
}

}  // namespace

std::optional<uint32_t> narrow_ids(const bpe::IdVector& ids, NarrowIds& out) {
  const size_t n = ids.size();
  out.resize(n);
  // Blocks of a few hundred KB: enough to share among the pool's threads,
  // large enough that scheduling costs nothing next to the copy.
  constexpr size_t kBlock = size_t{1} << 17;
  const size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<uint32_t> block_max(blocks, 0);
  pool::parallel_for(blocks, [&](size_t b) {
    const size_t lo = b * kBlock, hi = std::min(n, lo + kBlock);
    // Any bit above 15 shows in the OR; the exact maximum is found below.
    block_max[b] = narrow_block(ids.data() + lo, hi - lo, out.data() + lo);
  });
  uint32_t any = 0;
  for (uint32_t m : block_max) any |= m;
  if (any <= 0xFFFF) return std::nullopt;
  return *std::max_element(ids.begin(), ids.end());
}


std::optional<uint32_t> narrow_chunks(std::vector<bpe::ChunkTokens>& results, NarrowIds& out) {
  std::vector<size_t> offsets(results.size() + 1, 0);
  for (size_t i = 0; i < results.size(); ++i) offsets[i + 1] = offsets[i] + results[i].ids.size();
  out.resize(offsets.back());
  std::vector<uint32_t> chunk_or(results.size(), 0);
  std::vector<uint32_t> chunk_max(results.size(), 0);
  pool::parallel_for(results.size(), [&](size_t i) {
    auto& ids = results[i].ids;
    chunk_or[i] = narrow_block(ids.data(), ids.size(), out.data() + offsets[i]);
    if (chunk_or[i] > 0xFFFF) chunk_max[i] = *std::max_element(ids.begin(), ids.end());
    std::vector<bpe::TokenId>().swap(ids);
  });
  uint32_t any = 0;
  for (uint32_t m : chunk_or) any |= m;
  if (any <= 0xFFFF) return std::nullopt;
  return *std::max_element(chunk_max.begin(), chunk_max.end());
}

}  // namespace morvik::encode
