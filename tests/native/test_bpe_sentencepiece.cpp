// The SentencePiece-style model and its unit encoder: unit cutting, the
// caches (slots, collisions, shared keys, arena reset), the charsmap reader
// and lookup, the speed paths derived for the real models, and malformed
// documents and texts, which must never crash (this runs under the
// sanitizers too).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/sentencepiece.h"
#include "bpe/sentencepiece_batch.h"
#include "check.h"
#include "shared_text.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/hf_sentencepiece.h"

using namespace morvik;
using bpe::EncodeState;
using bpe::SentencePieceBPE;
using bpe::TokenId;
using testing::json_quote;

namespace {

const std::string M = "\xE2\x96\x81";  // the mark

// Byte tokens 0..255, then `pieces` from id 256; merges as pairs.
std::string make_doc(const std::vector<std::string>& pieces, const std::vector<std::pair<std::string, std::string>>& merges,
                     const std::string& normalizer = "null", const std::string& pre_tokenizer = "null",
                     const std::string& added = "[]") {
  std::string vocab;
  for (int b = 0; b < 256; ++b) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\"<0x%02X>\": %d,", b, b);
    vocab += buf;
  }
  for (size_t i = 0; i < pieces.size(); ++i) vocab += json_quote(pieces[i]) + ": " + std::to_string(256 + i) + ",";
  vocab.pop_back();
  std::string m;
  for (const auto& [l, r] : merges) {
    m += '[';
    m += json_quote(l);
    m += ", ";
    m += json_quote(r);
    m += "],";
  }
  if (!m.empty()) m.pop_back();
  std::string doc = "{\"model\": {\"type\": \"BPE\", \"byte_fallback\": true, \"vocab\": {";
  doc += vocab;
  doc += "}, \"merges\": [";
  doc += m;
  doc += "]}, \"normalizer\": ";
  doc += normalizer;
  doc += ", \"pre_tokenizer\": ";
  doc += pre_tokenizer;
  doc += ", \"added_tokens\": ";
  doc += added;
  doc += "}";
  return doc;
}

Result<SentencePieceBPE> build(const std::string& doc) {
  auto json = load_tokenizer::read_tokenizer_json(doc);
  if (!json.ok()) return std::move(json).error();
  return load_tokenizer::build_sentencepiece(*json);
}

SentencePieceBPE build_ok(const std::string& doc) {
  auto r = build(doc);
  if (!r.ok()) {
    std::printf("build failed: %s\n", r.error().message.c_str());
    std::abort();
  }
  return std::move(*r);
}

std::vector<TokenId> encode(const SentencePieceBPE& m, EncodeState& st, std::string_view text) {
  std::vector<TokenId> out;
  m.encode_raw_with(st, text, out);
  return out;
}

std::vector<TokenId> encode(const SentencePieceBPE& m, std::string_view text) {
  EncodeState st;
  return encode(m, st, text);
}

size_t cached_units(const EncodeState& st) { return st.unit_cache_short.size() + st.unit_cache_long.size(); }

const std::string kMetaspaceNoSplit =
    "{\"type\": \"Metaspace\", \"replacement\": \"\xE2\x96\x81\", \"prepend_scheme\": \"never\", \"split\": false}";
const std::string kMetaspaceSplit =
    "{\"type\": \"Metaspace\", \"replacement\": \"\xE2\x96\x81\", \"prepend_scheme\": \"never\", \"split\": true}";

std::optional<std::string> read_file(const std::string& name) { return testing::read_shared_tokenizer(name); }

}  // namespace

TEST(units_cut_before_marks_by_mode) {
  // a mark mark b: mode 0 keeps the run of marks with the word after it.
  const std::vector<std::string> pieces = {M, "a", "b", M + M, M + "b"};
  auto joined = build_ok(make_doc(pieces, {}, "null", kMetaspaceNoSplit));
  auto split = build_ok(make_doc(pieces, {}, "null", kMetaspaceSplit));
  CHECK_EQ(int(joined.unit_mode), 0);
  CHECK_EQ(int(split.unit_mode), 1);
  const std::string text = "a" + M + M + "b";
  EncodeState s0, s1;
  std::vector<TokenId> out;
  joined.encode_normalized_with(s0, text, out);
  CHECK_EQ(cached_units(s0), size_t(2));  // "a", mark mark b
  out.clear();
  split.encode_normalized_with(s1, text, out);
  CHECK_EQ(cached_units(s1), size_t(3));  // "a", mark, mark b
  // A piece that spans a word boundary forbids every cut.
  auto spanning = build_ok(make_doc({M, "a", "a" + M}, {{"a", M}}, "null", kMetaspaceNoSplit));
  CHECK_EQ(int(spanning.unit_mode), 2);
  CHECK_EQ(int(spanning.speed_mode), 255);
  CHECK(encode(spanning, "a a") == (std::vector<TokenId>{256 + 2, 256 + 1}));
}

