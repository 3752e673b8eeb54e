// The O200k scanner: documented pieces, block masks (every kernel the CPU
// can run) against the scalar matcher alone at every offset and on random
// text rich in case changes, marks, apostrophes and "/" tails, resuming, and
// safety on bytes that are not UTF-8 (run under ASan/UBSan with exact-size
// heap copies).
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "pretokenize/fast/o200k.h"
#include "pretokenize/mod.h"
#include "pretokenize_test_util.h"

using namespace morvik::pretokenize;
using ptest::pieces;
using Pieces = std::vector<std::string>;
using Spans = std::vector<PretokenSpan>;

static Spans fast_spans(std::string_view text, size_t start = 0) {
  ptest::Exact e(text);
  FastO200kPretokenizer s(e.view(), start);
  Spans out;
  while (auto sp = s.next()) out.push_back(*sp);
  return out;
}

// The block driver with one given block-mask kernel (the dispatch above picks
// the widest one the CPU has; each must agree with the scalar matcher).
struct KernelRules {
  BlockMasksFn* kernel;
  const uint8_t* table = case_class_table();
  BlockMasks masks(const uint8_t* t, size_t len, size_t base) const { return kernel(t, len, base, table); }
  size_t match_end(const uint8_t* t, size_t len, size_t x) const { return o200k::match_end(t, len, x, table); }
};

static Spans kernel_spans(BlockMasksFn* kernel, std::string_view text, size_t start = 0) {
  ptest::Exact e(text);
  BlockScanState<KernelRules> s(KernelRules{kernel}, e.view(), start);
  Spans out;
  while (auto sp = s.next()) out.push_back(*sp);
  return out;
}

static Spans scalar_spans(std::string_view text, size_t start = 0) {
  ptest::Exact e(text);
  const auto* t = reinterpret_cast<const uint8_t*>(e.buf.get());
  const uint8_t* table = case_class_table();
  Spans out;
  for (size_t x = start; x < e.n;) {
    size_t end = o200k::match_end(t, e.n, x, table);
    if (end <= x || end > e.n) return {};  // reported by the caller as a mismatch
    out.push_back({x, end - x});
    x = end;
  }
  return out;
}

TEST(o200k_documented_examples) {
  struct Case {
    std::string text;
    Pieces want;
  };
  const Case cases[] = {
      {"HelloWorld", {"Hello", "World"}},
      {"HTTPServer", {"HTTPServer"}},
      {"helloWorld", {"hello", "World"}},
      {"ABC", {"ABC"}},
      {"AbCDe", {"Ab", "CDe"}},
      {"don't", {"don't"}},
      {"DON'T", {"DON'T"}},
      {"we'LL go", {"we'LL", " go"}},
      {"it'\xC5\xBF", {"it'\xC5\xBF"}},  // long s folds to "s"
      {"x's's", {"x's", "'s"}},
      {"dog'sa", {"dog's", "a"}},
      {"'s", {"'s"}},
      {"!'s", {"!'", "s"}},
      {"12345", {"123", "45"}},
      {" 1", {" ", "1"}},
      {"hello world", {"hello", " world"}},
      {"(hello", {"(hello"}},
      {"((hello", {"((", "hello"}},
      {" (hello", {" (", "hello"}},
      {"}\n// x", {"}\n//", " x"}},
      {"!\n/!", {"!\n/", "!"}},
      {"a/b", {"a", "/b"}},
      {"a\n  ", {"a", "\n", "  "}},
      {"a \n b", {"a", " \n", " b"}},
      {"  ab", {" ", " ab"}},
      {"\nab", {"\n", "ab"}},
      // Marks: part of words, a word of their own after a space or an
      // Other character, absorbed by a run of Other characters.
      {"e\xCC\x81x", {"e\xCC\x81x"}},
      {"!\xCC\x81x", {"!\xCC\x81x"}},
      {"!!\xCC\x81x", {"!!\xCC\x81", "x"}},
      {"\xCC\x81" "AB", {"\xCC\x81", "AB"}},
      // Lo letters sit in both sets: the upper-case run after them splits off.
      {"\xE4\xB8\xAD" "AB", {"\xE4\xB8\xAD", "AB"}},
      {"\xE4\xB8\xAD" "ABc", {"\xE4\xB8\xAD" "ABc"}},
      {"a\xE4\xB8\xAD" "AB", {"a\xE4\xB8\xAD", "AB"}},
      {"\xE3\x80\x80x", {"\xE3\x80\x80x"}},
      {"", {}},
      {"a", {"a"}},
      {"'", {"'"}},
  };
  for (const Case& c : cases) {
    Pieces got = pieces(c.text, fast_spans(c.text));
    if (got != c.want) std::printf("  text \"%s\"\n", c.text.c_str());
    CHECK(got == c.want);
    CHECK(pieces(c.text, scalar_spans(c.text)) == c.want);
  }
}

