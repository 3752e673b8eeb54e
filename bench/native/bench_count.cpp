// Pretoken counting cost split: the GPT-2 scanner alone, then scanning and
// counting (pretokenize_par_bytes). Prints MB/s; run with
// MORVIK_NUM_THREADS=1 for per-thread figures, or under callgrind for
// instruction counts per byte.
//
//   bench_count FILE [separator]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>

#include "input/mod.h"
#include "pretokenize/count.h"
#include "pretokenize/fast/r50k.h"

using namespace morvik;

namespace {
// Page faults so far: fresh memory touched by the count tables costs a fault
// per page, which instruction counts do not show.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_count FILE [separator]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  const std::string sep = argc > 2 ? argv[2] : "<|endoftext|>";
  const double mb = static_cast<double>(data.size()) / 1e6;

  auto t0 = std::chrono::steady_clock::now();
  std::size_t pieces = 0;
  input::DocumentIter it(data, sep);
  while (auto doc = it.next()) {
    pretokenize::FastR50kPretokenizer s(*doc);
    s.for_each([&](std::size_t, std::size_t) { ++pieces; });
  }
  const double scan = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  const long faults0 = minor_faults();
  t0 = std::chrono::steady_clock::now();
  const auto counts = pretokenize::pretokenize_par_bytes(data, sep);
  const double count = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long faults = minor_faults() - faults0;
  std::printf("%.1f MB, %zu pretokens, %zu distinct: scan only %.1f MB/s, scan+count %.1f MB/s, %ld page faults while counting\n",
              mb, pieces, counts.size(), mb / scan, mb / count, faults);
  return 0;
}
