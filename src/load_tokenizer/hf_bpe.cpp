#include "load_tokenizer/hf_bpe.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "bpe/flat_map.h"
#include "common/utf8.h"

namespace morvik::load_tokenizer {

using bpe::TokenId;
using pretokenize::PretokenizerKind;

namespace {

// Code points 0..0x143 that stand for a byte, and the byte each stands for
// (-1: not in the alphabet). An array rather than a hash map: the alphabet is
// dense, and every vocabulary and merge string is decoded through it.
constexpr uint32_t ALPHABET_END = 0x144;

struct Alphabet {
  std::array<int16_t, ALPHABET_END> byte_of{};
  std::array<uint16_t, 256> char_of{};
};

constexpr bool maps_to_itself(unsigned b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; }

constexpr Alphabet make_alphabet() {
  Alphabet a;
  for (auto& v : a.byte_of) v = -1;
  unsigned next = 0x100;
  for (unsigned b = 0; b < 256; ++b) {
    const unsigned cp = maps_to_itself(b) ? b : next++;
    a.char_of[b] = uint16_t(cp);
    a.byte_of[cp] = int16_t(b);
  }
  return a;
}

constexpr Alphabet kAlphabet = make_alphabet();
static_assert(kAlphabet.char_of[0] == 0x100 && kAlphabet.char_of[10] == 0x10A && kAlphabet.char_of[32] == 0x120);
static_assert(kAlphabet.char_of[127] == 0x121 && kAlphabet.char_of[160] == 0x142 && kAlphabet.char_of[173] == 0x143);

// Decodes `text` as byte-level characters into `out`; false as soon as a
// character is outside the alphabet (or the text is not UTF-8).
bool decode_byte_level(std::string_view text, std::string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint32_t cp;
    const unsigned char c = p[i];
    if (c < 0x80) {
      cp = c;
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      // Every character of the alphabet is below U+0800: two bytes at most.
      cp = (uint32_t(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
      i += 2;
    } else {
      return false;
    }
    if (cp >= ALPHABET_END) return false;
    const int16_t b = kAlphabet.byte_of[cp];
    if (b < 0) return false;
    out.push_back(char(b));
  }
  return true;
}

// Byte strings to ids for resolving merges: the vocabulary's decoded strings.
// The map ignores empty keys, so the empty string's id is kept beside it.
class LookupMap {
 public:
  void reserve(size_t) {}
  void insert(std::string_view bytes, TokenId id) {
    if (bytes.empty()) {
      if (!has_empty_) empty_id_ = id;
      has_empty_ = true;
      return;
    }
    map_.insert(bytes, id);
  }
  const TokenId* find(std::string_view bytes) const {
    if (bytes.empty()) return has_empty_ ? &empty_id_ : nullptr;
    return map_.find(bytes);
  }
  bool empty() const { return !has_empty_ && map_.size() == 0; }

 private:
  bpe::BytesKeyMap<TokenId> map_;
  TokenId empty_id_ = 0;
  bool has_empty_ = false;
};

Error id_out_of_range(uint32_t id) {
  return Error::make("Token id " + std::to_string(id) + " is out of range: ids must be below " +
                     std::to_string(MAX_TOKEN_ID));
}

void collect_into(const PreTokenizerJson& node, std::vector<std::string>& out) {
  if (node.type == "Split" && node.pattern && node.pattern->regex) out.push_back(*node.pattern->regex);
  for (const PreTokenizerJson& child : node.pretokenizers) collect_into(child, out);
}

}  // namespace

Error unmatched_regexes(const std::vector<std::string>& regexes) {
  std::string list = "[";
  for (size_t i = 0; i < regexes.size(); ++i) {
    if (i) list += ", ";
    list += debug_quote(regexes[i]);
  }
  list += "]";
  return Error::make("Unknown pre_tokenizer Split regexes, no fast pretokenizer for: " + list);
}

std::optional<PretokenizerKind> kind_for_split_regex(std::string_view regex) {
  for (const pretokenize::KindInfo& k : pretokenize::kKinds)
    for (pretokenize::SplitForm form : k.forms)
      if (form.size() == 1 && form[0] == regex) return k.kind;
  return std::nullopt;
}

namespace {

// What the pre-tokenizer tree asks of the encoder beyond its family.
struct PretokenizerSettings {
  bool prefix_space_segment = false;
  bool prefix_space_pretoken = false;
};

bool has_split(const PreTokenizerJson& node) {
  if (node.type == "Split") return true;
  for (const PreTokenizerJson& child : node.pretokenizers)
    if (has_split(child)) return true;
  return false;
}

// Visits the tree in the order the reference applies it (a node before its
// children, children in order) and refuses every setting that would change
// the pieces in a way the family scanners do not reproduce.
Result<bool> check_settings(const PreTokenizerJson& node, bool any_split, bool& split_seen,
                            PretokenizerSettings& out) {
  if (node.type == "Split") {
    // The family patterns match every character, so the matches tile the
    // text: splitting off the matches (Isolated) and removing the
    // non-matches of the inverted pattern (Removed with invert) give the same
    // pieces. Every other behaviour merges or drops pieces.
    const std::string behavior = node.behavior.value_or("Isolated");
    const bool invert = node.invert.value_or(false);
    if (!((behavior == "Isolated" && !invert) || (behavior == "Removed" && invert)))
      return Error::make("Unsupported pre_tokenizer Split setting: behavior " + behavior + " with invert " +
                         (invert ? "true" : "false") + " (only Isolated, or Removed with invert true)");
    split_seen = true;
  } else if (node.type == "ByteLevel") {
    const bool use_regex = node.use_regex.value_or(true);
    if (any_split && use_regex)
      return Error::make("Unsupported pre_tokenizer ByteLevel setting: use_regex true together with a Split");
    if (!any_split && !use_regex)
      return Error::make("Unsupported pre_tokenizer ByteLevel setting: use_regex false without a Split");
    if (node.add_prefix_space.value_or(false)) {
      if (split_seen) out.prefix_space_pretoken = true;
      else out.prefix_space_segment = true;
    }
  } else if (node.type != "Sequence") {
    return Error::make("Unsupported pre_tokenizer type: " + node.type);
  }
  for (const PreTokenizerJson& child : node.pretokenizers) {
    auto r = check_settings(child, any_split, split_seen, out);
    if (!r.ok()) return r;
  }
  return true;
}

Result<PretokenizerSettings> pretokenizer_settings(const std::optional<PreTokenizerJson>& pre_tokenizer) {
  PretokenizerSettings out;
  if (!pre_tokenizer) return out;
  bool split_seen = false;
  auto r = check_settings(*pre_tokenizer, has_split(*pre_tokenizer), split_seen, out);
  if (!r.ok()) return std::move(r).error();
  if (out.prefix_space_segment && out.prefix_space_pretoken)
    return Error::make("Unsupported pre_tokenizer ByteLevel setting: add_prefix_space both before and after a Split");
  return out;
}

std::string number_text(double d) {
  std::string t = std::to_string(d);
  while (t.size() > 1 && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// Model and added-token settings the encoder does not implement.
std::optional<Error> unsupported_model_setting(const TokenizerJson& json) {
  const Model& m = json.model;
  if (m.dropout && *m.dropout != 0.0)
    return Error::make("Unsupported BPE model setting: dropout " + number_text(*m.dropout));
  if (m.continuing_subword_prefix && !m.continuing_subword_prefix->empty())
    return Error::make("Unsupported BPE model setting: continuing_subword_prefix " +
                       debug_quote(*m.continuing_subword_prefix));
  if (m.end_of_word_suffix && !m.end_of_word_suffix->empty())
    return Error::make("Unsupported BPE model setting: end_of_word_suffix " + debug_quote(*m.end_of_word_suffix));
  for (const AddedToken& t : json.added_tokens)
    if (t.single_word)
      return Error::make("Unsupported added token setting: single_word (token " + debug_quote(t.content) + ")");
  return std::nullopt;
}

}  // namespace

uint32_t byte_level_char(uint8_t b) { return kAlphabet.char_of[b]; }

void unicode_to_bytes_into(std::string_view text, std::string& out) {
  if (!decode_byte_level(text, out)) out.assign(text);
}

std::string unicode_to_bytes(std::string_view text) {
  std::string out;
  unicode_to_bytes_into(text, out);
  return out;
}

std::vector<std::string> collect_split_regexes(const PreTokenizerJson& pre_tokenizer) {
  std::vector<std::string> out;
  collect_into(pre_tokenizer, out);
  return out;
}

Result<PretokenizerKind> detect_pretokenizer_type(const std::optional<PreTokenizerJson>& pre_tokenizer) {
  if (!pre_tokenizer) return PretokenizerKind::R50k;
  const std::vector<std::string> regexes = collect_split_regexes(*pre_tokenizer);
  if (regexes.empty()) {
    if (pre_tokenizer->type == "ByteLevel") return PretokenizerKind::R50k;
    return Error::make("Unsupported pre_tokenizer type: " + pre_tokenizer->type + " (no Split regex found)");
  }
  for (const pretokenize::KindInfo& k : pretokenize::kKinds) {
    for (pretokenize::SplitForm form : k.forms)
      if (std::equal(regexes.begin(), regexes.end(), form.begin(), form.end())) return k.kind;
  }
  return unmatched_regexes(regexes);
}

// Recursion depth is that of the document, which the reader bounds.
Result<bool> is_nfc(const NormalizerJson& normalizer) {
  if (normalizer.type == "NFC") return true;
  if (normalizer.type == "Sequence") {
    bool any = false;
    for (const NormalizerJson& child : normalizer.normalizers) {
      Result<bool> r = is_nfc(child);
      if (!r.ok()) return std::move(r).error();
      any |= *r;
    }
    return any;
  }
  return Error::make("Unsupported normalizer type: " + normalizer.type);
}

Result<bool> detect_nfc_normalizer(const std::optional<NormalizerJson>& normalizer) {
  if (!normalizer) return false;
  return is_nfc(*normalizer);
}

Result<bpe::ModelPtr> build_bpe(const TokenizerJson& json) {
  const Model& model = json.model;
  if (model.type != "BPE") return Error::make("Unsupported model type: " + model.type + " (expected BPE)");
  if (model.byte_fallback) return Error::make("byte_fallback tokenizers should use load_hf_sentencepiece instead");
  if (auto e = unsupported_model_setting(json)) return std::move(*e);

  // Vocabulary: the table is sized by the largest id, holes in between.
  uint32_t max_id = 0;
  for (const VocabEntry& e : model.vocab) max_id = std::max(max_id, e.id);
  for (const AddedToken& t : json.added_tokens) max_id = std::max(max_id, t.id);
  if (max_id >= MAX_TOKEN_ID) return id_out_of_range(max_id);

  uint32_t vocab_len = 1;
  for (const VocabEntry& e : model.vocab) vocab_len = std::max(vocab_len, e.id + 1);
  const ByteStr hole = make_bytes(std::string());
  std::vector<ByteStr> id_to_bytes(vocab_len, hole);
  LookupMap lookup;
  std::string buffer;
  for (const VocabEntry& e : model.vocab) {
    unicode_to_bytes_into(e.token, buffer);
    lookup.insert(buffer, e.id);
    id_to_bytes[e.id] = buffer.empty() ? hole : make_bytes(std::string_view(buffer));
  }

  // Added tokens fill holes with their text as it is; they are not entered in
  // the lookup map, so merges never resolve to them.
  for (const AddedToken& t : json.added_tokens) {
    if (t.id >= id_to_bytes.size()) id_to_bytes.resize(size_t(t.id) + 1, hole);
    if (id_to_bytes[t.id]->empty() && !t.content.empty()) id_to_bytes[t.id] = make_bytes(std::string_view(t.content));
  }

  // Merges. A merge's priority is its position in the list (for a pair
  // listed twice, the later position). When that order agrees with the
  // order of the merged ids, as in vocabularies trained by BPE, the merged
  // id serves as the priority and the fast kernel runs; otherwise the ranked
  // kernel merges by list position. Several rules that make the same token
  // (llama3 lists three ways to build four spaces, at adjacent positions)
  // tie in the fast kernel, which then takes the leftmost pair; list order
  // could differ from that only when two such rules for one token apply
  // inside one pretoken at once, and the real vocabularies give identical
  // ids on every conformance corpus, so ties count as agreement.
  bpe::MergeMap merges;
  merges.reserve(model.merges.size());
  std::vector<std::array<TokenId, 3>> resolved;  // list order: left, right, merged
  resolved.reserve(model.merges.size());
  if (!lookup.empty()) {
    std::string left, right;
    for (const Merge& m : model.merges) {
      unicode_to_bytes_into(m.left, left);
      const TokenId* l = lookup.find(left);
      if (!l) continue;
      unicode_to_bytes_into(m.right, right);
      const TokenId* r = lookup.find(right);
      if (!r) continue;
      left += right;
      const TokenId* merged = lookup.find(left);
      if (!merged) continue;
      merges.insert(*l, *r, *merged);
      resolved.push_back({*l, *r, *merged});
    }
  }
  std::shared_ptr<const bpe::RankedMergeMap> ranked;
  {
    // Walking backwards, the first insertion of a pair is its last listing.
    auto table = std::make_shared<bpe::RankedMergeMap>();
    table->reserve(resolved.size());
    for (size_t i = resolved.size(); i-- > 0;)
      table->insert(resolved[i][0], resolved[i][1], resolved[i][2], uint32_t(i));
    std::vector<std::pair<uint32_t, TokenId>> by_rank;  // (rank, merged)
    by_rank.reserve(table->size());
    table->for_each([&](TokenId, TokenId, const bpe::RankedMerge& m) { by_rank.push_back({m.rank, m.merged}); });
    std::sort(by_rank.begin(), by_rank.end());
    bool agree = true;
    for (size_t i = 1; i < by_rank.size() && agree; ++i) agree = by_rank[i - 1].second <= by_rank[i].second;
    if (!agree) ranked = std::move(table);
  }

  auto remapping = bpe::ByteRemapping::from_byte_vocab(id_to_bytes);
  if (!remapping.ok()) return std::move(remapping).error();
  auto kind = detect_pretokenizer_type(json.pre_tokenizer);
  if (!kind.ok()) return std::move(kind).error();
  auto settings = pretokenizer_settings(json.pre_tokenizer);
  if (!settings.ok()) return std::move(settings).error();
  auto nfc = detect_nfc_normalizer(json.normalizer);
  if (!nfc.ok()) return std::move(nfc).error();

  std::vector<std::pair<std::string, TokenId>> added;
  std::vector<uint8_t> strip;
  added.reserve(json.added_tokens.size());
  std::vector<std::pair<std::string, TokenId>> ordinary;
  std::vector<uint8_t> ordinary_strip;
  for (const AddedToken& t : json.added_tokens) {
    added.emplace_back(t.content, t.id);
    const uint8_t bits = uint8_t((t.lstrip ? bpe::kStripLeft : 0) | (t.rstrip ? bpe::kStripRight : 0));
    strip.push_back(bits);
    if (!t.special) {
      ordinary.emplace_back(t.content, t.id);
      ordinary_strip.push_back(bits);
    }
  }

  bpe::ModelBuilder builder;
  builder.merges = std::move(merges);
  builder.id_to_bytes = std::move(id_to_bytes);
  builder.byte_remapping = std::move(*remapping);
  builder.pretokenizer_kind = *kind;
  builder.nfc = *nfc;
  builder.ignore_merges = json.model.ignore_merges;
  builder.ranked_merges = std::move(ranked);
  builder.prefix_space_segment = settings->prefix_space_segment;
  builder.prefix_space_pretoken = settings->prefix_space_pretoken;
  builder.set_added_tokens(std::move(added), std::move(strip));
  builder.set_ordinary_added_tokens(std::move(ordinary), std::move(ordinary_strip));
  return std::move(builder).build();
}

Result<bpe::ModelPtr> load_bpe_from_hf_file(const std::string& path) {
  auto json = read_tokenizer_json_file(path);
  if (!json.ok()) return std::move(json).error();
  return build_bpe(*json);
}

Result<bpe::ModelPtr> load_bpe_from_hf_json(std::string_view data) {
  auto json = read_tokenizer_json(data);
  if (!json.ok()) return std::move(json).error();
  return build_bpe(*json);
}

}  // namespace morvik::load_tokenizer
