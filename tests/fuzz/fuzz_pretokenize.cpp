// Every pretokenizer kind on any bytes (invalid UTF-8 included): the spans
// are non-empty, in order, and tile the input exactly. The input buffer is
// exactly as long as the data, so AddressSanitizer reports any read past its
// end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "pretokenize/kinds.h"
#include "pretokenize/mod.h"

using namespace morvik::pretokenize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const KindInfo& k : kKinds) {
    size_t next = 0;
    for_each_pretoken(k.kind, text, [&](size_t offset, size_t length) {
      FUZZ_CHECK(offset == next);
      FUZZ_CHECK(length > 0);
      FUZZ_CHECK(length <= size - offset);
      next = offset + length;
    });
    FUZZ_CHECK(next == size);
  }
  // Cut points for parallel encoding lie inside the text, in order.
  if (size > 2) {
    const auto ranges = safe_split_ranges(text, 1 + data[0] % 16, {});
    size_t at = 0;
    for (auto [start, end] : ranges) {
      FUZZ_CHECK(start == at && end > start && end <= size);
      at = end;
    }
    FUZZ_CHECK(at == size);
  }
  return 0;
}
