// The contractions the expressions split off an apostrophe: 's 't 'm 'd and
// 're 've 'll. The r50k expression matches them case-sensitively; the
// (?i:...) forms fold case, and then U+017F (long s, two bytes) matches "s"
// too, which makes "'ſ" a three-byte contraction like "'ll".
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "pretokenize/fast/block_bits.h"

namespace morvik::pretokenize {

// Byte length of the contraction whose apostrophe is at e (e < len; the
// apostrophe itself is not checked), or 0 when none starts there.
template <bool IgnoreCase>
inline size_t contraction_len(const uint8_t* t, size_t len, size_t e) {
  if (e + 1 >= len) return 0;
  const uint8_t b1 = t[e + 1], l1 = IgnoreCase ? (b1 | 0x20) : b1;
  if (l1 == 's' || l1 == 'd' || l1 == 'm' || l1 == 't') return 2;
  if (e + 2 >= len) return 0;
  const uint8_t b2 = t[e + 2], l2 = IgnoreCase ? (b2 | 0x20) : b2;
  if ((IgnoreCase && b1 == 0xC5 && b2 == 0xBF) || (l1 == 'l' && l2 == 'l') || (l1 == 'v' && l2 == 'e') ||
      (l1 == 'r' && l2 == 'e'))
    return 3;
  return 0;
}

// Block starts with the contractions at the apostrophes `apos` (each of which
// starts a piece) made one piece each. One at bits 61 to 63 needs bytes past
// the block: it and everything after it go to `unc`, for the scalar matcher.
template <bool IgnoreCase>
inline uint64_t join_contractions(uint64_t starts, uint64_t apos, const uint8_t* p, uint64_t& unc) {
  for (uint64_t a = apos; a; a &= a - 1) {
    const unsigned i = static_cast<unsigned>(std::countr_zero(a));
    if (i >= 61) {
      unc |= ALL_BITS << i;
      break;
    }
    if (const unsigned n = static_cast<unsigned>(contraction_len<IgnoreCase>(p, 64, i)))
      starts = (starts & ~bit_range(i + 1, n - 1)) | (uint64_t{1} << (i + n));
  }
  return starts;
}

}  // namespace morvik::pretokenize
