#include "encode/narrow.h"

#include <algorithm>

#include "common/pool.h"

namespace morvik::encode {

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
    const uint32_t* in = ids.data();
    uint16_t* dst = out.data();
    uint32_t m = 0;
    for (size_t i = lo; i < hi; ++i) {
      m |= in[i];  // any bit above 15 shows in the OR; the exact maximum is found below
      dst[i] = static_cast<uint16_t>(in[i]);
    }
    block_max[b] = m;
  });
  uint32_t any = 0;
  for (uint32_t m : block_max) any |= m;
  if (any <= 0xFFFF) return std::nullopt;
  return *std::max_element(ids.begin(), ids.end());
}

}  // namespace morvik::encode
