// Reading a file a window at a time: the bytes come out exactly once and in
// order for plain, gzip and zstd files, and groups end where documents end.
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "input/group_reader.h"
#include "input/mod.h"
#include "input_fixtures.h"

using namespace morvik;
using namespace morvik::input;

namespace {

// Reads the whole file through the reader in steps of `want`, consuming a
// varying share of each window, and returns what was consumed.
std::string read_all(GroupReader& r, size_t want) {
  std::string out;
  for (size_t step = 0;; ++step) {
    auto ok = r.fill(want);
    CHECK(ok.ok());
    std::string_view w = r.buffered();
    const size_t take = r.at_end() ? w.size() : w.size() * (1 + step % 3) / 4;
    out.append(w.substr(0, take));
    r.consume(take);
    if (r.at_end() && r.buffered().empty()) return out;
  }
}

}  // namespace

TEST(every_byte_once_in_order) {
  fixtures::TempDir dir;
  const std::string text = fixtures::sample_text(300000, 7);
  const std::string paths[] = {dir.write("a.txt", text), dir.write("a.txt.gz", fixtures::gzip(text)),
                               dir.write("a.txt.zst", fixtures::zstd(text)), dir.write("empty.txt", "")};
  for (const std::string& p : paths) {
    for (size_t want : {size_t(997), size_t(4096), size_t(100000), size_t(1) << 20}) {
      auto r = GroupReader::open(p);
      CHECK(r.ok());
      const std::string got = read_all(*r, want);
      CHECK(got == (p.find("empty") != std::string::npos ? std::string() : text));
      CHECK_EQ(r->disk_position(), r->disk_size());
    }
  }
}

TEST(open_and_read_errors_name_the_file) {
  fixtures::TempDir dir;
  auto missing = GroupReader::open(dir.file("missing.txt"));
  CHECK(!missing.ok());
  CHECK(missing.error().message == dir.file("missing.txt") + ": No such file or directory (os error 2)");
  const std::string gz = fixtures::gzip(fixtures::sample_text(50000, 3));
  const std::string bad = dir.write("bad.txt.gz", gz.substr(0, gz.size() - 9));
  auto r = GroupReader::open(bad);
  CHECK(r.ok());
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    auto f = r->fill(r->buffered().size() + 8192);
    if (!f.ok()) {
      failed = true;
      CHECK(f.error().message.rfind(bad + ": ", 0) == 0);
    } else if (r->at_end()) {
      break;
    }
  }
  CHECK(failed);
}

TEST(last_document_end_cases) {
  struct Case {
    std::string_view data;
    DocFormat format;
    size_t want;
  };
  const Case cases[] = {
      {"", DocFormat::jsonl(), 0},
      {"{\"text\": 1}", DocFormat::jsonl(), 0},
      {"a\nb\nc", DocFormat::jsonl(), 4},
      {"a\nb\n", DocFormat::jsonl(), 4},
      {"a##b##c", DocFormat::text("##"), 6},
      {"a###b", DocFormat::text("##"), 3},   // occurrences found left to right: "##" then "#b"
      {"a####b#", DocFormat::text("##"), 5},
      {"abc", DocFormat::text("##"), 0},
      {"a\nb", DocFormat::text(), 0},  // one document per file: never cut here
      {"a\nb", DocFormat::text(""), 0},
      {"a<s>b<s>c", DocFormat::text("<s>"), 8},
      {"<s>", DocFormat::text("<s>"), 3},
      {"x<s", DocFormat::text("<s>"), 0},
      {"s>", DocFormat::text("<s>"), 0},
      {"a<|endoftext|>b<|endoftext|", DocFormat::text("<|endoftext|>"), 14},
  };
  for (const Case& c : cases) CHECK_EQ(last_document_end(c.data, c.format), c.want);
}

// The end of the last document is that of a left-to-right reading, whether
// occurrences of the separator can overlap ("aa", "aba") or not ("ab", "aab").
TEST(last_document_end_matches_a_forward_scan) {
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  for (std::string_view sep : {"a", "aa", "ab", "aab", "aba", "abab", "bab"}) {
    for (int round = 0; round < 300; ++round) {
      std::string data(next() % 24, 'a');
      for (char& c : data) c = (next() & 1) ? 'a' : 'b';
      size_t want = 0;
      for (size_t at = data.find(sep); at != std::string::npos; at = data.find(sep, at + sep.size())) {
        want = at + sep.size();
      }
      CHECK_EQ(last_document_end(data, DocFormat::text(std::string(sep))), want);
    }
  }
}

TEST_MAIN()
