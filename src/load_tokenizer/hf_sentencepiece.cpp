/*
 * Builds a SentencePiece-style BPE model with byte fallback from a parsed tokenizer document.
 * build_sentencepiece checks the model type and ids, then fills id_to_bytes and bytes_to_id from
 * the vocabulary and records the byte-fallback ids. It keeps only merges whose left, right and
 * merged tokens all exist, and turns the normalizer into NormOps and the Metaspace pre-tokenizer
 * into split and prepend settings. Added tokens come last, because normalized ones are rewritten
 * through the already parsed ops. Every token string goes through token_str_to_bytes, so "<0x41>"
 * stands for the single byte 0x41.
 */
#include "load_tokenizer/hf_sentencepiece.h"

#include <algorithm>

#include "common/utf8.h"
#include "load_tokenizer/hf_bpe.h"
#include "load_tokenizer/tiktoken.h"

namespace morvik::load_tokenizer {

using bpe::TokenId;

namespace {

// Returns -1 for a non-hex character, so callers must check both digits before combining them.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks only the length, the "<0x" prefix and the closing '>', not the digits: "<0xZZ>" has the
// shape but is not a byte, and token_str_to_bytes keeps it as text.
bool is_byte_token_shape(std::string_view t) {
  return t.size() == 6 && t.starts_with("<0x") && t.back() == '>';
}

// The byte of "<0xHH>" with uppercase hex digits only: the form the
// fallback lookup asks for.
int upper_byte_token(std::string_view t) {
  if (!is_byte_token_shape(t)) return -1;
  auto up = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  if (!up(t[3]) || !up(t[4])) return -1;
  // "<0x0A>" gives 10, while "<0x0a>" gives -1, so lowercase spellings never fill the
  // byte_fallback table.
  return hex_digit(t[3]) * 16 + hex_digit(t[4]);
}

Error id_out_of_range(uint32_t id) {
  return Error::make("Token id " + std::to_string(id) + " is out of range: ids must be below " +
                     std::to_string(MAX_TOKEN_ID));
}

// The only Replace regex accepted, compared character for character with the document's regex
// string.
constexpr std::string_view kCollapseRegex = " {2,}";

// A string pattern becomes a literal replacement, and a regex pattern must be exactly
// kCollapseRegex, which becomes a collapse of runs of two or more spaces into `content`.
Result<void> parse_replace(const NormalizerJson& n, std::vector<bpe::NormOp>& ops) {
  if (!n.content) return Error::make("Replace normalizer without a `content` string");
  if (!n.pattern) return Error::make("Replace normalizer without a pattern");
  if (n.pattern->string) {
    ops.push_back(bpe::NormReplace{*n.pattern->string, *n.content});
    return {};
  }
  if (n.pattern->regex) {
    if (*n.pattern->regex == kCollapseRegex) {
      ops.push_back(bpe::NormCollapseSpaces{*n.content});
      return {};
    }
    return Error::make("Unsupported Replace normalizer regex: " + debug_quote(*n.pattern->regex) +
                       " (only \" {2,}\" is supported)");
  }
  // Reached when a pattern record exists but holds neither a string nor a regex.
  return Error::make("Replace normalizer without a pattern");
}

Result<void> parse_precompiled(const NormalizerJson& n, std::vector<bpe::NormOp>& ops) {
  if (!n.precompiled_charsmap) return Error::make("Precompiled normalizer without a `precompiled_charsmap`");
  std::string blob;
  if (std::string why = decode_base64(*n.precompiled_charsmap, blob); !why.empty())
    return Error::make("Failed to base64-decode precompiled_charsmap").caused_by(why);
  auto map = bpe::parse_charsmap(blob);
  if (!map.ok()) {
    Error e = std::move(map).error();
    // Only parse errors starting with "Cannot parse" get the charsmap prefix; any other error is
    // passed on unchanged.
    if (e.message.starts_with("Cannot parse")) e.message = "Failed to parse precompiled_charsmap: " + e.message;
    return e;
  }
  ops.push_back(bpe::NormPrecompiled{bpe::PrecompiledCharsmap::make(std::move(*map))});
  return {};
}

}  // namespace

// "<0x41>" gives the one-byte string "A", and "<0xG1>" fails the digit check, so all six
// characters are returned.
std::string token_str_to_bytes(std::string_view token) {
  if (is_byte_token_shape(token)) {
    const int hi = hex_digit(token[3]), lo = hex_digit(token[4]);
    if (hi >= 0 && lo >= 0) return std::string(1, char(hi * 16 + lo));
  }
  return std::string(token);
}

// Recursion depth is that of the document, which the reader bounds.
Result<void> parse_sp_normalizer(const NormalizerJson& n, std::vector<bpe::NormOp>& ops) {
  // Children are appended depth first in document order, so the flat ops list applies the steps in
  // the same order as the nested records.
  if (n.type == "Sequence") {
    for (const NormalizerJson& child : n.normalizers) MORVIK_TRY(parse_sp_normalizer(child, ops));
    return {};
  }
  if (n.type == "Strip") {
    // A Strip record that omits a side strips that side.
    ops.push_back(bpe::NormStrip{n.strip_left.value_or(true), n.strip_right.value_or(true)});
    return {};
  }
  if (n.type == "Prepend") {
    if (!n.prepend) return Error::make("Prepend normalizer without a `prepend` string");
    ops.push_back(bpe::NormPrepend{*n.prepend});
    return {};
  }
  if (n.type == "Replace") return parse_replace(n, ops);
  if (n.type == "Precompiled") return parse_precompiled(n, ops);
  return Error::make("Unsupported normalizer type for SentencePiece tokenizers: " + n.type);
}

Result<std::pair<uint8_t, uint8_t>> from_metaspace(const PreTokenizerJson& m) {
  // When replacement is absent, no check is made and the standard metaspace is assumed.
  if (m.replacement && *m.replacement != bpe::kMetaspace)
    return Error::make("Unsupported Metaspace replacement: Some(" + debug_quote(*m.replacement) +
                       ") (expected \"\xE2\x96\x81\")");
  uint8_t scheme;
  // An explicit prepend_scheme takes precedence over add_prefix_space, and with neither present
  // the scheme is "always".
  if (m.prepend_scheme) {
    const std::string& s = *m.prepend_scheme;
    if (s == "always") {
      scheme = bpe::kPrependAlways;
    } else if (s == "never") {
      scheme = bpe::kPrependNever;
    } else if (s == "first") {
      scheme = bpe::kPrependFirst;
    } else {
      return Error::make("Unsupported Metaspace prepend_scheme: " + s);
    }
  } else {
    scheme = m.add_prefix_space.value_or(true) ? bpe::kPrependAlways : bpe::kPrependNever;
  }
  // The first value is 1 unless `split` is present and false.
  return std::pair<uint8_t, uint8_t>{uint8_t(m.split.value_or(true) ? 1 : 0), scheme};
}

Result<bpe::SentencePieceBPE> build_sentencepiece(const TokenizerJson& json) {
  const Model& model = json.model;
  if (model.type != "BPE") return Error::make("Unsupported model type: " + model.type + " (expected BPE)");
  if (!model.byte_fallback) return Error::make("Only byte_fallback tokenizers are supported");

  // A hostile id would otherwise size the id table.
  for (const VocabEntry& e : model.vocab)
    if (e.id >= MAX_TOKEN_ID) return id_out_of_range(e.id);
  for (const AddedToken& t : json.added_tokens)
    if (t.id >= MAX_TOKEN_ID) return id_out_of_range(t.id);

  bpe::SentencePieceBPE sp;
  // Starting at 1 keeps the table non-empty for an empty vocabulary; for ids {0, 5}, vocab_size
  // becomes 6 and ids 1 to 4 stay holes.
  uint32_t vocab_size = 1;
  for (const VocabEntry& e : model.vocab) vocab_size = std::max(vocab_size, e.id + 1);
  const ByteStr hole = make_bytes(std::string());
  // A hole is an empty byte string, which the added-token loop tests to find ids that no
  // vocabulary entry filled.
  sp.id_to_bytes.assign(vocab_size, hole);
  // Ordinary tokens first: their bytes are distinct, and an ordinary token
  // keeps its id when a byte token spells the same byte. Byte tokens then go
  // in reverse order so that the later of two spellings of one byte wins.
  std::vector<const VocabEntry*> byte_tokens, ordinary;
  for (const VocabEntry& e : model.vocab) (is_byte_token_shape(e.token) ? byte_tokens : ordinary).push_back(&e);
  for (const VocabEntry* e : byte_tokens) sp.id_to_bytes[e->id] = make_bytes(token_str_to_bytes(e->token));
  for (const VocabEntry* e : ordinary) {
    sp.id_to_bytes[e->id] = make_bytes(std::string_view(e->token));
    // For example, with "A" at id 65 and "<0x41>" at id 3, the bytes "A" look up to 65 while id 3
    // still decodes to "A".
    sp.bytes_to_id.insert(e->token, e->id);
  }
  for (auto it = byte_tokens.rbegin(); it != byte_tokens.rend(); ++it)
    sp.bytes_to_id.insert(token_str_to_bytes((*it)->token), (*it)->id);

  bool any_fallback = false;
  // A later uppercase spelling of the same byte in vocabulary order overwrites an earlier one in
  // byte_fallback.
  for (const VocabEntry* e : byte_tokens) {
    const int b = upper_byte_token(e->token);
    if (b < 0) continue;
    sp.byte_fallback[b] = {true, e->id};
    any_fallback = true;
  }
  if (!any_fallback) return Error::make("byte_fallback is set but the vocab has no <0xHH> byte tokens");

  sp.merges.reserve(model.merges.size());
  // The rank is the merge's index in the document, so skipped merges leave gaps in the ranks
  // instead of renumbering the rest.
  for (size_t i = 0; i < model.merges.size(); ++i) {
    const Merge& m = model.merges[i];
    const TokenId* l = sp.bytes_to_id.find(token_str_to_bytes(m.left));
    if (!l) continue;
    const TokenId* r = sp.bytes_to_id.find(token_str_to_bytes(m.right));
    if (!r) continue;
    // The merged token is looked up by its concatenated text: "▁t" and "he" look up "▁the", while
    // "<0x41>" plus "<0x42>" is twelve characters long, lacks the byte-token shape, and is looked
    // up as literal text.
    const TokenId* merged = sp.bytes_to_id.find(token_str_to_bytes(m.left + m.right));
    if (!merged) continue;
    sp.merges.insert(*l, *r, *merged, uint32_t(i));  // the first rule for a pair wins
  }

  // Parsed before the added tokens because their normalization further down applies sp.ops.
  if (json.normalizer) MORVIK_TRY(parse_sp_normalizer(*json.normalizer, sp.ops));

  if (!json.pre_tokenizer) {
    // With no pre-tokenizer, prepend_scheme keeps whatever value SentencePieceBPE starts with.
    sp.metaspace_split = bpe::kNoMetaspace;
  } else {
    const PreTokenizerJson& p = *json.pre_tokenizer;
    const PreTokenizerJson* metaspace = nullptr;
    if (p.type == "Metaspace") {
      metaspace = &p;
    } else if (p.type == "Sequence" && p.pretokenizers.size() == 1 && p.pretokenizers[0].type == "Metaspace") {
      metaspace = &p.pretokenizers[0];
    } else {
      return Error::make("Unsupported pre_tokenizer type for SentencePiece tokenizers: " + p.type);
    }
    auto settings = from_metaspace(*metaspace);
    if (!settings.ok()) return std::move(settings).error();
    sp.metaspace_split = settings->first;
    sp.prepend_scheme = settings->second;
  }

  // Added tokens with empty content would match everywhere: they are left
  // out (before normalisation here, after it below).
  for (const AddedToken& t : json.added_tokens) {
    if (t.content.empty()) continue;
    bpe::AddedTokenSpec spec{t.content, t.id, t.lstrip, t.rstrip};
    (t.normalized ? sp.normalized_added_tokens : sp.raw_added_tokens).push_back(std::move(spec));
    // An added id past the vocabulary grows the table with holes, and the size stays bounded by
    // the earlier MAX_TOKEN_ID check.
    if (t.id >= sp.id_to_bytes.size()) sp.id_to_bytes.resize(size_t(t.id) + 1, hole);
    // Only holes are filled, so an added token that shares an id with a vocabulary entry keeps the
    // vocabulary bytes for decoding.
    if (sp.id_to_bytes[t.id]->empty()) sp.id_to_bytes[t.id] = make_bytes(std::string_view(t.content));
  }
  for (auto& t : sp.normalized_added_tokens) t.content = bpe::apply_norm_ops(sp.ops, t.content);
  std::erase_if(sp.normalized_added_tokens, [](const bpe::AddedTokenSpec& t) { return t.content.empty(); });

  // Must run after every table and list above is filled.
  sp.finalize_speed_paths();
  return sp;
}

}  // namespace morvik::load_tokenizer
