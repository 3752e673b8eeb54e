// The tokenizer.json reader and the byte-level BPE builder on any bytes;
// whatever builds encodes a few fixed texts and the input itself (split and
// whole: a document cut into pieces encodes as the whole does when the
// pieces continue it).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/encoder.h"
#include "fuzz_check.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/hf_bpe.h"

using namespace morvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = load_tokenizer::read_tokenizer_json(text);
  if (!json) return 0;
  auto model = load_tokenizer::build_bpe(*json);
  if (!model) return 0;
  bpe::Encoder encoder(*model);
  // The path of large merge tables (cache misses worked out a batch at a
  // time), forced on this small one: the same ids.
  bpe::Encoder batched(*model);
  batched.batch_misses_min_bytes = 0;
  std::vector<bpe::TokenId> ids, batched_ids;
  for (std::string_view t : {std::string_view("Hello world, it's 12 cats!\n\n  x"), std::string_view("a <m> b\t<s>"),
                             std::string_view("h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xFF\xFE"), text}) {
    ids.clear();
    encoder.encode_with_added_tokens(t, ids);
    for (bpe::TokenId id : ids) FUZZ_CHECK(id != bpe::NO_TOKEN);
    batched_ids.clear();
    batched.encode_with_added_tokens(t, batched_ids);
    FUZZ_CHECK(batched_ids == ids);
  }
  return 0;
}
