#include "bpe/model.h"

#include <algorithm>

#include "bpe/whole_tokens.h"

namespace morvik::bpe {

BytesToIdMap::BytesToIdMap(const std::vector<ByteStr>& id_to_bytes) {
  map_.reserve(id_to_bytes.size());
  for (size_t id = 0; id < id_to_bytes.size(); ++id) {
    const ByteStr& b = id_to_bytes[id];
    if (!b || b->empty()) continue;
    map_[b] = TokenId(id);  // ascending ids: the higher id stays
  }
}

Result<ModelBuilder> ModelBuilder::from_ranks(std::vector<std::string> ranks) {
  ModelBuilder t;
  t.id_to_bytes.reserve(ranks.size());
  for (auto& r : ranks) t.id_to_bytes.push_back(make_bytes(std::move(r)));
  const BytesToIdMap bytes_to_id(t.id_to_bytes);

  // Each multi-byte token must be the merge of exactly two lower-ranked
  // tokens: run BPE over its bytes with the merges known so far.
  MergeScratch scratch;
  std::vector<TokenId> syms;
  std::array<TokenId, 256> byte_id;
  std::array<bool, 256> byte_known{};
  for (unsigned b = 0; b < 256; ++b) {
    const char c = char(b);
    if (auto id = bytes_to_id.find(std::string_view(&c, 1))) {
      // Full 32-bit ids: single-byte tokens at ids of 256 or more still give
      // the right merges instead of being truncated to 8 bits.
      byte_id[b] = *id;
      byte_known[b] = true;
    }
  }
  t.merges.reserve(t.id_to_bytes.size());
  for (size_t id = 0; id < t.id_to_bytes.size(); ++id) {
    const std::string& tok = *t.id_to_bytes[id];
    if (tok.size() < 2) continue;
    syms.clear();
    for (unsigned char c : tok) {
      if (!byte_known[c]) {
        static const char hex[] = "0123456789abcdef";
        std::string msg = "Token " + std::to_string(id) + " contains byte 0x";
        msg += hex[c >> 4];
        msg += hex[c & 15];
        msg += ", which has no single-byte token";
        return Error::make(std::move(msg));
      }
      syms.push_back(byte_id[c]);
    }
    bpe_merge_symbols_with_scratch(t.merges, syms, scratch);
    if (syms.size() != 2)
      return Error::make("Token " + std::to_string(id) + " of " + std::to_string(tok.size()) +
                         " bytes does not reduce to two lower-ranked tokens (it reduces to " +
                         std::to_string(syms.size()) + ")");
    t.merges.insert(syms[0], syms[1], TokenId(id));
  }

  auto remap = ByteRemapping::from_byte_vocab(t.id_to_bytes);
  if (!remap.ok()) return std::move(remap).error();
  t.byte_remapping = *remap;
  t.nfc = false;
  t.pretokenizer_kind = PretokenizerKind::R50k;
  return t;
}

void ModelBuilder::set_added_tokens(std::vector<std::pair<std::string, TokenId>> tokens, std::vector<uint8_t> strip) {
  added_tokens.clear();
  added_tokens.reserve(tokens.size());
  for (auto& [bytes, id] : tokens) added_tokens.emplace_back(make_bytes(std::move(bytes)), id);
  added_strip = std::move(strip);
}

void ModelBuilder::set_ordinary_added_tokens(std::vector<std::pair<std::string, TokenId>> tokens,
                                             std::vector<uint8_t> strip) {
  ordinary_added_tokens.clear();
  ordinary_added_tokens.reserve(tokens.size());
  for (auto& [bytes, id] : tokens) ordinary_added_tokens.emplace_back(make_bytes(std::move(bytes)), id);
  ordinary_strip = std::move(strip);
}

void ModelBuilder::add_special_token(std::string_view token, TokenId id) {
  ByteStr bytes = make_bytes(token);
  if (size_t(id) >= id_to_bytes.size()) {
    static const ByteStr hole = make_bytes(std::string_view());
    id_to_bytes.resize(size_t(id) + 1, hole);
  }
  ByteStr& slot = id_to_bytes[id];
  if (!slot || slot->empty()) slot = bytes;
  added_tokens.emplace_back(std::move(bytes), id);
}

std::shared_ptr<const Model> ModelBuilder::build() && { return std::make_shared<const Model>(std::move(*this)); }

namespace {

// Positions of the non-empty added tokens, longest first; equal lengths
// keep their order, so of two identical strings the first registered one
// matches.
std::vector<size_t> added_order(const std::vector<std::pair<ByteStr, TokenId>>& tokens) {
  std::vector<size_t> order;
  order.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i].first && !tokens[i].first->empty()) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return tokens[a].first->size() > tokens[b].first->size(); });
  return order;
}

