// The leftmost lowest of up to 32 priorities with AVX2 compares: the step
// every short merge kernel takes before each merge. Callers are themselves
// built for AVX2 and run only where the CPU has it (common/cpu.h).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <cstdint>

namespace morvik::bpe {

// `pri`: 32-byte aligned, `vectors` (1 to 4) vectors of 8 lanes; lanes past
// the last pair hold 0xFFFFFFFF. Returns the lowest value and sets `at` to
// the leftmost lane holding it, unless that value is 0xFFFFFFFF.
__attribute__((target("avx2"))) inline uint32_t leftmost_min_avx2(const uint32_t* pri, unsigned vectors,
                                                                  unsigned& at) {
  const auto* v = reinterpret_cast<const __m256i*>(pri);
  __m256i m = _mm256_load_si256(v);
  for (unsigned k = 1; k < vectors; ++k) m = _mm256_min_epu32(m, _mm256_load_si256(v + k));
  m = _mm256_min_epu32(m, _mm256_permute2x128_si256(m, m, 1));
  m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, 0x4E));
  m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, 0xB1));
  const uint32_t best = uint32_t(_mm256_cvtsi256_si32(m));
  if (best == 0xFFFFFFFFu) return best;
  for (unsigned k = 0;; ++k) {
    const unsigned mask =
        unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_load_si256(v + k), m))));
    if (mask) {
      at = 8 * k + unsigned(__builtin_ctz(mask));
      return best;
    }
  }
}

}  // namespace morvik::bpe
#endif
