// The real tokenizer.json files of the shared tokenizer folder: each is read,
// and the byte-level BPE ones build with the right family and NFC switch.
// Skips when the folder is absent (MORVIK_TOKENIZERS_DIR, or ../shared/tokenizers
// beside the checkout).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "check.h"
#include "load_tokenizer/hf_bpe.h"

using namespace morvik::load_tokenizer;
using morvik::pretokenize::PretokenizerKind;

namespace {

// Tries the MORVIK_TOKENIZERS_DIR folder first, then the two relative folders, which resolve
// against the working directory. The first candidate that stat reports as a regular file wins.
// When none does, a skip line is printed and the empty optional makes the caller drop that case
// without failing.
std::optional<std::string> tokenizer_file(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("MORVIK_TOKENIZERS_DIR")) dirs.push_back(env);
  dirs.push_back("../shared/tokenizers");
  dirs.push_back("../../shared/tokenizers");
  for (const std::string& d : dirs) {
    const std::string p = d + "/" + name;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  std::printf("  skipped: %s not found\n", name.c_str());
  return std::nullopt;
}

}  // namespace

// Each case loads one file and compares the detected pretokenizer family, the NFC switch, the
// total vocabulary, the added-token count and a floor on the merge count. For the first case the
// floor is 128256 − 256 − 256 − 1000 = 126744, and every case is large enough that this unsigned
// subtraction does not wrap.
TEST(byte_level_models_build_with_their_family) {
  struct Case {
    const char* file;
    PretokenizerKind kind;
    bool nfc;
    size_t vocab_size;  // vocabulary plus added tokens beyond it
    size_t added;
  };
  const Case cases[] = {
      {"llama3.json", PretokenizerKind::Olmo3, false, 128256, 256},
      {"gpt35turbo.json", PretokenizerKind::Olmo3, false, 100277, 5},
      {"qwen3.json", PretokenizerKind::Qwen2, true, 151669, 26},
      {"deepseek_v3.json", PretokenizerKind::DeepSeekV3, false, 128815, 818},
  };
  for (const Case& c : cases) {
    auto path = tokenizer_file(c.file);
    if (!path) continue;
    auto r = load_bpe_from_hf_file(*path);
    CHECK(r.ok());
    // The checks below need a loaded model, so a failed load only prints its message and moves on
    // to the next case.
    if (!r.ok()) {
      std::printf("  %s: %s\n", c.file, r.error().message.c_str());
      continue;
    }
    // The result's value is dereferenced once more to reach the model itself.
    const auto& m = **r;
    CHECK(m.pretokenizer_kind == c.kind);
    CHECK_EQ(m.nfc, c.nfc);
    CHECK_EQ(m.vocab_size(), c.vocab_size);
    CHECK_EQ(m.added_tokens.size(), c.added);
    // Every vocabulary token of two or more bytes comes from one merge.
    CHECK(m.merges.size() > c.vocab_size - c.added - 256 - 1000);
  }
}

// The first file must be refused because its Split regexes have no fast pretokenizer. The
// byte_fallback files must be refused with a message that points to load_hf_sentencepiece.
TEST(unsupported_real_models_fail_with_their_message) {
  if (auto path = tokenizer_file("gpt4o.json")) {
    auto r = load_bpe_from_hf_file(*path);
    CHECK(!r.ok());
    if (!r.ok()) {
      // Each doubled backslash pair in the literal stands for two backslashes in the message, so
      // the regex appears there escaped. The list of regexes is long, so only this prefix and the
      // closing bracket are compared.
      const std::string want = "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: [\"[^\\\\r\\\\n\\\\p{L}";
      CHECK_EQ(r.error().message.substr(0, want.size()), want);
      CHECK_EQ(r.error().message.back(), ']');
    }
  }
  for (const char* name : {"llama2.json", "gemini.json"}) {
    auto path = tokenizer_file(name);
    if (!path) continue;
    auto r = load_bpe_from_hf_file(*path);
    CHECK(!r.ok() && r.error().message == "byte_fallback tokenizers should use load_hf_sentencepiece instead");
  }
}

TEST(sentencepiece_models_read_completely) {
  if (auto path = tokenizer_file("llama2.json")) {
    auto r = read_tokenizer_json_file(*path);
    CHECK(r.ok());
    if (r.ok()) {
      CHECK(r->model.byte_fallback);
      CHECK_EQ(r->model.vocab.size(), size_t(32000));
      CHECK_EQ(r->model.merges.size(), size_t(58980));
      CHECK(!r->pre_tokenizer);
      // The first file's normalizer is a sequence of two steps. The repeated guard keeps the index
      // reads below inside that sequence when this check fails.
      CHECK(r->normalizer && r->normalizer->normalizers.size() == 2);
      if (r->normalizer && r->normalizer->normalizers.size() == 2) {
        CHECK_EQ(*r->normalizer->normalizers[0].prepend, "\xE2\x96\x81");
        CHECK_EQ(*r->normalizer->normalizers[1].pattern->string, " ");
      }
    }
  }
  if (auto path = tokenizer_file("gemini.json")) {
    auto r = read_tokenizer_json_file(*path);
    CHECK(r.ok());
    if (r.ok()) {
      CHECK_EQ(r->model.vocab.size(), size_t(256000));
      CHECK_EQ(r->model.merges.size(), size_t(580604));
      CHECK(r->normalizer && r->normalizer->type == "Replace" && *r->normalizer->content == "\xE2\x96\x81");
    }
  }
}

TEST_MAIN()
