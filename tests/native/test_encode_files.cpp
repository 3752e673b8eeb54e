// The file pipeline: every format and compression gives the ids of encoding
// each document in order with one encoder; multi-range files reassemble in
// order; a bad JSON Lines line and an unreadable file come back as values.
#include <random>
#include <string>
#include <vector>

#include "bpe/encoder.h"
#include "check.h"
#include "common/pool.h"
#include "encode/files.h"
#include "input/jsonl.h"
#include "input/loaded_file.h"
#include "input/range_documents.h"
#include "input_fixtures.h"

using namespace morvik;
using bpe::TokenId;

namespace {

// Identity byte ranks, nine pieces at 256 to 264, and the separator special at the next id, 265.
bpe::ModelPtr small_model() {
  std::vector<std::string> ranks;
  for (int b = 0; b < 256; ++b) ranks.push_back(std::string(1, char(b)));
  for (const char* t : {"th", "the", " the", "in", "ing", "an", "and", " and", "er"}) ranks.push_back(t);
  auto b = bpe::ModelBuilder::from_ranks(std::move(ranks));
  CHECK(b.ok());
  b->add_special_token("<|endoftext|>", TokenId(b->id_to_bytes.size()));
  return std::move(*b).build();
}

// Documents of a few words each; `n` of them.
std::vector<std::string> documents(size_t n, uint32_t seed) {
  // A two-byte UTF-8 word and one with a tab exercise multibyte text and JSON escaping.
  static const char* words[] = {"the", "and", "thing", "ending", "banner", "in", "\xc3\xa9t\xc3\xa9", "42", "x\ty"};
  std::mt19937 rng(seed);
  std::vector<std::string> docs;
  for (size_t i = 0; i < n; ++i) {
    std::string d;
    const size_t k = 1 + rng() % 12;
    // Each document is 1 to 12 words joined by single spaces.
    for (size_t w = 0; w < k; ++w) d += std::string(w ? " " : "") + words[rng() % std::size(words)];
    docs.push_back(d);
  }
  return docs;
}

// Only tabs are escaped, which covers every character the words above use; the extra "id" field
// precedes "text".
std::string jsonl_of(const std::vector<std::string>& docs) {
  std::string s;
  for (const auto& d : docs) {
    s += "{\"id\": 1, \"text\": \"";
    for (char c : d) s += c == '\t' ? std::string("\\t") : std::string(1, c);
    s += "\"}\n";
  }
  return s;
}

// The separator follows every document, the last one included.
std::string joined(const std::vector<std::string>& docs, const std::string& sep) {
  std::string s;
  for (const auto& d : docs) s += d + sep;
  return s;
}

// The expected result: each file's documents in order, encoded one by one.
// Plain text without a separator: every file is one document, even an
// empty one.
bpe::RaggedIds serial(const bpe::ModelPtr& model, const input::FileSourceSpec& spec) {
  // One encoder serves every file and document; ids pile up in one vector and each document adds
  // its own length to counts.
  bpe::Encoder enc(model);
  bpe::RaggedIds out;
  std::vector<TokenId> ids;
  for (const auto& path : spec.paths) {
    auto f = input::load_file(path);
    CHECK(f.ok());
    if (!f.ok()) continue;
    auto one = [&](std::string_view d) {
      const size_t before = ids.size();
      enc.encode_with_added_tokens(d, ids);
      out.counts.push_back(int64_t(ids.size() - before));
    };
    // Separated text and JSON Lines go through for_each_document over the whole file as one range.
    const auto* text = spec.format.as_text();
    if (text && !text->separator) one(f->bytes());
    else input::for_each_document(f->bytes(), {0, f->size()}, spec.format, one);
  }
  out.ids.assign(ids.begin(), ids.end());
  return out;
}

void check_same(const bpe::RaggedIds& got, const bpe::RaggedIds& want) {
  CHECK_EQ(got.counts.size(), want.counts.size());
  CHECK_EQ(got.ids.size(), want.ids.size());
  CHECK(got.counts == want.counts);
  CHECK(std::equal(got.ids.begin(), got.ids.end(), want.ids.begin(), want.ids.end()));
}

}  // namespace