// Characters for the o200k rules: ASCII of both cases, contraction letters and
// apostrophes, "/" and line breaks, letters of every case category (Lu, Ll,
// Lt, Lm, Lo) in 2, 3 and 4 bytes, marks, numbers, wide white space, symbols.
static const std::vector<uint32_t>& case_alphabet() {
  static const std::vector<uint32_t> a = {
      'a', 'b', 'x', 'A', 'B', 'Z', 's', 't', 'l', 'L', 'S', 'e', 'r', 'v', '0', '9', ' ', ' ', ' ', '\t', '\n',
      '\r', '\'', '\'', '/', '/', '!', '.', '(', '}', 0x7F,
      0xC9, 0xE9, 0x394, 0x3B4, 0x1C5, 0x2B0, 0x3005, 0x4E2D, 0x3042, 0x915, 0x1D400, 0x1D41A, 0x17F,
      0x301, 0x308, 0x93F, 0x20DD, 0x1D165,
      0xB2, 0x663, 0x2160, 0x3000, 0xA0, 0x2028, 0x2019, 0x20AC, 0x1F600};
  return a;
}

static std::string random_case_text(std::mt19937_64& rng, size_t approx_bytes) {
  const auto& a = case_alphabet();
  std::string s;
  std::uniform_int_distribution<size_t> pick(0, a.size() - 1);
  std::uniform_int_distribution<int> run(1, 12);
  while (s.size() < approx_bytes) {
    uint32_t cp = a[pick(rng)];
    int r = (rng() % 4 == 0) ? run(rng) : 1;
    for (int i = 0; i < r; ++i) ptest::append_utf8(s, cp);
  }
  return s;
}

TEST(o200k_blocks_match_scalar_at_every_offset) {
  const char* features[] = {"(70 digits)", "'s", "'LL", "x'\xC5\xBF", "\xE3\x80\x80", "\r\n\r\n", " \n\t", "!\n\n",
                            "}\n//", "!\n/\n/", "e\xCC\x81\xCC\x81", "  ", "(x", "aBC", "\xE4\xB8\xAD" "AB ",
                            "!!\xCC\x81" "a", "HTTPServer", "\xCC\x81" "AB", "x's's"};
  std::string digits70(70, '7');
  for (size_t len : {63, 64, 65, 69, 70, 71, 100, 127, 128, 133, 134, 135, 170, 200}) {
    for (size_t fi = 0; fi < std::size(features); ++fi) {
      std::string feat = fi == 0 ? digits70 : features[fi];
      for (size_t at = 0; at + feat.size() <= len + 70; ++at) {
        std::string s;
        while (s.size() < at) s += (s.size() % 5 == 4) ? ' ' : 'b';
        s += feat;
        while (s.size() < len) s += (s.size() % 7 == 0) ? " " : "c";
        const Spans slow = scalar_spans(s);
        for (BlockMasksFn* kernel : o200k::block_mask_kernels()) {
          const Spans fast = kernel_spans(kernel, s);
          if (!(fast == slow)) std::printf("  len %zu feature %zu at %zu\n", len, fi, at);
          CHECK(fast == slow);
        }
      }
    }
  }
}

