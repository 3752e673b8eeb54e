// The tiktoken ranks reader on any bytes; whatever it accepts is built into a
// model (merge derivation, byte remapping), which then encodes the input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/encoder.h"
#include "bpe/model.h"
#include "fuzz_check.h"
#include "load_tokenizer/tiktoken.h"

using namespace morvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ranks = load_tokenizer::parse_tiktoken(text);
  if (!ranks) return 0;
  auto builder = bpe::ModelBuilder::from_ranks(std::move(*ranks));
  if (!builder) return 0;
  builder->add_special_token("<|endoftext|>", bpe::TokenId(builder->id_to_bytes.size()));
  bpe::Encoder encoder(std::move(*builder).build());
  std::vector<bpe::TokenId> ids;
  encoder.encode_with_added_tokens(text, ids);
  std::string back;
  FUZZ_CHECK(!encoder.model().decode(ids, back));
  // Decoding gives the text back when each of its bytes has a token of its
  // own (bytes that never occur in UTF-8 may lack one).
  bool all_bytes = true;
  for (char c : text) all_bytes &= encoder.model().bytes_to_id.find(std::string_view(&c, 1)).has_value();
  if (all_bytes) FUZZ_CHECK(back == text);
  return 0;
}
