// Every pretokenizer kind on any bytes (invalid UTF-8 included): the spans
// are non-empty, in order, and tile the input exactly. On valid UTF-8, the
// O200k block driver with each block-mask kernel the CPU can run gives the
// scalar matcher's spans. The input buffer is exactly as long as the data, so
// AddressSanitizer reports any read past its end.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz_check.h"
#include "pretokenize/fast/o200k.h"
#include "pretokenize/kinds.h"
#include "pretokenize/mod.h"

using namespace morvik::pretokenize;

namespace {

struct O200kKernel {
  BlockMasksFn* kernel;
  const uint8_t* table = case_class_table();
  BlockMasks masks(const uint8_t* t, size_t len, size_t base) const { return kernel(t, len, base, table); }
  size_t match_end(const uint8_t* t, size_t len, size_t x) const { return o200k::match_end(t, len, x, table); }
};

void check_o200k_kernels(const uint8_t* data, size_t size) {
  std::vector<size_t> scalar;
  for (size_t x = 0; x < size;) {
    x = o200k::match_end(data, size, x, case_class_table());
    scalar.push_back(x);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (BlockMasksFn* kernel : o200k::block_mask_kernels()) {
    BlockScanState<O200kKernel> s(O200kKernel{kernel}, text);
    size_t k = 0, b, e;
    while (s.advance(b, e)) {
      FUZZ_CHECK(k < scalar.size() && e == scalar[k]);
      ++k;
    }
    FUZZ_CHECK(k == scalar.size());
  }
}

}  // namespace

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
  if (morvik::is_valid_utf8(text)) check_o200k_kernels(data, size);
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