TEST(boundary_bytes_cut_only_where_no_token_joins) {
  const std::string replace = "{\"type\": \"Replace\", \"pattern\": {\"String\": \" \"}, \"content\": \"" + M + "\"}";
  auto plain = build_ok(make_doc({M, "o", ","}, {}, replace));
  auto joined = build_ok(make_doc({M, "o", ",", "o,"}, {{"o", ","}}, replace));
  CHECK_EQ(int(plain.speed_mode), 0);
  EncodeState a, b;
  // Punctuation is cut around on both sides where no token joins: before
  // "," after "o" only without the token "o,", after "," in both.
  CHECK(encode(plain, a, "oo,o") == (std::vector<TokenId>{257, 257, 258, 257}));
  CHECK_EQ(cached_units(a), size_t(3));  // "oo", ",", "o"
  CHECK(encode(joined, b, "oo,o") == (std::vector<TokenId>{257, 259, 257}));
  CHECK_EQ(cached_units(b), size_t(2));  // "oo,", "o"
  // A boundary byte at the start of a unit does not cut (no empty unit).
  EncodeState c;
  CHECK(encode(plain, c, ",,") == (std::vector<TokenId>{258, 258}));
  // A separator ("-", a newline) joined to the byte after it by a token is
  // not cut after; one that no token joins is cut on both sides.
  auto dash = build_ok(make_doc({M, "o", "-", "\n", "-o"}, {{"-", "o"}}, replace));
  EncodeState d, e;
  CHECK(encode(dash, d, "o-o") == (std::vector<TokenId>{257, 260}));
  CHECK_EQ(cached_units(d), size_t(2));  // "o", "-o"
  CHECK(encode(dash, e, "o\no\n\n-o") == (std::vector<TokenId>{257, 259, 257, 259, 259, 260}));
  CHECK_EQ(cached_units(e), size_t(3));  // "o", newline, "-o"
}

TEST(raw_spaces_and_marks_give_the_same_units_and_ids) {
  const std::vector<std::string> pieces = {M, "h", "i", M + "h", M + "hi"};
  const std::vector<std::pair<std::string, std::string>> merges = {{M, "h"}, {M + "h", "i"}};
  const std::string replace = "{\"type\": \"Replace\", \"pattern\": {\"String\": \" \"}, \"content\": \"" + M + "\"}";
  auto m = build_ok(make_doc(pieces, merges, replace));
  CHECK_EQ(int(m.speed_mode), 0);
  EncodeState raw, prepared;
  auto a = encode(m, raw, "hi hi  hi");
  std::vector<TokenId> b;
  m.encode_normalized_with(prepared, "hi" + M + "hi" + M + M + "hi", b);
  CHECK(a == b);
  CHECK(a == (std::vector<TokenId>{257, 258, 260, 256, 260}));
  CHECK_EQ(cached_units(raw), cached_units(prepared));
  // A prepended unit and the same unit after a raw space share one entry.
  EncodeState shared;
  std::vector<TokenId> out;
  m.encode_units(shared, "hi", true, true, out);
  m.encode_units(shared, " hi", false, true, out);
  CHECK_EQ(cached_units(shared), size_t(1));
  CHECK(out == (std::vector<TokenId>{260, 260}));
}

