// The SentencePiece-style builder and encoder on any bytes.
//
// An input that starts with '{' is a tokenizer.json: whatever builds encodes
// a few fixed texts. Any other input is text: its first byte picks one of the
// fixed models below (and with it whether added tokens are matched), the rest
// is encoded when it is valid UTF-8. Properties: every id is in the
// vocabulary, a state whose caches already hold the text gives the ids of a
// fresh state, decoding never fails, and normalised text encodes too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/sentencepiece.h"
#include "common/utf8.h"
#include "../native/shared_text.h"
#include "fuzz_check.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/hf_sentencepiece.h"

using namespace morvik;
using bpe::EncodeState;
using bpe::SentencePieceBPE;
using bpe::TokenId;
using testing::json_quote;

namespace {

const std::string M = "\xE2\x96\x81";  // the mark

// Byte tokens 0..255, then `pieces` from id 256, merges as pairs.
std::string doc(const std::vector<std::string>& pieces, const std::vector<std::pair<std::string, std::string>>& merges,
                const std::string& normalizer, const std::string& pre_tokenizer, const std::string& added) {
  std::string d = "{\"model\": {\"type\": \"BPE\", \"byte_fallback\": true, \"vocab\": {";
  for (int b = 0; b < 256; ++b) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "\"<0x%02X>\": %d, ", b, b);
    d += buf;
  }
  for (size_t i = 0; i < pieces.size(); ++i) d += json_quote(pieces[i]) + ": " + std::to_string(256 + i) + (i + 1 < pieces.size() ? ", " : "");
  d += "}, \"merges\": [";
  for (size_t i = 0; i < merges.size(); ++i)
    d += "[" + json_quote(merges[i].first) + ", " + json_quote(merges[i].second) + "]" + (i + 1 < merges.size() ? ", " : "");
  d += "]}, \"normalizer\": " + normalizer + ", \"pre_tokenizer\": " + pre_tokenizer + ", \"added_tokens\": " + added + "}";
  return d;
}

// With `loud`, a document that does not build says why (the fixed models
// must all build).
std::unique_ptr<SentencePieceBPE> build(std::string_view text, bool loud = false) {
  auto json = load_tokenizer::read_tokenizer_json(text);
  if (!json) {
    if (loud) std::fprintf(stderr, "fixed model: %s\n", json.error().message.c_str());
    return nullptr;
  }
  auto model = load_tokenizer::build_sentencepiece(*json);
  if (!model) {
    if (loud) std::fprintf(stderr, "fixed model: %s\n", model.error().message.c_str());
    return nullptr;
  }
  return std::make_unique<SentencePieceBPE>(std::move(*model));
}

std::vector<std::unique_ptr<SentencePieceBPE>> fixed_models() {
  std::vector<std::unique_ptr<SentencePieceBPE>> out;
  const std::vector<std::string> pieces = {M, "a", "b", "e", "\xC3\xA9", M + "a", "ab", M + "ab", "\xE4\xB8\x96",
                                           "\xE7\x95\x8C", "\xE4\xB8\x96\xE7\x95\x8C", ".", ",", M + M, "\n"};
  const std::vector<std::pair<std::string, std::string>> merges = {
      {M, "a"}, {"a", "b"}, {M, "ab"}, {"\xE4\xB8\x96", "\xE7\x95\x8C"}, {M, M}};
  const std::string replace = "{\"type\": \"Replace\", \"pattern\": {\"String\": \" \"}, \"content\": \"" + M + "\"}";
  const std::string prepend = "{\"type\": \"Prepend\", \"prepend\": \"" + M + "\"}";
  const std::string added = "[{\"id\": 271, \"content\": \"<s>\", \"special\": true},"
                            " {\"id\": 272, \"content\": \" ab\", \"normalized\": true},"
                            " {\"id\": 273, \"content\": \"<m>\", \"lstrip\": true, \"rstrip\": true}]";
  const std::vector<std::string> more = {"<s>", "x", "<m>"};  // ids 271..273
  std::vector<std::string> all = pieces;
  all.insert(all.end(), more.begin(), more.end());
  // Llama 2: Prepend + Replace, no pre-tokenizer.
  out.push_back(build(doc(all, merges, "{\"type\": \"Sequence\", \"normalizers\": [" + prepend + ", " + replace + "]}",
                          "null", added), true));
  // Metaspace, split, prepended at the first piece only.
  out.push_back(build(doc(all, merges, "null",
                          "{\"type\": \"Metaspace\", \"replacement\": \"" + M + "\", \"prepend_scheme\": \"first\", \"split\": true}",
                          added), true));
  // Replace only, with stripped spaces, no added tokens.
  out.push_back(build(doc(all, merges,
                          "{\"type\": \"Sequence\", \"normalizers\": [{\"type\": \"Strip\", \"strip_left\": true, "
                          "\"strip_right\": true}, " + replace + "]}",
                          "null", "[]"), true));
  // The real models (a Precompiled charsmap among them) when they are here.
  for (const char* name : {"spm_nfkc.json", "llama2.json"}) {
    if (auto text = testing::read_shared_tokenizer(name)) {
      if (auto m = build(*text, true)) out.push_back(std::move(m));
    }
  }
  std::vector<std::unique_ptr<SentencePieceBPE>> built;
  for (auto& m : out)
    if (m) built.push_back(std::move(m));
  FUZZ_CHECK(built.size() == out.size());
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input[0] == '{') {
    auto m = build(input);
    if (!m) return 0;
    EncodeState st;
    std::vector<TokenId> ids;
    for (std::string_view t : {std::string_view("Hello world, it's 12 cats!\n\n  x"), std::string_view("a <s> b\t<m>"),
                               std::string_view("h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C  \xF0\x9F\xA4\x96")}) {
      ids.clear();
      m->encode_raw_with(st, t, ids);
      (void)m->decode(ids);
    }
    return 0;
  }
  static const auto models = fixed_models();
  if (input.empty()) return 0;
  const uint8_t pick = uint8_t(input[0]);
  const std::string_view text = input.substr(1);
  if (!is_valid_utf8(text)) return 0;
  const SentencePieceBPE& m = *models[(pick >> 1) % models.size()];
  const bool special = pick & 1;
  // One state per model, kept across inputs: its caches hold what earlier
  // inputs met, which must never change the ids.
  static std::vector<EncodeState> kept(models.size());
  EncodeState& warm = kept[(pick >> 1) % models.size()];
  EncodeState fresh;
  std::vector<TokenId> a, b, c;
  m.encode_raw_with(fresh, text, a, special);
  m.encode_raw_with(warm, text, b, special);
  m.encode_raw_with(warm, text, c, special);
  FUZZ_CHECK(a == b);
  FUZZ_CHECK(a == c);
  for (TokenId id : a) FUZZ_CHECK(id < m.vocab_size());
  (void)m.decode(a);
  std::vector<TokenId> n;
  m.encode_normalized_with(fresh, text, n);
  for (TokenId id : n) FUZZ_CHECK(id < m.vocab_size());
  warm.bound_caches();
  return 0;
}
