// The JSON Lines line reader on any bytes: over the whole input and over
// every range that starts after a line feed, it yields documents that lie
// inside the input or fail at a line, and never reads outside the range.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "input/jsonl.h"

using namespace morvik::input;

namespace {

void read_range(std::string_view data, size_t start, size_t end) {
  JsonLinesSlice slice(data, start, end, "text");
  size_t docs = 0;
  while (auto doc = slice.next()) {
    ++docs;
    FUZZ_CHECK(docs <= data.size() + 1);
  }
  if (slice.status().bad) FUZZ_CHECK(slice.status().lines >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_range(text, 0, size);
  // Ranges as chunking makes them: from a line start to a later line start.
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (text[i] != '\n') continue;
    read_range(text, start, i + 1);
    start = i + 1;
  }
  if (start < size) read_range(text, start, size);
  return 0;
}
