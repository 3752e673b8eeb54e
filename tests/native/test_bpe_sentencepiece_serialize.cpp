// The binary form of a SentencePiece-style model: a round trip keeps every
// field that changes encoding or decoding and gives the same bytes again;
// truncated or mutated input (with a valid checksum, so that the parser
// itself is reached) is refused or yields a model that still encodes without
// reading outside its tables (this runs under the sanitizers too).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/sentencepiece.h"
#include "bpe/sentencepiece_serialize.h"
#include "bpe/serial_io.h"
#include "check.h"
#include "shared_text.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/hf_sentencepiece.h"

using namespace morvik;
using bpe::EncodeState;
using bpe::SentencePieceBPE;
using bpe::TokenId;

namespace {

const std::string M = "\xE2\x96\x81";  // the mark

// Byte tokens, pieces, merges with a gap in their ranks, every normaliser
// step kind but the charsmap (the real model below has one), a metaspace
// pre-tokenizer and added tokens of both kinds with strip flags.
std::string small_doc() {
  std::string vocab;
  for (int b = 0; b < 256; ++b) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "\"<0x%02X>\": %d,", b, b);
    vocab += buf;
  }
  const std::vector<std::string> pieces = {M, "a", "b", "h", "e", "l", "o", "ab", M + "a", "he", "ll", "hell",
                                           "hello", M + "hello", "<s>"};
  for (size_t i = 0; i < pieces.size(); ++i) vocab += "\"" + pieces[i] + "\": " + std::to_string(256 + i) + ",";
  vocab += "\"<0x6a>\": 271, \"zz\": 257";  // a second spelling of a byte; two pieces with one id
  return "{\"model\": {\"type\": \"BPE\", \"byte_fallback\": true, \"vocab\": {" + vocab +
         "}, \"merges\": [[\"a\", \"b\"], [\"q\", \"r\"], [\"" + M + "\", \"a\"], [\"h\", \"e\"], [\"l\", \"l\"], "
         "[\"he\", \"ll\"], [\"hell\", \"o\"], [\"" + M + "\", \"hello\"]]}, "
         "\"normalizer\": {\"type\": \"Sequence\", \"normalizers\": ["
         "{\"type\": \"Strip\", \"strip_left\": false, \"strip_right\": true}, "
         "{\"type\": \"Replace\", \"pattern\": {\"Regex\": \" {2,}\"}, \"content\": \" \"}, "
         "{\"type\": \"Prepend\", \"prepend\": \"" + M + "\"}, "
         "{\"type\": \"Replace\", \"pattern\": {\"String\": \" \"}, \"content\": \"" + M + "\"}]}, "
         "\"pre_tokenizer\": {\"type\": \"Metaspace\", \"replacement\": \"" + M +
         "\", \"prepend_scheme\": \"first\", \"split\": false}, "
         "\"added_tokens\": ["
         "{\"id\": 270, \"content\": \"<s>\", \"lstrip\": true, \"rstrip\": false, \"normalized\": false, \"special\": true}, "
         "{\"id\": 300, \"content\": \"<ctl>\", \"lstrip\": false, \"rstrip\": true, \"normalized\": false, \"special\": true}, "
         "{\"id\": 268, \"content\": \"hello\", \"lstrip\": false, \"rstrip\": false, \"normalized\": true, \"special\": false}]}";
}

std::optional<std::string> read_file(const std::string& name) { return testing::read_shared_tokenizer(name); }

std::optional<SentencePieceBPE> build(const std::string& doc) {
  auto json = load_tokenizer::read_tokenizer_json(doc);
  CHECK(json.ok());
  if (!json.ok()) return std::nullopt;
  auto model = load_tokenizer::build_sentencepiece(*json);
  CHECK(model.ok());
  if (!model.ok()) return std::nullopt;
  return std::move(*model);
}

std::vector<TokenId> encode(const SentencePieceBPE& m, std::string_view text, bool special = true) {
  EncodeState st;
  std::vector<TokenId> out;
  m.encode_raw_with(st, text, out, special);
  return out;
}

const std::string kTexts[] = {"  hello  ab zz j <s>abc <ctl>  x hellohello ",
                              "Ｈｅｌｌｏ ｗｏｒｌｄ ﬁ ① é 日本語 \xF0\x9F\x99\x82",
                              "", "abc\r\n\t déf  ", "<s><s>hello<ctl>"};

