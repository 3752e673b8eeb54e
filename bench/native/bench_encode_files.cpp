// Throughput of the file pipeline (load, cut into ranges, encode on the pool,
// assemble) on corpus files, against one encoder going through the same
// documents serially. Checks that both give the same ids before timing.
// Usage: bench_encode_files RANKS_FILE FILE... [--separator S]
// (.jsonl files are read as JSON Lines with field "text"; other files as
// plain text cut at the separator, "<|endoftext|>" by default).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bpe/encoder.h"
#include "common/pool.h"
#include "encode/files.h"
#include "input/loaded_file.h"
#include "input/range_documents.h"
#include "load_tokenizer/tiktoken.h"

using namespace morvik;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One encoder over every document of every file, in order.
std::vector<bpe::TokenId> serial(bpe::Encoder& enc, const input::FileSourceSpec& spec) {
  std::vector<bpe::TokenId> ids;
  for (const auto& path : spec.paths) {
    auto f = input::load_file(path);
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().message.c_str());
      std::exit(1);
    }
    input::for_each_document(f->bytes(), {0, f->size()}, spec.format,
                             [&](std::string_view d) { enc.encode_with_added_tokens(d, ids); });
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  std::string separator = "<|endoftext|>";
  const char* ranks_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--separator") && i + 1 < argc) separator = argv[++i];
    else if (!ranks_path) ranks_path = argv[i];
    else paths.push_back(argv[i]);
  }
  if (!ranks_path || paths.empty()) {
    std::fprintf(stderr, "usage: %s RANKS_FILE FILE... [--separator S]\n", argv[0]);
    return 2;
  }
  auto ranks = load_tokenizer::load_tiktoken(ranks_path);
  if (!ranks) {
    std::fprintf(stderr, "%s\n", ranks.error().message.c_str());
    return 1;
  }
  const auto n = bpe::TokenId(ranks->size());
  auto builder = bpe::ModelBuilder::from_ranks(std::move(*ranks));
  if (!builder) {
    std::fprintf(stderr, "%s\n", builder.error().message.c_str());
    return 1;
  }
  builder->add_special_token("<|endoftext|>", n);
  const bpe::ModelPtr model = std::move(*builder).build();

  for (const auto& path : paths) {
    const bool jsonl = input::detect_format(path).is_jsonl;
    input::FileSourceSpec spec{{path}, jsonl ? input::DocFormat::jsonl("text") : input::DocFormat::text(separator)};
    size_t bytes = 0;
    if (auto f = input::load_file(path)) bytes = f->size();
    bpe::WorkerPool workers;
    auto first = encode::encode_files(workers, model, spec);
    if (first.os_error || first.value_error) {
      std::fprintf(stderr, "%s\n", (first.os_error ? first.os_error : first.value_error)->message.c_str());
      return 1;
    }
    bpe::Encoder one_encoder(model);
    const auto want = serial(one_encoder, spec);
    if (!std::equal(first.result.ids.begin(), first.result.ids.end(), want.begin(), want.end())) {
      std::fprintf(stderr, "%s: the pipeline's ids differ from serial encoding\n", path.c_str());
      return 1;
    }
    double pipeline = 1e30, one = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      auto t0 = Clock::now();
      auto r = encode::encode_files(workers, model, spec);
      pipeline = std::min(pipeline, seconds_since(t0));
      t0 = Clock::now();
      serial(one_encoder, spec);
      one = std::min(one, seconds_since(t0));
    }
    const double mb = double(bytes) / 1e6;
    std::printf("%s: %.1f MB, %zu ids, threads %zu: pipeline %.1f MB/s, one encoder %.1f MB/s (both warm), ratio %.2f\n",
                path.c_str(), mb, want.size(), pool::thread_count(), mb / pipeline, mb / one, one / pipeline);
  }
  return 0;
}
