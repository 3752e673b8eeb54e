/*
 * Holds a table of known tiktoken encodings, each with its pretokenizer family, rank count, an
 * optional free rank and its special tokens. find_named_encoding looks an encoding up by exact
 * name, and load_named_ranks loads a ranks file and checks its shape against the table entry.
 * kind_for_pattern maps a family name or split regex to a pretokenizer kind,
 * special_token_conflict checks special ids against the ranks and against each other, and
 * model_from_ranks builds the model from the ranks, the kind and the special tokens.
 */
#include "load_tokenizer/named_encodings.h"

#include <cctype>
#include <unordered_map>

#include "load_tokenizer/hf_bpe.h"
#include "load_tokenizer/tiktoken.h"

namespace morvik::load_tokenizer {

namespace {

using pretokenize::PretokenizerKind;

constexpr SpecialToken kR50kSpecial[] = {{"<|endoftext|>", 50256}};
constexpr SpecialToken kCl100kSpecial[] = {{"<|endoftext|>", 100257},
                                           {"<|fim_prefix|>", 100258},
                                           {"<|fim_middle|>", 100259},
                                           {"<|fim_suffix|>", 100260},
                                           {"<|endofprompt|>", 100276}};
constexpr SpecialToken kO200kSpecial[] = {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}};

// The third field is the rank count and the fourth is the optional free rank.
const NamedEncoding kEncodings[] = {
    {"r50k_base", PretokenizerKind::R50k, 50256, std::nullopt, kR50kSpecial},
    // p50k's file skips rank 50256, which "<|endoftext|>" takes.
    {"p50k_base", PretokenizerKind::R50k, 50280, 50256, kR50kSpecial},
    {"cl100k_base", PretokenizerKind::Cl100k, 100256, std::nullopt, kCl100kSpecial},
    {"o200k_base", PretokenizerKind::O200k, 199998, std::nullopt, kO200kSpecial},
};

// Compares ASCII letters case-insensitively, and the unsigned char casts keep std::tolower defined
// for bytes above 0x7F.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// The match is exact and case-sensitive, and the function returns nullptr for an unknown name.
const NamedEncoding* find_named_encoding(std::string_view name) {
  for (const NamedEncoding& e : kEncodings)
    if (e.name == name) return &e;
  return nullptr;
}

std::string named_encoding_list() {
  std::string out;
  for (const NamedEncoding& e : kEncodings) {
    if (!out.empty()) out += ", ";
    out += e.name;
  }
  return out;
}

Result<std::vector<std::string>> load_named_ranks(const std::string& path, const NamedEncoding& encoding) {
  // Gaps in the ranks are allowed only for an encoding that declares a free rank.
  auto ranks = load_tiktoken(path, encoding.free_rank ? RankGaps::Allowed : RankGaps::Refused);
  if (!ranks) return std::move(ranks).error();
  const std::string name(encoding.name);
  if (!encoding.free_rank) {
    if (ranks->size() != encoding.rank_count)
      return Error::make("Ranks file " + path + " holds " + std::to_string(ranks->size()) + " ranks, but " + name +
                         " has " + std::to_string(encoding.rank_count) + ": it is not the " + name + " vocabulary");
    return ranks;
  }
  // Ranks 0 to rank_count with exactly the free one skipped.
  const uint32_t free_rank = *encoding.free_rank;
  size_t holes = 0;
  for (const std::string& t : *ranks) holes += t.empty();
  // For p50k_base, whose rank count is 50280, the file must yield 50281 entries (ranks 0 to 50280)
  // with index 50256 as its single empty one.
  const bool shape_ok = ranks->size() == size_t{encoding.rank_count} + 1 && holes == 1 && (*ranks)[free_rank].empty();
  if (!shape_ok)
    return Error::make("Ranks file " + path + " holds " + std::to_string(ranks->size() - holes) +
                       " ranks up to rank " + std::to_string(ranks->empty() ? 0 : ranks->size() - 1) + ", but " +
                       name + " has " + std::to_string(encoding.rank_count) + " ranks 0 to " +
                       std::to_string(encoding.rank_count) + " with only rank " + std::to_string(free_rank) +
                       " free: it is not the " + name + " vocabulary");
  return ranks;
}

// Family names are tried first, case-insensitively, and only then the pattern as a split regex; if
// neither matches, the error comes from unmatched_regexes.
Result<PretokenizerKind> kind_for_pattern(std::string_view pattern) {
  for (const pretokenize::KindInfo& k : pretokenize::kKinds)
    if (equal_ignoring_case(pattern, k.name)) return k.kind;
  if (auto kind = kind_for_split_regex(pattern)) return *kind;
  return unmatched_regexes({std::string(pattern)});
}

std::string_view kind_name(PretokenizerKind kind) {
  for (const pretokenize::KindInfo& k : pretokenize::kKinds)
    if (k.kind == kind) return k.name;
  // Returns "None" for a kind that is not listed in kKinds.
  return "None";
}

// Reports only the first conflict in list order. A special id may lie past the ranks or on an
// empty entry (a hole, such as p50k's 50256), and a duplicated id names the earlier token first.
std::optional<std::string> special_token_conflict(const std::vector<std::string>& ranks,
                                                  const std::vector<std::pair<std::string, uint32_t>>& special_tokens) {
  std::unordered_map<uint32_t, const std::string*> seen;
  for (const auto& [text, id] : special_tokens) {
    if (id < ranks.size() && !ranks[id].empty())
      return "special token \"" + text + "\" has id " + std::to_string(id) +
             ", which is the rank of a token of the ranks file";
    auto [it, fresh] = seen.emplace(id, &text);
    if (!fresh)
      return "special tokens \"" + *it->second + "\" and \"" + text + "\" both have id " + std::to_string(id);
  }
  return std::nullopt;
}

Result<bpe::ModelPtr> model_from_ranks(std::vector<std::string> ranks, PretokenizerKind kind,
                                       const std::vector<std::pair<std::string, uint32_t>>& special_tokens) {
  // The ranks are moved in, and the kind and special tokens must be set on the builder before
  // build consumes it.
  auto builder = bpe::ModelBuilder::from_ranks(std::move(ranks));
  if (!builder) return std::move(builder).error();
  builder->pretokenizer_kind = kind;
  for (const auto& [text, id] : special_tokens) builder->add_special_token(text, id);
  return std::move(*builder).build();
}

}  // namespace morvik::load_tokenizer