TEST(slots_serve_repeats_and_collisions) {
  auto m = build_ok(make_doc({M, "a", "b", "ab"}, {{"a", "b"}}));
  // Two distinct short keys that land in one slot.
  auto slot_of = [](std::string_view s) {
    unsigned char buf[16] = {};
    std::memcpy(buf, s.data(), s.size());
    buf[15] = static_cast<unsigned char>(s.size());
    uint64_t lo, hi;
    std::memcpy(&lo, buf, 8);
    std::memcpy(&hi, buf + 8, 8);
    return ((lo ^ hi) * 0x9E3779B97F4A7C15ull) >> 44;
  };
  std::vector<std::string> keys;
  std::vector<uint64_t> seen(bpe::kUnitSlots, ~uint64_t{0});
  for (uint64_t i = 0; keys.empty(); ++i) {
    std::string k;
    for (uint64_t x = i; x || k.empty(); x /= 2) k += (x & 1) ? "ab" : "ba";
    const uint64_t s = slot_of(k);
    if (seen[s] != ~uint64_t{0}) {
      std::string other;
      for (uint64_t x = seen[s]; x || other.empty(); x /= 2) other += (x & 1) ? "ab" : "ba";
      if (other.size() <= 15 && k.size() <= 15) keys = {other, k};
    }
    seen[s] = i;
  }
  CHECK(slot_of(keys[0]) == slot_of(keys[1]) && keys[0] != keys[1]);
  EncodeState st;
  std::vector<std::vector<TokenId>> fresh;
  for (const auto& k : keys) fresh.push_back(encode(m, k));
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < keys.size(); ++i) CHECK(encode(m, st, keys[i]) == fresh[i]);
  CHECK_EQ(cached_units(st), size_t(2));
}

TEST(arena_reset_keeps_results) {
  auto m = build_ok(make_doc({M, "a", "b", "ab"}, {{"a", "b"}}));
  EncodeState st;
  st.arena_limit = 5;
  const std::string text = "ab ba abab babababa aaaa ab ba bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb ab";
  auto want = encode(m, text);
  for (int i = 0; i < 4; ++i) CHECK(encode(m, st, text) == want);
  CHECK(st.arena.size() <= 5);
}

// A state kept across calls drops its caches once they pass the reuse
// limit, and keeps giving the same ids.
TEST(reused_state_stays_bounded) {
  auto m = build_ok(make_doc({M, "a", "b", "ab"}, {{"a", "b"}}));
  EncodeState st;
  st.reuse_limit = 8;
  const std::string text = "ab ba abab babababa aaaa ab ba bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb ab";
  const auto want = encode(m, text);
  CHECK(encode(m, st, text) == want);
  CHECK(st.arena.size() > 8);
  st.bound_caches();
  CHECK(st.arena.empty());
  CHECK_EQ(cached_units(st), size_t(0));
  CHECK(encode(m, st, text) == want);
}

TEST(byte_fallback_and_missing_bytes) {
  // Only some byte tokens: a character whose bytes lack tokens loses them.
  std::string doc = make_doc({M, "a"}, {});
  auto m = build_ok(doc);
  // U+00E9 has no piece: spelled by its two byte tokens.
  CHECK(encode(m, "\xC3\xA9") == (std::vector<TokenId>{0xC3, 0xA9}));
  // Remove the fallback of 0xA9 and build again by hand.
  m.byte_fallback[0xA9] = {};
  m.finalize_speed_paths();
  CHECK(encode(m, "\xC3\xA9") == (std::vector<TokenId>{0xC3}));
}

