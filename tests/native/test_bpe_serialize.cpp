// The binary form of a Tokenizer: every field that changes encoding survives
// a round trip, including bytes-to-id entries the id table does not imply.
#include <string>
#include <vector>

#include "bpe/serialize.h"
#include "bpe/tiktoken.h"
#include "check.h"

using namespace morvik;
using namespace morvik::bpe;

namespace {

std::vector<std::string> ranks_with(std::vector<std::string> extra) {
  std::vector<std::string> r;
  for (int b = 0; b < 256; ++b) r.push_back(std::string(1, char(b)));
  for (auto& e : extra) r.push_back(std::move(e));
  return r;
}

std::vector<TokenId> enc(Tokenizer& t, std::string_view text) {
  std::vector<TokenId> out;
  t.encode_with_added_tokens(text, out);
  return out;
}

}  // namespace

TEST(round_trip_keeps_every_field) {
  auto made = Tokenizer::from_ranks(ranks_with({"ab", "abc", " a", " ab", "aa"}));
  CHECK(made.ok());
  Tokenizer t = std::move(*made);
  t.add_special_token("<|end|>", 300);  // holes between 261 and 300
  t.set_added_tokens({{"<|end|>", 300}, {"abc", 258}, {"<x>", 301}});
  t.pretokenizer_kind = PretokenizerKind::Qwen2;
  t.nfc = true;
  t.ignore_merges = true;
  // Entries the id table alone would not give: bytes that map to a lower id,
  // and a token whose bytes were taken out of the map.
  t.bytes_to_id.insert_or_assign(make_bytes(std::string_view("ab")), 97);
  t.bytes_to_id.erase(" a");

  const std::string data = serialize(t);
  auto back = deserialize(data);
  CHECK(back.ok());
  Tokenizer& u = *back;
  CHECK_EQ(u.vocab_size(), t.vocab_size());
  for (size_t id = 0; id < t.vocab_size(); ++id) CHECK(view(u.id_to_bytes[id]) == view(t.id_to_bytes[id]));
  CHECK(u.merge_entries() == t.merge_entries());
  CHECK_EQ(u.added_tokens.size(), t.added_tokens.size());
  for (size_t i = 0; i < t.added_tokens.size(); ++i) {
    CHECK(view(u.added_tokens[i].first) == view(t.added_tokens[i].first));
    CHECK_EQ(u.added_tokens[i].second, t.added_tokens[i].second);
  }
  CHECK(u.byte_remapping.has_value() == t.byte_remapping.has_value());
  CHECK(u.pretokenizer_kind == PretokenizerKind::Qwen2 && u.nfc && u.ignore_merges);
  CHECK(u.bytes_to_id.find("ab") == std::optional<TokenId>(97));
  CHECK(!u.bytes_to_id.find(" a"));
  CHECK_EQ(u.bytes_to_id.size(), t.bytes_to_id.size());
  for (std::string_view text : {"ab abc <|end|>aab<x> a", "", "\xc3\xa9t\xc3\xa9 abab"})
    CHECK(enc(u, text) == enc(t, text));
  CHECK(serialize(u) == data);  // stable: the same tokenizer gives the same bytes
}

TEST(truncations_are_errors) {
  auto made = Tokenizer::from_ranks(ranks_with({"ab"}));
  CHECK(made.ok());
  const std::string data = serialize(*made);
  for (size_t n = 0; n < data.size(); ++n) {
    auto r = deserialize(std::string_view(data).substr(0, n));
    CHECK(!r.ok());
  }
}

TEST_MAIN()
