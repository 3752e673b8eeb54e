// Single-thread encoding throughput of the rank-based tokenizer.
//
// Usage: bench_encode TOKENIZER CORPUS... [--mb N] [--dump-ids DIR] [--reps N]
//                     [--cold-only] [--long KB]
// TOKENIZER is a tiktoken ranks file or a tokenizer.json (by extension).
// For each corpus file (its first N MiB, default all) it reports MB/s of
// encode_with_added_tokens on one thread, cold (a fresh encoder, empty pretoken
// cache: the figure comparable to tokenizers without a cache) and warm (the
// same text again on that encoder). The text is encoded in documents of about
// 64 KiB cut at line ends, like a batch of documents would be. With
// --dump-ids the ids of each corpus are written to DIR/<basename>.ids
// (u32 little-endian) so that bench/bench_encode_peers.py can check them
// against a peer before comparing speeds.
//
// A corpus named "long:space", "long:newline", "long:letter", "long:digit" or
// "long:base64" is generated instead of read: one run of KB kilobytes (default
// 200) of that byte, or random base64 text, the worst cases for the merge of
// one long pretoken. --cold-only skips the warm pass and --reps 1 runs once;
// under callgrind, every timed pass is written to a dump of its own (named
// after the corpus), so that bench/callgrind_encode.sh counts exactly one
// cold encoding per corpus.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/encoder.h"
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(x)
#endif
#include "load_tokenizer/hf_bpe.h"
#include "load_tokenizer/tiktoken.h"

using namespace morvik;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_prefix(const char* path, size_t limit) {
  std::string s;
  FILE* f = std::fopen(path, "rb");
  if (!f) return s;
  char buf[1 << 16];
  size_t n;
  while (s.size() < limit && (n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  if (s.size() > limit) s.resize(limit);
  // Do not end inside a UTF-8 character.
  while (!s.empty() && (uint8_t(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && uint8_t(s.back()) >= 0xC0) s.pop_back();
  return s;
}

std::vector<std::string_view> split_docs(std::string_view text, size_t target) {
  std::vector<std::string_view> docs;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos + target < text.size() ? text.find('\n', pos + target) : std::string_view::npos;
    end = end == std::string_view::npos ? text.size() : end + 1;
    docs.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return docs;
}

// Kept out of line so that callgrind can count only this region.
__attribute__((noinline)) void timed_encode(bpe::Encoder& t, const std::vector<std::string_view>& docs,
                                            std::vector<bpe::TokenId>& ids) {
  for (auto d : docs) t.encode_with_added_tokens(d, ids);
}

double encode_all(bpe::Encoder& t, const std::vector<std::string_view>& docs, std::vector<bpe::TokenId>& ids,
                  const char* label) {
  ids.clear();
  CALLGRIND_ZERO_STATS;
  const auto t0 = Clock::now();
  timed_encode(t, docs, ids);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  CALLGRIND_DUMP_STATS_AT(label);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One long pretoken (or, for base64, text without spaces) of n bytes.
std::string long_case(std::string_view kind, size_t n) {
  if (kind == "space") return std::string(n, ' ');
  if (kind == "newline") return std::string(n, '\n');
  if (kind == "letter") return std::string(n, 'a');
  if (kind == "digit") return std::string(n, '7');
  if (kind == "base64") {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'A');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = alphabet[x % 64];
    }
    return s;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> corpora;
  const char* ranks_path = nullptr;
  const char* dump_dir = nullptr;
  size_t limit = size_t(-1);
  size_t long_bytes = 200000;
  int reps = 3;
  bool cold_only = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mb") && i + 1 < argc) limit = size_t(std::atof(argv[++i]) * 1048576);
    else if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--long") && i + 1 < argc) long_bytes = size_t(std::atof(argv[++i]) * 1000);
    else if (!std::strcmp(argv[i], "--cold-only")) cold_only = true;
    else if (!std::strcmp(argv[i], "--dump-ids") && i + 1 < argc) dump_dir = argv[++i];
    else if (!ranks_path) ranks_path = argv[i];
    else corpora.push_back(argv[i]);
  }
  if (!ranks_path || corpora.empty()) {
    std::fprintf(stderr,
                 "usage: %s TOKENIZER CORPUS... [--mb N] [--dump-ids DIR] [--reps N] [--cold-only] [--long KB]\n",
                 argv[0]);
    return 2;
  }
  const auto t_load = Clock::now();
  Result<bpe::ModelPtr> loaded = Error::make("unreachable");
  if (ends_with(ranks_path, ".json")) {
    loaded = load_tokenizer::load_bpe_from_hf_file(ranks_path);
  } else {
    auto ranks = load_tokenizer::load_tiktoken(ranks_path);
    if (!ranks.ok()) {
      std::fprintf(stderr, "%s\n", ranks.error().message.c_str());
      return 1;
    }
    const auto n_ranks = bpe::TokenId(ranks->size());
    auto builder = bpe::ModelBuilder::from_ranks(std::move(*ranks));
    if (builder.ok()) {
      builder->add_special_token("<|endoftext|>", n_ranks);
      loaded = std::move(*builder).build();
    } else {
      loaded = std::move(builder).error();
    }
  }
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  const bpe::ModelPtr tok = *loaded;
  std::printf("tokenizer: %s (load %.0f ms)\n", tok->debug_text().c_str(),
              std::chrono::duration<double, std::milli>(Clock::now() - t_load).count());
  std::printf("threads: 1\n");

  std::vector<bpe::TokenId> ids;
  {
    // Build the one-time Unicode class tables outside the timed passes.
    bpe::Encoder f(tok);
    f.encode_with_added_tokens("a \xc3\xa9 1 \xe4\xb8\xad!", ids);
  }
  for (const char* path : corpora) {
    const std::string_view name(path);
    const std::string text = name.starts_with("long:") ? long_case(name.substr(5), long_bytes) : read_prefix(path, limit);
    if (text.empty()) {
      std::printf("%s: missing or empty, skipped\n", path);
      continue;
    }
    // A generated case is one document: cutting a run of newlines at line ends
    // would defeat its purpose.
    const auto docs = name.starts_with("long:") ? std::vector<std::string_view>{text} : split_docs(text, 65536);
    const double mb = double(text.size()) / 1e6;
    double cold = 1e30, warm = 1e30;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    std::string label = base;
    if (name.starts_with("long:")) {
      label = std::string(name.substr(5)) + "-" + std::to_string(long_bytes / 1000) + "k";
      base = label.c_str();
    }
    for (int rep = 0; rep < reps; ++rep) {
      bpe::Encoder f(tok);
      cold = std::min(cold, encode_all(f, docs, ids, (label + " cold").c_str()));
      if (!cold_only) warm = std::min(warm, encode_all(f, docs, ids, (label + " warm").c_str()));
    }

    std::printf("%-12s %8.3f MB  %8zu ids  cold %7.1f MB/s  warm %7.1f MB/s\n", base, mb, ids.size(), mb / cold,
                mb / warm);
    if (dump_dir) {
      const std::string out = std::string(dump_dir) + "/" + base + ".ids";
      FILE* f = std::fopen(out.c_str(), "wb");
      if (!f) {
        std::fprintf(stderr, "cannot write %s\n", out.c_str());
        return 1;
      }
      std::fwrite(ids.data(), sizeof(bpe::TokenId), ids.size(), f);
      std::fclose(f);
    }
    std::fflush(stdout);
  }
  return 0;
}
