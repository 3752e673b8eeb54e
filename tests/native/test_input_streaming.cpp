// The streaming readers give exactly the documents of the in-memory readers,
// whatever the block boundaries, and fail (never end quietly) on damaged
// streams and bad lines; the source counter agrees across formats.
#include <map>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "input/jsonl.h"
#include "input/loaded_file.h"
#include "input/mod.h"
#include "input/pretokenize_source.h"
#include "input/stream_documents.h"
#include "input_fixtures.h"

using namespace morvik;
using namespace morvik::input;

namespace {

template <class Reader>
std::vector<std::string> read_all(Reader& r, std::string* error = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto d = r.next();
    if (!d) {
      if (error) *error = d.error().message;
      return out;
    }
    if (!*d) return out;
    out.emplace_back(**d);
  }
}

std::vector<std::string> in_memory(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // This is the reference: separating the whole text in memory.
  DocumentIter it(text, sep);
  while (auto d = it.next()) out.emplace_back(*d);
  return out;
}

StreamReader open_ok(const std::string& path, Compression c) {
  auto r = open_stream(path, c);
  // Aborts on failure, since every caller needs a working reader.
  if (!r) std::abort();
  return std::move(*r);
}

std::map<std::string, uint64_t> as_map(const pretokenize::PretokenCounts& c) {
  // Copies into an ordered map, so comparisons do not depend on iteration order.
  std::map<std::string, uint64_t> m;
  c.for_each([&](std::string_view k, uint64_t n) { m[std::string(k)] = n; });
  return m;
}

}  // namespace

TEST(separator_reader_matches_document_iter) {
  fixtures::TempDir dir;
  std::mt19937 rng(3);
  const std::string seps[] = {"##", "\n", "\n\n", "<|endoftext|>", ""};
  for (int round = 0; round < 30; ++round) {
    // Cycling over five separators, including the empty one, gives each separator six rounds.
    const std::string& sep = seps[round % 5];
    // Runs of '#' and '\n' make overlapping occurrences; sizes cross the
    // 64 KiB read blocks.
    std::string text;
    // Every third round uses 200000 to 299999 bytes, spanning several read blocks; the other
    // rounds stay under 3000 bytes.
    const std::size_t n = (round % 3 == 0) ? 200000 + rng() % 100000 : rng() % 3000;
    const std::string alphabet = "ab#\n <|";
    for (std::size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    // Every fourth round ends with two separators, so trailing empty pieces must be treated
    // exactly as DocumentIter treats them.
    if (round % 4 == 0) text += sep + sep;
    for (Compression c : {Compression::Gzip, Compression::Zstd}) {
      const std::string path = c == Compression::Gzip ? dir.write("t.gz", fixtures::gzip(text))
                                                      : dir.write("t.zst", fixtures::zstd(text));
      SeparatorReader reader(open_ok(path, c), sep, path);
      std::string err;
      CHECK(read_all(reader, &err) == in_memory(text, sep));
      // An empty message means the reader ended cleanly rather than through an error.
      CHECK(err.empty());
    }
  }
}

TEST(jsonl_reader_matches_slice) {
  fixtures::TempDir dir;
  std::string data;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    // Every 7th document carries JSON escapes, every 5th line ends in CRLF, and every 11th is
    // followed by blank and whitespace-only lines.
    const std::string doc = "doc " + std::to_string(i) + (i % 7 == 0 ? "\\n\\u00e9" : "");
    data += "{\"id\": " + std::to_string(i) + ", \"text\": \"" + doc + "\"}" + (i % 5 == 0 ? "\r\n" : "\n");
    if (i % 11 == 0) data += "  \r\n\n";
  }
  JsonLinesSlice slice(data, "text");
  while (auto d = slice.next()) want.emplace_back(*d);
  CHECK(!slice.status().bad);
  // Blank lines yield no documents, so exactly one document is produced per object.
  CHECK_EQ(want.size(), 20000u);
  for (Compression c : {Compression::Gzip, Compression::Zstd}) {
    const std::string path = c == Compression::Gzip ? dir.write("t.jsonl.gz", fixtures::gzip(data))
                                                    : dir.write("t.jsonl.zst", fixtures::zstd(data));
    JsonLinesReader reader(open_ok(path, c), "text", path);
    std::string err;
    CHECK(read_all(reader, &err) == want);
    CHECK(err.empty());
  }
}