TEST(charsmap_reader_and_lookup) {
  // "Cannot parse" cases.
  CHECK(!bpe::parse_charsmap(std::string("\x04\x00", 2)).ok());
  CHECK(!bpe::parse_charsmap(std::string("\x08\x00\x00\x00\x00\x00\x00\x00", 8)).ok());
  std::string empty_units("\x00\x00\x00\x00" "a\0", 6);
  auto r = bpe::parse_charsmap(empty_units);
  CHECK(!r.ok() && r.error().message.starts_with("Malformed precompiled_charsmap"));
  // A trie of 512 units with one key "a" -> "xy": root base 0x100, the
  // child at 0x100 ^ 'a' has a leaf whose value unit is at base 0x180.
  std::vector<uint32_t> units(512, 0);
  units[0] = 0x100u << 10;
  const uint32_t at = 0x100 ^ 'a';
  units[at] = uint32_t('a') | (1u << 8) | ((at ^ 0x180u) << 10);
  units[0x180] = 0 | (1u << 31);
  std::string blob(4 + units.size() * 4, '\0');
  const uint32_t size = uint32_t(units.size() * 4);
  std::memcpy(blob.data(), &size, 4);
  std::memcpy(blob.data() + 4, units.data(), size);
  blob += std::string("xy\0", 3);
  auto map = bpe::parse_charsmap(blob);
  CHECK(map.ok());
  if (!map.ok()) return;
  CHECK(bpe::charsmap_lookup(*map, "a") == std::optional<std::string_view>("xy"));
  CHECK(bpe::charsmap_lookup(*map, "abc") == std::optional<std::string_view>("xy"));  // shortest prefix
  CHECK(!bpe::charsmap_lookup(*map, "ba").has_value());
  CHECK(!bpe::charsmap_lookup(*map, std::string_view("\0a", 2)).has_value());  // stops at NUL
  std::string out;
  bpe::charsmap_normalize(*map, "a\xCC\x81" "b", out);  // a + combining acute: one cluster
  CHECK_EQ(out, std::string("xyb"));
  out.clear();
  bpe::charsmap_normalize(*map, "a\xCC\x81\xCC\x81\xCC\x81", out);  // 7 bytes: per character
  CHECK_EQ(out, std::string("xy\xCC\x81\xCC\x81\xCC\x81"));
  auto pc = bpe::PrecompiledCharsmap::make(*map);
  CHECK(!pc.printable_ascii_untouched);
  // A value that points into the middle of a character is refused.
  std::string bad = blob.substr(0, blob.size() - 3) + std::string("\xC3\xA9\0", 3);
  uint32_t v = (1u << 31) | 1;
  std::memcpy(bad.data() + 4 + 0x180 * 4, &v, 4);
  auto rb = bpe::parse_charsmap(bad);
  CHECK(!rb.ok() && rb.error().message.starts_with("Malformed precompiled_charsmap"));
}

TEST(utf8_error_texts) {
  CHECK(!bpe::utf8_error_text("h\xC3\xA9llo").has_value());
  CHECK(bpe::utf8_error_text("ab\xFF") == std::optional<std::string>("invalid utf-8 sequence of 1 bytes from index 2"));
  CHECK(bpe::utf8_error_text("\xE2\x96") == std::optional<std::string>("incomplete utf-8 byte sequence from index 0"));
  CHECK(bpe::utf8_error_text("\xE2\x96x") == std::optional<std::string>("invalid utf-8 sequence of 2 bytes from index 0"));
  CHECK(bpe::utf8_error_text("\xED\xA0\x80") == std::optional<std::string>("invalid utf-8 sequence of 1 bytes from index 0"));
  CHECK(bpe::utf8_error_text("\xF0\x9F\x98x") == std::optional<std::string>("invalid utf-8 sequence of 3 bytes from index 0"));
  CHECK(bpe::utf8_error_text("a\xC0\x80") == std::optional<std::string>("invalid utf-8 sequence of 1 bytes from index 1"));
}

TEST(malformed_documents_and_texts_never_crash) {
  const std::string replace = "{\"type\": \"Replace\", \"pattern\": {\"String\": \" \"}, \"content\": \"" + M + "\"}";
  const std::string added = "[{\"id\": 300, \"content\": \"<s>\", \"lstrip\": true, \"rstrip\": true},"
                            " {\"id\": 301, \"content\": \" x\", \"normalized\": true}]";
  const std::string base = make_doc({M, "a", "b", "ab", M + "ab", ".", "o,"}, {{"a", "b"}, {M, "ab"}, {"o", ","}},
                                    "{\"type\": \"Sequence\", \"normalizers\": [{\"type\": \"Prepend\", \"prepend\": \"" +
                                        M + "\"}, " + replace + "]}",
                                    "null", added);
  std::mt19937 rng(12345);
  auto random_text = [&](size_t n) {
    static const std::string alphabet[] = {"a", "b", " ", "  ", M, "\xE2", "\x96", "\x81", "\xFF", "\xC3\xA9", ".",
                                           ",", "o", "<s>", "\r\n", "\0", "\t", "\xF0\x9F\xA4\x96", "\xE3\x80\x80"};
    std::string t;
    for (size_t i = 0; i < n; ++i) t += alphabet[rng() % std::size(alphabet)];
    return t;
  };
  int built = 0;
  for (int round = 0; round < 300; ++round) {
    std::string doc = base;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = rng() % doc.size();
      switch (rng() % 3) {
        case 0: doc[pos] = char(rng() % 256); break;
        case 1: doc.erase(pos, 1 + rng() % 8); break;
        default: doc.insert(doc.begin() + std::ptrdiff_t(pos), "{}[],:\"0\\"[rng() % 9]); break;
      }
    }
    auto m = build(doc);
    if (!m.ok()) continue;
    ++built;
    EncodeState st;
    for (int k = 0; k < 20; ++k) {
      const std::string t = random_text(rng() % 40);
      std::vector<TokenId> out;
      m->encode_raw_with(st, t, out);
      m->encode_normalized_with(st, t, out);
      (void)m->decode(out);
    }
  }
  std::printf("  %d of 300 mutated documents built\n", built);
  // The unmutated model on random bytes, through every route.
  auto m = build_ok(base);
  auto general = m;
  general.speed_mode = SentencePieceBPE::kNoFastPath;
  EncodeState st;
  for (int k = 0; k < 2000; ++k) {
    const std::string t = random_text(rng() % 60);
    std::vector<TokenId> a, b;
    m.encode_raw_with(st, t, a);
    general.encode_raw_with(st, t, b);
    (void)m.decode(a);
  }
}

