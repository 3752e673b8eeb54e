// Ranks files read as the encodings tiktoken ships: each named encoding fixes
// the splitting expression (a pretokenizer kind), the number of ranks its file
// holds and its special tokens, so that a ranks file loaded under its name
// encodes exactly as tiktoken's encoding of that name.
//
// Guarantees: a file that is not the named vocabulary (another count of ranks,
// or a hole anywhere but where the encoding has one) is refused with a message
// naming both counts; special tokens never take an id that a rank holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/model.h"
#include "common/error.h"
#include "pretokenize/mod.h"

namespace morvik::load_tokenizer {

struct SpecialToken {
  std::string_view text;
  uint32_t id;
};

struct NamedEncoding {
  std::string_view name;
  pretokenize::PretokenizerKind kind;
  uint32_t rank_count;               // lines of the ranks file
  std::optional<uint32_t> free_rank;  // the one rank the file skips (p50k_base: 50256)
  std::span<const SpecialToken> special_tokens;
};

// r50k_base, p50k_base, cl100k_base, o200k_base; null for any other name.
const NamedEncoding* find_named_encoding(std::string_view name);
// "r50k_base, p50k_base, cl100k_base, o200k_base", for messages.
std::string named_encoding_list();

// Reads the ranks file of `encoding` (rank order, holes empty) and checks that
// it is that vocabulary.
Result<std::vector<std::string>> load_named_ranks(const std::string& path, const NamedEncoding& encoding);

// The pretokenizer kind a `pattern` names: a kind's name from the list of
// kinds (R50k, Cl100k, ..., O200k; any letter case) or a splitting expression
// equal to one a kind reproduces. Otherwise the error for expressions that
// match no family.
Result<pretokenize::PretokenizerKind> kind_for_pattern(std::string_view pattern);

// The kind's name as `kind_for_pattern` accepts it.
std::string_view kind_name(pretokenize::PretokenizerKind kind);

// The first special token whose id is the rank of a token of `ranks`, or that
// shares its id with an earlier special token: the message, else nothing.
std::optional<std::string> special_token_conflict(const std::vector<std::string>& ranks,
                                                  const std::vector<std::pair<std::string, uint32_t>>& special_tokens);

// from_ranks, the kind, then each special token in order.
Result<bpe::ModelPtr> model_from_ranks(std::vector<std::string> ranks, pretokenize::PretokenizerKind kind,
                                       const std::vector<std::pair<std::string, uint32_t>>& special_tokens);

}  // namespace morvik::load_tokenizer
