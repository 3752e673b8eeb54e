// Pretoken lengths of a stream of texts, for the differential tests.
// Usage: morvik_pretokenize_dump KIND [--next]
// stdin: records [u32 LE byte length][bytes]; stdout per record:
// [u32 LE count][u32 LE length of each span]. By default the spans come from
// for_each_pretoken (the encoder's path); --next uses FastPretokenizerDispatch.
// Usage: morvik_pretokenize_dump --kinds
// prints every kind as JSON: [{"kind": N, "name": ..., "forms": [[regex, ...], ...]}, ...]
// (the first form is the kind's own expression), so the tests compare each
// scanner with the expression the library itself declares for it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../shared_text.h"
#include "pretokenize/mod.h"

using namespace morvik::pretokenize;

static bool read_exact(void* p, size_t n) { return n == 0 || std::fread(p, 1, n, stdin) == n; }

static void put_json_string(std::string_view s) { std::fputs(morvik::testing::json_quote(s).c_str(), stdout); }

static int print_kinds() {
  std::fputs("[", stdout);
  bool first_kind = true;
  for (const KindInfo& k : kKinds) {
    std::printf("%s{\"kind\": %d, \"name\": ", first_kind ? "" : ", ", int(k.kind));
    first_kind = false;
    put_json_string(k.name);
    std::fputs(", \"forms\": [", stdout);
    for (size_t f = 0; f < k.forms.size(); ++f) {
      std::fputs(f ? ", [" : "[", stdout);
      for (size_t r = 0; r < k.forms[f].size(); ++r) {
        if (r) std::fputs(", ", stdout);
        put_json_string(k.forms[f][r]);
      }
      std::fputs("]", stdout);
    }
    std::fputs("]}", stdout);
  }
  std::fputs("]\n", stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

static void put_u32(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s KIND [--next] | --kinds\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "--kinds") == 0) return print_kinds();
  const auto kind = static_cast<PretokenizerKind>(std::atoi(argv[1]));
  const bool use_next = argc > 2 && std::strcmp(argv[2], "--next") == 0;
  std::vector<unsigned char> out;
  std::vector<uint32_t> lens;
  for (;;) {
    unsigned char hdr[4];
    size_t got = std::fread(hdr, 1, 4, stdin);
    if (got == 0) break;
    if (got != 4) {
      std::fprintf(stderr, "truncated record header\n");
      return 1;
    }
    uint32_t n = hdr[0] | (hdr[1] << 8) | (hdr[2] << 16) | (uint32_t(hdr[3]) << 24);
    // An exact-size heap block, so a sanitizer build reports any read past the text.
    std::unique_ptr<char[]> text(new char[n ? n : 1]);
    if (!read_exact(text.get(), n)) {
      std::fprintf(stderr, "truncated record\n");
      return 1;
    }
    std::string_view view(text.get(), n);
    lens.clear();
    size_t expect = 0;
    bool ok = true;
    auto take = [&](size_t off, size_t len) {
      ok = ok && off == expect && len > 0;
      expect = off + len;
      lens.push_back(static_cast<uint32_t>(len));
    };
    if (use_next) {
      FastPretokenizerDispatch d(kind, view);
      while (auto s = d.next()) take(s->offset, s->length);
    } else {
      for_each_pretoken(kind, view, take);
    }
    if (!ok || expect != n) {
      std::fprintf(stderr, "spans do not tile the text\n");
      return 1;
    }
    out.clear();
    put_u32(out, static_cast<uint32_t>(lens.size()));
    for (uint32_t l : lens) put_u32(out, l);
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
