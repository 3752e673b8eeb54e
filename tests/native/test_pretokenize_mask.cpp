// The block mask primitives against plain byte loops, for whichever backend
// (SSE2, NEON or scalar) this build uses.
#include <random>

#include "check.h"
#include "pretokenize/fast/ascii.h"
#include "pretokenize/fast/mask.h"

using namespace morvik::pretokenize::simd;
using morvik::pretokenize::ascii_letters_end;
using morvik::pretokenize::skip_ascii_letters8;
using morvik::pretokenize::skip_ascii_range8;

template <class P>
static uint64_t by_loop(const uint8_t* p, P pred) {
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i) m |= static_cast<uint64_t>(pred(p[i]) ? 1 : 0) << i;
  return m;
}

TEST(block_masks_equal_byte_loops) {
  std::mt19937_64 rng(3);
  uint8_t buf[64];
  for (int round = 0; round < 2000; ++round) {
    for (auto& b : buf) b = static_cast<uint8_t>(round < 1000 ? rng() : rng() % 0x80);
    if (round % 7 == 0) buf[rng() % 64] = 0x27;
    const Block64 blk(buf);
    CHECK_EQ(blk.high_bits(), by_loop(buf, [](uint8_t b) { return b >= 0x80; }));
    CHECK_EQ(blk.mask([](V x) { return eq(x, splat(0x27)); }), by_loop(buf, [](uint8_t b) { return b == 0x27; }));
    CHECK_EQ(blk.mask([](V x) { return ascii_range(x, '0', '9'); }),
             by_loop(buf, [](uint8_t b) { return b >= '0' && b <= '9'; }));
    CHECK_EQ(blk.mask([](V x) { return ascii_range(x, 0x09, 0x0D); }),
             by_loop(buf, [](uint8_t b) { return b >= 0x09 && b <= 0x0D; }));
    CHECK_EQ(blk.mask([](V x) { return ascii_range(or_(x, splat(0x20)), 'a', 'z'); }),
             by_loop(buf, [](uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }));
    CHECK_EQ(blk.mask([](V x) { return and_(eq(x, x), gt_signed(splat(0), x)); }),
             by_loop(buf, [](uint8_t b) { return b >= 0x80; }));
    const AsciiMasks a(blk);
    CHECK_EQ(a.non_ascii, by_loop(buf, [](uint8_t b) { return b >= 0x80; }));
    CHECK_EQ(a.number, by_loop(buf, [](uint8_t b) { return b >= '0' && b <= '9'; }));
    CHECK_EQ(a.space20, by_loop(buf, [](uint8_t b) { return b == 0x20; }));
    CHECK_EQ(a.ws, by_loop(buf, [](uint8_t b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }));
    CHECK_EQ(a.lbreak, by_loop(buf, [](uint8_t b) { return b == '\r' || b == '\n'; }));
    CHECK_EQ(a.apos, by_loop(buf, [](uint8_t b) { return b == 0x27; }));
    CHECK_EQ(blk.letter_mask(),
             by_loop(buf, [](uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }));
    CHECK_EQ(blk.range_mask('A', 'Z'), by_loop(buf, [](uint8_t b) { return b >= 'A' && b <= 'Z'; }));
  }
}

// The eight-at-a-time skips against a byte loop, from every start in texts
// of letters broken by other bytes (ASCII neighbours of the ranges, bytes
// with the top bit set, which must not pass for letters once it is cleared).
TEST(ascii_skips_equal_byte_loops) {
  std::mt19937_64 rng(5);
  const uint8_t breakers[] = {'@', '[', '`', '{', '0', ' ', 0xC1, 0xE1, 0xDA, 0x80};
  auto letter = [](uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); };
  auto upper = [](uint8_t b) { return b >= 'A' && b <= 'Z'; };
  uint8_t buf[80];
  for (int round = 0; round < 300; ++round) {
    const size_t len = rng() % sizeof buf;
    for (size_t i = 0; i < len; ++i)
      buf[i] = rng() % 5 == 0 ? breakers[rng() % sizeof breakers] : static_cast<uint8_t>((rng() % 2 ? 'a' : 'A') + rng() % 26);
    for (size_t p = 0; p <= len; ++p) {
      size_t end = p;
      while (end < len && letter(buf[end])) ++end;
      CHECK_EQ(ascii_letters_end(buf, len, p), end);
      // The skips stop at the first byte outside, or where fewer than eight remain.
      const size_t s = skip_ascii_letters8(buf, len, p);
      CHECK(s <= end && (s == end || len - s < 8));
      size_t up = p;
      while (up < len && upper(buf[up])) ++up;
      const size_t u = skip_ascii_range8<'A', 'Z'>(buf, len, p);
      CHECK(u <= up && (u == up || len - u < 8));
    }
  }
}

TEST_MAIN()
