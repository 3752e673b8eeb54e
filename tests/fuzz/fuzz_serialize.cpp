// The two binary tokenizer forms on any body: the first input byte picks the
// form (even: byte-level BPE, odd: SentencePiece-style), the rest is framed
// with a header that matches it, so that every input reaches the body parser
// past the checksum. Whatever loads must encode, decode, and survive a second
// round trip unchanged (a field lost on the way would change the bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/encoder.h"
#include "bpe/sentencepiece.h"
#include "bpe/sentencepiece_serialize.h"
#include "bpe/serial_io.h"
#include "bpe/serialize.h"
#include "fuzz_check.h"

using namespace morvik;

namespace {

constexpr std::string_view kText = "the thing h\xC3\xA9llo \xF0\x9F\x99\x82 <|endoftext|> \xE2\x96\x81x  y\n";

void bpe_form(std::string_view body) {
  const std::string data = bpe::serial::close_frame(std::string_view("MRVKBPE\0", 8), bpe::SERIAL_VERSION, body);
  auto model = bpe::deserialize(data);
  if (!model) return;
  const std::string once = bpe::serialize(**model);
  auto again = bpe::deserialize(once);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(bpe::serialize(**again) == once);
  bpe::Encoder encoder(*model);
  std::vector<bpe::TokenId> ids;
  encoder.encode_with_added_tokens(kText, ids);
  std::string back;
  (void)encoder.model().decode(ids, back);
}

void sentencepiece_form(std::string_view body) {
  const std::string data =
      bpe::serial::close_frame(std::string_view("MRVKSPM\0", 8), bpe::SENTENCEPIECE_SERIAL_VERSION, body);
  auto model = bpe::deserialize_sentencepiece(data);
  if (!model) return;
  const std::string once = bpe::serialize_sentencepiece(*model);
  auto again = bpe::deserialize_sentencepiece(once);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(bpe::serialize_sentencepiece(*again) == once);
  bpe::EncodeState state;
  std::vector<bpe::TokenId> ids;
  model->encode_raw_with(state, kText, ids);
  for (bpe::TokenId id : ids) FUZZ_CHECK(id < model->vocab_size());
  (void)model->decode(ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    sentencepiece_form(body);
  } else {
    bpe_form(body);
  }
  return 0;
}