TEST(mutated_charsmaps_never_crash) {
  auto doc = read_file("spm_nfkc.json");
  if (!doc) return;
  auto json = load_tokenizer::read_tokenizer_json(*doc);
  CHECK(json.ok());
  if (!json.ok()) return;
  auto model = load_tokenizer::build_sentencepiece(*json);
  CHECK(model.ok());
  if (!model.ok()) return;
  const auto* pc = std::get_if<bpe::NormPrecompiled>(&model->ops[0]);
  CHECK(pc != nullptr);
  if (!pc) return;
  CHECK(pc->map.printable_ascii_untouched);
  // Rebuild the blob and flip bytes of its trie: each result is either
  // refused or used without reading outside itself.
  const auto& cm = pc->map.charsmap;
  std::string blob(4 + cm.units.size() * 4, '\0');
  const uint32_t size = uint32_t(cm.units.size() * 4);
  std::memcpy(blob.data(), &size, 4);
  std::memcpy(blob.data() + 4, cm.units.data(), size);
  blob += cm.normalized;
  std::mt19937 rng(99);
  const std::string texts[] = {"Ｈｅｌｌｏ ｗｏｒｌｄ", "ﬁ ﬀ ① ㍿ é", "\xE2\x84\xAB\xCC\x81x", "abc\r\n\x01\x7f déf",
                               "日本語のテキスト、カタカナ ｶﾀｶﾅ", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9"};
  int accepted = 0;
  for (int round = 0; round < 60; ++round) {
    std::string b = blob;
    const int flips = 1 + int(rng() % 2);
    for (int e = 0; e < flips; ++e) b[4 + rng() % size] ^= char(1u << (rng() % 8));
    auto map = bpe::parse_charsmap(b);
    if (!map.ok()) continue;
    ++accepted;
    auto p = bpe::PrecompiledCharsmap::make(std::move(*map));
    for (const auto& t : texts) {
      std::string out;
      p.apply(t, out);
    }
  }
  std::printf("  %d of 60 mutated charsmaps accepted\n", accepted);
}

TEST(real_models_take_their_speed_paths) {
  struct Case {
    const char* file;
    int speed_mode;
    int unit_mode;
  };
  for (const Case& c : {Case{"llama2.json", 1, 0}, Case{"gemini.json", 0, 0}, Case{"spm_nfkc.json", 255, 0}}) {
    auto doc = read_file(c.file);
    if (!doc) continue;
    auto m = build(*doc);
    CHECK(m.ok());
    if (!m.ok()) continue;
    CHECK_EQ(int(m->speed_mode), c.speed_mode);
    CHECK_EQ(int(m->unit_mode), c.unit_mode);
    if (c.speed_mode == 255) continue;
    // The general route gives the ids of the fast path.
    auto general = *m;
    general.speed_mode = SentencePieceBPE::kNoFastPath;
    const char* texts[] = {"Hello world, this is a test.", " leading", "two  spaces", "tabs\tand\nlines\r\n",
                           "naïve café 日本語 🤖", "end. Start: (x); \"q\"!?", "", "   ", "\xE2\x96\x81x \xE2\x96\x81"};
    EncodeState a, b;
    for (const char* t : texts) CHECK(encode(*m, a, t) == encode(general, b, t));
  }
}

TEST_MAIN()