TEST(o200k_random_valid_text_matches_scalar_and_resumes) {
  std::mt19937_64 rng(20250101);
  for (int round = 0; round < 3000; ++round) {
    std::string s = round % 2 ? random_case_text(rng, 1 + rng() % 600) : ptest::random_text(rng, 1 + rng() % 600);
    Spans fast = fast_spans(s), slow = scalar_spans(s);
    CHECK(ptest::tiles(fast, 0, s.size()));
    for (BlockMasksFn* kernel : o200k::block_mask_kernels()) CHECK(kernel_spans(kernel, s) == slow);
    if (!(fast == slow)) {
      std::printf("  round %d differs\n", round);
      CHECK(fast == slow);
      continue;
    }
    // Resuming at any pretoken boundary gives the same spans from there on.
    for (size_t k = 0; k < fast.size(); k += 1 + fast.size() / 8)
      CHECK(Spans(fast.begin() + k, fast.end()) == fast_spans(s, fast[k].offset));
  }
}

// Bytes that are not UTF-8: pieces still tile the text from any start, through
// the scanner, the dispatch and the callback form, and nothing outside the
// text is read.
TEST(o200k_invalid_bytes_tile_from_every_offset) {
  const unsigned char tails[] = {0xC3, 0xE3, 0xE3, 0x80, 0xF0, 0x9F, 0x98, 0xFF, 0xF8, 0x80, 0xBF, 0xC0, 0xC1, 0xED, 0xC5};
  std::mt19937_64 rng(99);
  for (int round = 0; round < 300; ++round) {
    std::string s;
    size_t n = rng() % 300;
    int mode = round % 3;
    for (size_t i = 0; i < n; ++i) {
      if (mode == 0) s += static_cast<char>(rng() & 0xFF);
      else if (mode == 1) s += static_cast<char>(tails[rng() % sizeof tails]);
      else s += (rng() % 3) ? "aB '\t\n/9"[rng() % 8] : static_cast<char>(0x80 | (rng() & 0x7F));
    }
    if (round % 4 == 1) s += static_cast<char>(0xF0);
    if (round % 4 == 2) s += "'\xC5";
    if (round % 4 == 3) s += "\xF0\x9F\x98";
    for (size_t start = 0; start <= s.size(); start += (s.size() > 80 ? 7 : 1)) {
      for (BlockMasksFn* kernel : o200k::block_mask_kernels())
        CHECK(ptest::tiles(kernel_spans(kernel, s, start), start, s.size()));
      CHECK(ptest::tiles(scalar_spans(s, start), start, s.size()));
    }
    ptest::Exact e(s);
    Spans via_next, via_callback;
    FastPretokenizerDispatch d(PretokenizerKind::O200k, e.view());
    while (auto sp = d.next()) via_next.push_back(*sp);
    for_each_pretoken(PretokenizerKind::O200k, e.view(),
                      [&](size_t off, size_t n2) { via_callback.push_back({off, n2}); });
    CHECK(ptest::tiles(via_next, 0, s.size()));
    CHECK(via_next == via_callback);
  }
}

TEST(o200k_long_runs) {
  std::string five_hundred(500, 'x');
  std::string t = "a " + five_hundred + " b";
  CHECK((pieces(t, fast_spans(t)) == Pieces{"a", " " + five_hundred, " b"}));
  std::string upper(300, 'Q');
  std::string u = "ab" + upper + "cd";  // one case change: "ab", then the upper run with its lower tail
  CHECK((pieces(u, fast_spans(u)) == Pieces{"ab", upper + "cd"}));
}

TEST_MAIN()