TEST(formats_and_compressions_match_serial_encoding) {
  fixtures::TempDir dir;
  const auto model = small_model();
  // Large enough for several ranges per file (ranges are at least 1 MiB).
  const auto docs = documents(60000, 1);
  const auto few = documents(50, 2);
  const std::string text = joined(docs, "<|endoftext|>");
  const std::string jsonl = jsonl_of(docs);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    input::DocFormat format;
  };
  // b.txt.gz is joined with "##", not the separator, so it holds one document; e.txt is empty and
  // still counts as one document in the second case.
  const std::vector<Case> cases = {
      {"text with separator",
       {dir.write("a.txt", text), dir.write("b.txt.gz", fixtures::gzip(joined(few, "##"))),
        dir.write("c.txt.zst", fixtures::zstd(text))},
       input::DocFormat::text("<|endoftext|>")},
      {"one document per file",
       {dir.write("d.txt", text), dir.write("e.txt", ""), dir.write("f.txt.zst", fixtures::zstd(few[0]))},
       input::DocFormat::text()},
      {"json lines",
       {dir.write("g.jsonl", jsonl), dir.write("h.jsonl.gz", fixtures::gzip(jsonl_of(few))),
        dir.write("i.jsonl.zst", fixtures::zstd(jsonl))},
       input::DocFormat::jsonl("text")},
  };
  for (const auto& c : cases) {
    std::printf("  %s\n", c.name);
    input::FileSourceSpec spec{c.paths, c.format};
    bpe::WorkerPool workers;
    // Neither error may be set, and the ids and per-document counts must equal the serial
    // encoding.
    auto got = encode::encode_files(workers, model, spec);
    CHECK(!got.os_error && !got.value_error);
    check_same(got.result, serial(model, spec));
    // Warm encoders give the same result.
    auto again = encode::encode_files(workers, model, spec);
    check_same(again.result, got.result);
  }
}

TEST(first_bad_line_in_path_order) {
  fixtures::TempDir dir;
  const auto model = small_model();
  const auto docs = documents(60000, 3);
  std::string late = jsonl_of(docs);
  late += "{\"text\": 5}\n";  // the last line of a multi-range file
  std::string early = jsonl_of(documents(10, 4));
  early.insert(early.find('\n') + 1, "not json\n");  // line 2
  const std::string good = dir.write("good.jsonl", jsonl_of(docs));
  const std::string late_path = dir.write("late.jsonl", late);
  const std::string early_path = dir.write("early.jsonl", early);

  // The message the pipeline should give for one file: its documents are scanned as one range and
  // first_bad_line turns the status into a message.
  auto expected = [&](const std::string& path) {
    auto f = input::load_file(path);
    input::JsonlRangeStatus status = input::for_each_document(f->bytes(), {0, f->size()}, input::DocFormat::jsonl(),
                                                              [](std::string_view) {});
    return input::first_bad_line(path, "text", std::span(&status, 1))->message;
  };
  bpe::WorkerPool workers;
  // With the order good, late, early, the late file's error is reported, though its bad line is at
  // the very end of a multi-range file; on a value error the result stays empty.
  auto r = encode::encode_files(workers, model, {{good, late_path, early_path}, input::DocFormat::jsonl()});
  CHECK(r.value_error.has_value() && !r.os_error);
  if (r.value_error) CHECK_EQ(r.value_error->message, expected(late_path));
  CHECK(r.result.ids.empty() && r.result.counts.empty());
  // With early first, its line-2 error is the one reported.
  auto e = encode::encode_files(workers, model, {{early_path, late_path}, input::DocFormat::jsonl()});
  if (e.value_error) CHECK_EQ(e.value_error->message, expected(early_path));
  CHECK(e.value_error.has_value());
}

TEST(unreadable_file_is_an_os_error) {
  fixtures::TempDir dir;
  const auto model = small_model();
  const std::string good = dir.write("good.txt", "the thing");
  const std::string missing = dir.file("missing.txt");
  bpe::WorkerPool workers;
  // The missing file is reported whether it comes first or last, with the message load_file itself
  // gives.
  for (const auto& paths : {std::vector<std::string>{good, missing}, std::vector<std::string>{missing, good}}) {
    auto r = encode::encode_files(workers, model, {paths, input::DocFormat::text("\n")});
    CHECK(r.os_error.has_value() && !r.value_error);
    if (r.os_error) CHECK_EQ(r.os_error->message, input::load_file(missing).error().message);
  }
  // An empty file name makes load_files fail as well.
  auto loaded = encode::load_files({good, dir.file("")});
  CHECK(!loaded.ok());
}

TEST_MAIN()
