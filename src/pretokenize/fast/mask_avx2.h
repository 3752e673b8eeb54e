// The byte masks of simd::Block64 (mask.h) for x86-64 CPUs with AVX2: a
// 64-byte block held as two 32-byte vectors, so every mask takes two compares
// and two movemasks instead of four of each. Every member carries the "avx2"
// target: only a function with that target can use the type (the masks are
// inlined into it), and it must run only where cpu::have_avx2() holds
// (common/cpu.h). Not offered with MORVIK_SCALAR_MASKS, whose builds test the
// portable masks.
#pragma once

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(MORVIK_SCALAR_MASKS)
#include <immintrin.h>
#define MORVIK_MASK_AVX2 1

namespace morvik::pretokenize::simd::avx2 {

struct Block64 {
  __m256i q[2];
  [[gnu::target("avx2")]] explicit Block64(const uint8_t* p)
      : q{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))} {}

  // The top bit of every byte (non-ASCII bytes), without a compare.
  [[gnu::target("avx2")]] uint64_t high_bits() const { return bits(q[0], q[1]); }
  [[gnu::target("avx2")]] uint64_t eq_mask(uint8_t b) const {
    const __m256i s = _mm256_set1_epi8(static_cast<char>(b));
    return bits(_mm256_cmpeq_epi8(q[0], s), _mm256_cmpeq_epi8(q[1], s));
  }
  [[gnu::target("avx2")]] uint64_t eq_mask(uint8_t a, uint8_t b) const {
    const __m256i sa = _mm256_set1_epi8(static_cast<char>(a)), sb = _mm256_set1_epi8(static_cast<char>(b));
    return bits(_mm256_or_si256(_mm256_cmpeq_epi8(q[0], sa), _mm256_cmpeq_epi8(q[0], sb)),
                _mm256_or_si256(_mm256_cmpeq_epi8(q[1], sa), _mm256_cmpeq_epi8(q[1], sb)));
  }
  // Bytes lo..hi inclusive, for 0 <= lo <= hi < 0x7F; never true for bytes
  // >= 0x80 (negative as signed bytes), as in mask.h.
  [[gnu::target("avx2")]] uint64_t range_mask(uint8_t lo, uint8_t hi) const {
    return bits(in_range(q[0], lo, hi), in_range(q[1], lo, hi));
  }
  // ASCII letters of either case.
  [[gnu::target("avx2")]] uint64_t letter_mask() const {
    const __m256i c = _mm256_set1_epi8(0x20);
    return bits(in_range(_mm256_or_si256(q[0], c), 'a', 'z'), in_range(_mm256_or_si256(q[1], c), 'a', 'z'));
  }

 private:
  [[gnu::target("avx2")]] static uint64_t bits(__m256i lo, __m256i hi) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
           (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32);
  }
  [[gnu::target("avx2")]] static __m256i in_range(__m256i x, uint8_t lo, uint8_t hi) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), x));
  }
};

}  // namespace morvik::pretokenize::simd::avx2

#endif