std::vector<std::pair<ByteStr, TokenId>> order_added(const std::vector<std::pair<ByteStr, TokenId>>& tokens) {
  std::vector<std::pair<ByteStr, TokenId>> out;
  for (size_t i : added_order(tokens)) out.push_back(tokens[i]);
  return out;
}

std::vector<uint8_t> order_strip(const std::vector<std::pair<ByteStr, TokenId>>& tokens,
                                 const std::vector<uint8_t>& strip) {
  std::vector<uint8_t> out;
  for (size_t i : added_order(tokens)) out.push_back(i < strip.size() ? strip[i] : 0);
  return out;
}

std::shared_ptr<const AhoCorasick> added_matcher_for(const std::vector<std::pair<ByteStr, TokenId>>& tokens) {
  if (tokens.empty()) return nullptr;
  std::vector<std::string_view> pats;
  pats.reserve(tokens.size());
  for (const auto& e : tokens) pats.push_back(*e.first);
  return std::make_shared<const AhoCorasick>(pats);
}

// With ignore_merges every entry counts, as the reference looks pretokens up
// in its whole vocabulary; no other model has the index. It could stand for
// merging wherever merging gives every entry back (ranks files), but timed,
// a probe of this table (megabytes, rarely in the CPU caches) costs about what
// the short merge it saves does, and more on text of other scripts: cold
// 4 MB, without / with it, cl100k multi 1.16, r50k multi 1.09, o200k multi
// 1.08, English and code 0.95-1.01.
std::shared_ptr<const WholeTokenIndex> whole_token_index(const ModelBuilder& parts,
                                                         const std::vector<ByteStr>& id_to_bytes) {
  if (parts.ignore_merges) return WholeTokenIndex::build(id_to_bytes);
  return nullptr;
}

MergeMap frozen(MergeMap&& m) {
  m.freeze();
  return std::move(m);
}

}  // namespace

Model::Model(ModelBuilder&& parts)
    : merges(frozen(std::move(parts.merges))),
      id_to_bytes(std::move(parts.id_to_bytes)),
      bytes_to_id(id_to_bytes),
      byte_remapping(std::move(parts.byte_remapping)),
      added_tokens(order_added(parts.added_tokens)),
      added_strip(order_strip(parts.added_tokens, parts.added_strip)),
      added_matcher(added_matcher_for(added_tokens)),
      ordinary_added_tokens(order_added(parts.ordinary_added_tokens)),
      ordinary_strip(order_strip(parts.ordinary_added_tokens, parts.ordinary_strip)),
      ordinary_matcher(added_matcher_for(ordinary_added_tokens)),
      nfc(parts.nfc),
      pretokenizer_kind(parts.pretokenizer_kind),
      ignore_merges(parts.ignore_merges),
      ranked_merges(std::move(parts.ranked_merges)),
      prefix_space_segment(parts.prefix_space_segment),
      prefix_space_pretoken(parts.prefix_space_pretoken),
      whole_tokens(whole_token_index(parts, id_to_bytes)) {
  merges.increasing();  // worked out once here, not on the first long pretoken
}

std::vector<std::array<TokenId, 3>> Model::merge_entries() const {
  std::vector<std::array<TokenId, 3>> v;
  if (ranked_merges) {
    // Priority order is rank order here.
    std::vector<std::pair<uint32_t, std::array<TokenId, 3>>> ranked;
    ranked.reserve(ranked_merges->size());
    ranked_merges->for_each(
        [&](TokenId l, TokenId r, const RankedMerge& m) { ranked.push_back({m.rank, {l, r, m.merged}}); });
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    v.reserve(ranked.size());
    for (const auto& e : ranked) v.push_back(e.second);
    return v;
  }
  v.reserve(merges.size());
  merges.for_each([&](TokenId l, TokenId r, TokenId m) { v.push_back({l, r, m}); });
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return a[2] != b[2] ? a[2] < b[2] : (a[0] != b[0] ? a[0] < b[0] : a[1] < b[1]);
  });
  return v;
}

std::optional<TokenId> Model::decode(std::span<const TokenId> ids, std::string& out) const {
  const size_t vs = id_to_bytes.size();
  size_t total = 0;
  for (TokenId id : ids) {
    if (id >= vs) return id;
    total += view(id_to_bytes[id]).size();
  }
  out.reserve(out.size() + total);
  for (TokenId id : ids) out.append(view(id_to_bytes[id]));
  return std::nullopt;
}

std::string Model::debug_text() const {
  return "Tokenizer { vocab_size: " + std::to_string(vocab_size()) + ", merges_count: " + std::to_string(merges.size()) +
         ", byte_remapping: " + (byte_remapping ? "true" : "false") + " }";
}

}  // namespace morvik::bpe
