// One cold encoding pass of a SentencePiece-style tokenizer.json over corpus
// files, for instruction counting under callgrind (bench/callgrind_sp.sh).
//
//   bench_sp_encode TOKENIZER.json [--mb 1] CORPUS.txt...
//
// Each corpus is cut into documents at "<|endoftext|>" like the Python
// benchmarks, a prefix of --mb MB is kept, and the documents are encoded one
// by one with a fresh EncodeState (cold caches) inside encode_pass, the only
// function callgrind is told to count. Prints per corpus the bytes, the
// number of ids and a checksum of the ids, so that a change of the encoder
// can be checked to give the same ids.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/sentencepiece.h"
#include "load_tokenizer/hf_sentencepiece.h"

using namespace morvik;

namespace {

std::vector<std::string> docs_of(const std::string& path, size_t limit) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> docs;
  const std::string_view sep = "<|endoftext|>";
  size_t pos = 0, total = 0;
  while (total < limit && pos <= all.size()) {
    size_t e = all.find(sep, pos);
    if (e == std::string::npos) e = all.size();
    docs.emplace_back(all.substr(pos, e - pos));
    total += e - pos;
    pos = e + sep.size();
  }
  return docs;
}

__attribute__((noinline)) void encode_pass(const bpe::SentencePieceBPE& model, const std::vector<std::string>& docs,
                                           std::vector<bpe::TokenId>& all) {
  bpe::EncodeState state;
  std::vector<bpe::TokenId> out;
  for (const std::string& d : docs) {
    out.clear();
    model.encode_raw_with(state, d, out);
    all.insert(all.end(), out.begin(), out.end());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_sp_encode TOKENIZER.json [--mb 1] CORPUS.txt...\n");
    return 2;
  }
  double mb = 1;
  std::vector<std::string> corpora;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mb") && i + 1 < argc) mb = std::atof(argv[++i]);
    else corpora.push_back(argv[i]);
  }
  auto json = load_tokenizer::read_tokenizer_json_file(argv[1]);
  if (!json.ok()) {
    std::fprintf(stderr, "%s\n", json.error().message.c_str());
    return 1;
  }
  auto model = load_tokenizer::build_sentencepiece(*json);
  if (!model.ok()) {
    std::fprintf(stderr, "%s\n", model.error().message.c_str());
    return 1;
  }
  for (const std::string& c : corpora) {
    const auto docs = docs_of(c, size_t(mb * 1e6));
    size_t bytes = 0;
    for (const auto& d : docs) bytes += d.size();
    std::vector<bpe::TokenId> ids;
    encode_pass(*model, docs, ids);
    uint64_t h = 1469598103934665603ull;
    for (bpe::TokenId id : ids) h = (h ^ id) * 1099511628211ull;
    std::printf("%s bytes=%zu ids=%zu checksum=%016llx\n", c.c_str(), bytes, ids.size(), (unsigned long long)h);
  }
  return 0;
}
