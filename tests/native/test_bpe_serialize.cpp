// The binary form of a Model: every field that changes encoding survives a
// round trip, and damaged input is refused.
#include <string>
#include <vector>

#include "bpe/encoder.h"
#include "bpe/model.h"
#include "bpe/serialize.h"
#include "check.h"

using namespace morvik;
using namespace morvik::bpe;

namespace {

std::vector<std::string> ranks_with(std::vector<std::string> extra) {
  std::vector<std::string> r;
  for (int b = 0; b < 256; ++b) r.push_back(std::string(1, char(255 - b)));  // out of byte order: a remapping
  for (auto& e : extra) r.push_back(std::move(e));
  return r;
}

std::vector<TokenId> enc(const ModelPtr& m, std::string_view text) {
  Encoder e(m);
  std::vector<TokenId> out;
  e.encode_with_added_tokens(text, out);
  return out;
}

}  // namespace

// The ranks list puts byte 255 at rank 0 and byte 0 at rank 255, then "ab" at 256, "abc" 257, " a"
// 258, " ab" 259 and "aa" 260.
TEST(round_trip_keeps_every_field) {
  auto made = ModelBuilder::from_ranks(ranks_with({"ab", "abc", " a", " ab", "aa"}));
  CHECK(made.ok());
  ModelBuilder b = std::move(*made);
  // Id 258 is also the rank of " a" in the list above, and 301 lies past the special token's 300.
  b.set_added_tokens({{"abc", 258}, {"<x>", 301}});
  b.add_special_token("<|end|>", 300);  // holes between 261 and 300
  b.pretokenizer_kind = PretokenizerKind::Qwen2;
  b.nfc = true;
  b.ignore_merges = true;
  const ModelPtr t = std::move(b).build();

  const std::string data = serialize(*t);
  auto back = deserialize(data);
  CHECK(back.ok());
  const ModelPtr u = *back;
  CHECK_EQ(u->vocab_size(), t->vocab_size());
  for (size_t id = 0; id < t->vocab_size(); ++id) CHECK(view(u->id_to_bytes[id]) == view(t->id_to_bytes[id]));
  CHECK(u->merge_entries() == t->merge_entries());
  CHECK_EQ(u->added_tokens.size(), t->added_tokens.size());
  for (size_t i = 0; i < t->added_tokens.size(); ++i) {
    CHECK(view(u->added_tokens[i].first) == view(t->added_tokens[i].first));
    CHECK_EQ(u->added_tokens[i].second, t->added_tokens[i].second);
  }
  // Both sides must carry a remapping, since the ranks are out of byte order, and the two tables
  // must be equal.
  CHECK(u->byte_remapping.has_value() && t->byte_remapping.has_value());
  CHECK(u->byte_remapping->table == t->byte_remapping->table);
  CHECK(u->pretokenizer_kind == PretokenizerKind::Qwen2 && u->nfc && u->ignore_merges);
  CHECK_EQ(u->bytes_to_id.size(), t->bytes_to_id.size());
  for (std::string_view text : {"ab abc <|end|>aab<x> a", "", "\xc3\xa9t\xc3\xa9 abab"})
    CHECK(enc(u, text) == enc(t, text));
  CHECK(serialize(*u) == data);  // stable: the same model gives the same bytes
}

// Every strict prefix must fail, including the empty input; the full length is covered by the
// round trip.
TEST(truncations_are_errors) {
  auto made = ModelBuilder::from_ranks(ranks_with({"ab"}));
  CHECK(made.ok());
  const std::string data = serialize(*std::move(*made).build());
  // The model here has one extra piece, so the serialized form is short and every cut point is
  // tried.
  for (size_t n = 0; n < data.size(); ++n) {
    auto r = deserialize(std::string_view(data).substr(0, n));
    CHECK(!r.ok());
  }
}

TEST_MAIN()