TEST(jsonl_reader_names_the_bad_line) {
  fixtures::TempDir dir;
  const std::string data = "{\"text\": \"a\"}\n\n{\"text\": \"b\"}{\"text\": \"c\"}\n{\"text\": \"d\"}\n";
  const std::string path = dir.write("t.jsonl.gz", fixtures::gzip(data));
  JsonLinesReader reader(open_ok(path, Compression::Gzip), "text", path);
  std::string err;
  CHECK(read_all(reader, &err) == std::vector<std::string>{"a"});
  CHECK_EQ(err, path + ": line 3: not valid JSON");
  // After an error, next() returns either an error or the end, never a document.
  CHECK(!reader.next().ok() || !*reader.next());  // nothing more after the error
}

TEST(damaged_streams_fail) {
  fixtures::TempDir dir;
  const std::string text = fixtures::sample_text(300000, 5);
  struct Case {
    const char* name;
    std::string bytes;
    Compression c;
  };
  const std::string gz = fixtures::gzip(text), zs = fixtures::zstd(text);
  const Case cases[] = {
      {"g1.gz", gz + "garbage!", Compression::Gzip},
      {"g2.gz", gz.substr(0, gz.size() - 4), Compression::Gzip},
      {"g3.gz", gz.substr(0, gz.size() / 2), Compression::Gzip},
      {"z1.zst", zs + "garbage!", Compression::Zstd},
      {"z2.zst", zs.substr(0, zs.size() - 3), Compression::Zstd},
  };
  for (const auto& k : cases) {
    const std::string path = dir.write(k.name, k.bytes);
    // The same damage must also fail with the empty separator, where presumably the whole stream
    // forms one document.
    for (const char* sep : {"\n", ""}) {
      SeparatorReader reader(open_ok(path, k.c), sep, path);
      std::string err;
      read_all(reader, &err);
      CHECK(err.rfind(path + ": ", 0) == 0);
    }
    // load_file must reject the same bytes.
    CHECK(!load_file(path, k.c).ok());
  }
}

TEST(source_counts_agree_across_formats) {
  fixtures::TempDir dir;
  std::string text, lines;
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = "Document " + std::to_string(i % 97) + " says hello, world's end.";
    text += doc + "<|endoftext|>";
    lines += "{\"text\": \"" + doc + "\"}\n";
  }
  const std::string sep = "<|endoftext|>";
  // The in-memory parallel count over the raw text is the reference for all six sources.
  const auto from_bytes = as_map(pretokenize::pretokenize_par_bytes(text, sep));
  const FileSourceSpec specs[] = {
      {{dir.write("a.txt", text)}, DocFormat::text(sep)},
      {{dir.write("a.txt.gz", fixtures::gzip(text))}, DocFormat::text(sep)},
      {{dir.write("a.txt.zst", fixtures::zstd(text))}, DocFormat::text(sep)},
      {{dir.write("a.jsonl", lines)}, DocFormat::jsonl("text")},
      {{dir.write("a.jsonl.gz", fixtures::gzip(lines))}, DocFormat::jsonl("text")},
      {{dir.write("a.jsonl.zst", fixtures::zstd(lines))}, DocFormat::jsonl("text")},
  };
  for (const auto& spec : specs) {
    auto r = input::pretokenize(spec);
    CHECK(r.ok());
    if (r) CHECK(as_map(*r) == from_bytes);
  }
  // Two files are the sum of both.
  auto two = input::pretokenize({{dir.file("a.txt"), dir.file("a.txt.gz")}, DocFormat::text(sep)});
  CHECK(two.ok());
  if (two) {
    auto m = as_map(*two);
    // Counting the plain and the gzip copy together must double every count.
    for (auto& [k, v] : from_bytes) CHECK_EQ(m[k], 2 * v);
  }
  auto missing = input::pretokenize({{dir.file("a.txt"), dir.file("nope.txt")}, DocFormat::text(sep)});
  CHECK(!missing.ok());
  // One missing file fails the whole count, and the error names that file.
  if (!missing) CHECK_EQ(missing.error().message, dir.file("nope.txt") + ": No such file or directory (os error 2)");
}

TEST_MAIN()