void check_round_trip(const SentencePieceBPE& t) {
  const std::string data = bpe::serialize_sentencepiece(t);
  auto back = bpe::deserialize_sentencepiece(data);
  CHECK(back.ok());
  if (!back.ok()) return;
  const SentencePieceBPE& u = *back;
  CHECK_EQ(u.vocab_size(), t.vocab_size());
  for (size_t id = 0; id < t.vocab_size(); ++id) CHECK(view(u.id_to_bytes[id]) == view(t.id_to_bytes[id]));
  CHECK_EQ(u.bytes_to_id.size(), t.bytes_to_id.size());
  CHECK_EQ(u.merges.size(), t.merges.size());
  CHECK_EQ(u.ops.size(), t.ops.size());
  CHECK_EQ(u.raw_added_tokens.size(), t.raw_added_tokens.size());
  CHECK_EQ(u.normalized_added_tokens.size(), t.normalized_added_tokens.size());
  CHECK(u.metaspace_split == t.metaspace_split && u.prepend_scheme == t.prepend_scheme);
  CHECK(u.speed_mode == t.speed_mode && u.unit_mode == t.unit_mode);
  for (const std::string& text : kTexts) {
    CHECK(encode(u, text) == encode(t, text));
    CHECK(encode(u, text, false) == encode(t, text, false));
    const auto ids = encode(t, text);
    CHECK(u.decode(ids) == t.decode(ids));
  }
  CHECK(bpe::serialize_sentencepiece(u) == data);  // stable: a copy gives the same bytes
}

// A whole form around `body`, with a header that matches it.
std::string framed(std::string_view magic, std::string_view body) {
  return bpe::serial::close_frame(magic, bpe::SENTENCEPIECE_SERIAL_VERSION, body);
}

}  // namespace

TEST(round_trip_keeps_every_field) {
  auto t = build(small_doc());
  if (!t) return;
  CHECK_EQ(t->raw_added_tokens.size(), size_t(2));
  CHECK_EQ(t->normalized_added_tokens.size(), size_t(1));
  check_round_trip(*t);
}

TEST(round_trip_of_a_real_model_with_a_charsmap) {
  auto doc = read_file("spm_nfkc.json");
  if (!doc) return;
  auto t = build(*doc);
  if (!t) return;
  CHECK(std::holds_alternative<bpe::NormPrecompiled>(t->ops[0]));
  check_round_trip(*t);
}

TEST(truncations_are_errors) {
  auto t = build(small_doc());
  if (!t) return;
  const std::string data = bpe::serialize_sentencepiece(*t);
  const std::string_view body = std::string_view(data).substr(bpe::serial::kHeaderSize);
  for (size_t n = 0; n < data.size(); ++n) CHECK(!bpe::deserialize_sentencepiece(std::string_view(data).substr(0, n)).ok());
  // With a header that matches, so that the body parser meets the end.
  for (size_t n = 0; n < body.size(); ++n) {
    auto r = bpe::deserialize_sentencepiece(framed(std::string_view(data).substr(0, 8), body.substr(0, n)));
    CHECK(!r.ok());
    if (!r.ok()) CHECK(r.error().message.starts_with("Invalid serialized tokenizer: "));
  }
}

TEST(mutated_bodies_are_refused_or_safe) {
  auto t = build(small_doc());
  if (!t) return;
  const std::string data = bpe::serialize_sentencepiece(*t);
  const std::string magic = data.substr(0, 8);
  const std::string body = data.substr(bpe::serial::kHeaderSize);
  std::mt19937 rng(5);
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    std::string b = body;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) b[rng() % b.size()] = char(rng() % 256);
    auto r = bpe::deserialize_sentencepiece(framed(magic, b));
    if (!r.ok()) {
      CHECK(r.error().message.starts_with("Invalid serialized tokenizer: "));
      continue;
    }
    ++accepted;
    for (const std::string& text : kTexts) {
      const auto ids = encode(*r, text);
      for (TokenId id : ids) CHECK(id < r->vocab_size());
      (void)r->decode(ids);
    }
  }
  std::printf("  %d of 300 mutated bodies accepted\n", accepted);
}

TEST_MAIN()
