// Layout (integers little-endian, "varint" = unsigned LEB128, "text" = varint
// length then the bytes):
//
//   header  "MRVKSPM\0"  u32 version  u32 crc32(body)  u64 |body|  (serial_io.h)
//   body    u8 metaspace split (0, 1; 2 none)  u8 prepend scheme (0 never, 1 always, 2 first)
//           u32 n; n varint lengths; the n token byte strings back to back (holes empty)
//           u32 v; v x varint(id << 1 | spelled) [spelled: text]: the vocabulary
//             lookup by id, then bytes; a key is the id's bytes unless spelled out
//           u32 f; f x (u8 byte, varint id): byte-fallback ids, bytes ascending
//           u32 m; m x varint (left, right, merged, rank step): ranks ascending,
//             each the previous plus its step (the first: its step)
//           u32 a; a x (text, varint id, u8 strip bits): added tokens matched in raw text
//           u32 b; the added tokens matched after normalisation, as above
//           u32 o; o normaliser steps, each u8 kind then:
//             0 prepend: text   1 replace: pattern text, content text
//             2 collapse spaces: content text   3 strip: u8 (1 left, 2 right)
//             4 precompiled: the character map blob as tokenizer.json holds it
//
// Varints because nearly every id, length and rank step fits in two or three
// bytes: a 256k vocabulary and its merges cost about half of what fixed
// widths would.
#include "bpe/sentencepiece_serialize.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "bpe/serial_io.h"
#include "common/utf8.h"

namespace morvik::bpe {
namespace {

constexpr std::string_view kMagic("MRVKSPM\0", 8);
// Ids stay far below this in every real vocabulary; the bound keeps a damaged
// count from asking for an enormous table.
constexpr uint32_t kMaxVocab = 1u << 24;
constexpr uint8_t kLstrip = 1, kRstrip = 2;
enum : uint8_t { kOpPrepend = 0, kOpReplace = 1, kOpCollapse = 2, kOpStrip = 3, kOpPrecompiled = 4 };

using serial::invalid;
using serial::Reader;
using serial::Writer;

std::string charsmap_blob(const Charsmap& map) {
  Writer w;
  w.out.reserve(4 + map.units.size() * 4 + map.normalized.size());
  w.u32(static_cast<uint32_t>(map.units.size() * 4));
  for (uint32_t u : map.units) w.u32(u);
  w.bytes(map.normalized);
  return std::move(w.out);
}

void write_added(Writer& w, const std::vector<AddedTokenSpec>& tokens) {
  w.u32(static_cast<uint32_t>(tokens.size()));
  for (const AddedTokenSpec& t : tokens) {
    w.entry(t.content);
    w.varint(t.id);
    w.u8((t.lstrip ? kLstrip : 0) | (t.rstrip ? kRstrip : 0));
  }
}

void write_op(Writer& w, const NormOp& op) {
  if (const auto* p = std::get_if<NormPrepend>(&op)) {
    w.u8(kOpPrepend);
    w.entry(p->prepend);
  } else if (const auto* r = std::get_if<NormReplace>(&op)) {
    w.u8(kOpReplace);
    w.entry(r->pattern);
    w.entry(r->content);
  } else if (const auto* c = std::get_if<NormCollapseSpaces>(&op)) {
    w.u8(kOpCollapse);
    w.entry(c->content);
  } else if (const auto* s = std::get_if<NormStrip>(&op)) {
    w.u8(kOpStrip);
    w.u8((s->left ? 1 : 0) | (s->right ? 2 : 0));
  } else {
    w.u8(kOpPrecompiled);
    w.entry(charsmap_blob(std::get<NormPrecompiled>(op).map.charsmap));
  }
}

// A text of the form that must be UTF-8 (it came from a JSON string).
std::optional<std::string_view> read_text(Reader& r) {
  std::string_view s = r.entry();
  if (r.failed() || !is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<Error> read_added(Reader& r, uint32_t n, std::vector<AddedTokenSpec>& tokens) {
  const uint32_t k = r.u32();
  if (k > r.left()) return invalid("added token count " + std::to_string(k) + " is out of range");
  tokens.reserve(k);
  for (uint32_t i = 0; i < k; ++i) {
    const auto content = read_text(r);
    const uint64_t id = r.varint();
    const uint8_t bits = r.u8();
    if (r.failed()) return invalid("truncated added tokens");
    if (!content) return invalid("an added token is not UTF-8");
    if (content->empty()) return invalid("an added token is empty");
    if (id >= n) return invalid("added token id " + std::to_string(id) + " is beyond the vocabulary");
    if (bits & ~(kLstrip | kRstrip)) return invalid("unknown added token strip bits");
    tokens.push_back({std::string(*content), TokenId(id), bool(bits & kLstrip), bool(bits & kRstrip)});
  }
  return std::nullopt;
}

std::optional<Error> read_op(Reader& r, std::vector<NormOp>& ops) {
  const uint8_t kind = r.u8();
  if (r.failed()) return invalid("truncated normaliser steps");
  auto text = [&](std::string& out) {
    auto s = read_text(r);
    if (s) out.assign(*s);
    return s.has_value();
  };
  switch (kind) {
    case kOpPrepend: {
      NormPrepend p;
      if (!text(p.prepend)) break;
      ops.emplace_back(std::move(p));
      return std::nullopt;
    }
    case kOpReplace: {
      NormReplace p;
      if (!text(p.pattern) || !text(p.content)) break;
      ops.emplace_back(std::move(p));
      return std::nullopt;
    }
    case kOpCollapse: {
      NormCollapseSpaces p;
      if (!text(p.content)) break;
      ops.emplace_back(std::move(p));
      return std::nullopt;
    }
    case kOpStrip: {
      const uint8_t bits = r.u8();
      if (r.failed()) break;
      if (bits & ~3) return invalid("unknown strip bits");
      ops.emplace_back(NormStrip{bool(bits & 1), bool(bits & 2)});
      return std::nullopt;
    }
    case kOpPrecompiled: {
      std::string_view blob = r.entry();
      if (r.failed()) break;
      auto map = parse_charsmap(blob);
      if (!map) return invalid("the precompiled character map is malformed (" + map.error().message + ")");
      ops.emplace_back(NormPrecompiled{PrecompiledCharsmap::make(std::move(*map))});
      return std::nullopt;
    }
    default:
      return invalid("unknown normaliser step kind " + std::to_string(kind));
  }
  return invalid(r.failed() ? "truncated normaliser steps" : "a normaliser text is not UTF-8");
}

}  // namespace

std::string serialize_sentencepiece(const SentencePieceBPE& m) {
  Writer w;
  size_t token_bytes = 0;
  for (const ByteStr& b : m.id_to_bytes) token_bytes += view(b).size();
  w.out.reserve(64 + m.id_to_bytes.size() * 5 + token_bytes + m.merges.size() * 10);
  w.u8(m.metaspace_split);
  w.u8(m.prepend_scheme);

  w.u32(static_cast<uint32_t>(m.id_to_bytes.size()));
  for (const ByteStr& b : m.id_to_bytes) w.varint(view(b).size());
  for (const ByteStr& b : m.id_to_bytes) w.bytes(view(b));

  std::vector<std::pair<TokenId, std::string_view>> lookup;
  lookup.reserve(m.bytes_to_id.size());
  m.bytes_to_id.for_each([&](std::string_view key, TokenId id) { lookup.emplace_back(id, key); });
  std::sort(lookup.begin(), lookup.end());
  w.u32(static_cast<uint32_t>(lookup.size()));
  for (const auto& [id, key] : lookup) {
    const bool spelled = id >= m.id_to_bytes.size() || view(m.id_to_bytes[id]) != key;
    w.varint((uint64_t(id) << 1) | (spelled ? 1 : 0));
    if (spelled) w.entry(key);
  }

  uint32_t fallback = 0;
  for (const FoundId& f : m.byte_fallback) fallback += f.found;
  w.u32(fallback);
  for (size_t b = 0; b < 256; ++b) {
    if (!m.byte_fallback[b].found) continue;
    w.u8(uint8_t(b));
    w.varint(m.byte_fallback[b].id);
  }

  const auto merges = m.merge_entries();
  w.u32(static_cast<uint32_t>(merges.size()));
  uint32_t previous = 0;
  for (const auto& e : merges) {
    w.varint(e.left);
    w.varint(e.right);
    w.varint(e.merged);
    w.varint(e.rank - previous);
    previous = e.rank;
  }

  write_added(w, m.raw_added_tokens);
  write_added(w, m.normalized_added_tokens);

  w.u32(static_cast<uint32_t>(m.ops.size()));
  for (const NormOp& op : m.ops) write_op(w, op);

  return serial::close_frame(kMagic, SENTENCEPIECE_SERIAL_VERSION, w.out);
}

Result<SentencePieceBPE> deserialize_sentencepiece(std::string_view data) {
  auto framed = serial::open_frame(data, kMagic, SENTENCEPIECE_SERIAL_VERSION);
  if (!framed) return std::move(framed).error();
  Reader r(*framed);
  SentencePieceBPE m;

  m.metaspace_split = r.u8();
  m.prepend_scheme = r.u8();
  if (m.metaspace_split > kNoMetaspace) return invalid("unknown metaspace split " + std::to_string(m.metaspace_split));
  if (m.prepend_scheme > kPrependFirst) return invalid("unknown prepend scheme " + std::to_string(m.prepend_scheme));

  const uint32_t n = r.u32();
  if (n == 0 || n > kMaxVocab || n > r.left()) return invalid("vocabulary size " + std::to_string(n) + " is out of range");
  std::vector<uint64_t> lengths(n);
  for (auto& len : lengths) len = r.varint();
  if (r.failed()) return invalid("truncated vocabulary");
  const ByteStr hole = make_bytes(std::string());
  m.id_to_bytes.reserve(n);
  for (uint64_t len : lengths) {
    std::string_view b = r.bytes(len);
    if (r.failed()) return invalid("truncated vocabulary");
    m.id_to_bytes.push_back(b.empty() ? hole : make_bytes(b));
  }

  // Both tables are filled in two passes, reading first, then inserting a
  // few entries behind a prefetch of their slots: the inserts land at random
  // in tables of several MiB, and waiting for memory would dominate the load.
  constexpr size_t kAhead = 16;
  const uint32_t v = r.u32();
  if (v > r.left()) return invalid("vocabulary lookup size " + std::to_string(v) + " is out of range");
  std::vector<std::pair<std::string_view, TokenId>> lookup;
  lookup.reserve(v);
  size_t key_bytes = 0;
  for (uint32_t i = 0; i < v; ++i) {
    const uint64_t word = r.varint();
    const uint64_t id = word >> 1;
    std::string_view key;
    if (word & 1) key = r.entry();
    if (r.failed()) return invalid("truncated vocabulary lookup");
    if (id >= n) return invalid("the vocabulary lookup names id " + std::to_string(id) + " beyond the vocabulary");
    if (!(word & 1)) key = view(m.id_to_bytes[id]);
    if (key.empty()) return invalid("the vocabulary lookup has an empty key");
    lookup.emplace_back(key, TokenId(id));
    key_bytes += key.size();
  }
  m.bytes_to_id.reserve(v, key_bytes);
  std::vector<uint64_t> hashes(v);
  for (uint32_t i = 0; i < v; ++i) hashes[i] = hash_bytes(lookup[i].first);
  for (uint32_t i = 0; i < v; ++i) {
    if (i + kAhead < v) m.bytes_to_id.prefetch(hashes[i + kAhead]);
    if (!m.bytes_to_id.insert(lookup[i].first, hashes[i], lookup[i].second))
      return invalid("a vocabulary lookup key occurs twice");
  }

  const uint32_t f = r.u32();
  if (f > 256) return invalid("byte-fallback count " + std::to_string(f) + " is out of range");
  int last_byte = -1;
  for (uint32_t i = 0; i < f; ++i) {
    const uint8_t b = r.u8();
    const uint64_t id = r.varint();
    if (r.failed()) return invalid("truncated byte-fallback ids");
    if (int(b) <= last_byte) return invalid("byte-fallback bytes are not ascending");
    if (id >= n) return invalid("a byte-fallback id is beyond the vocabulary");
    m.byte_fallback[b] = {true, TokenId(id)};
    last_byte = b;
  }
  if (f == 0) return invalid("there are no byte-fallback ids");

  const uint32_t mc = r.u32();
  if (mc > r.left() / 4) return invalid("merge count " + std::to_string(mc) + " is out of range");
  std::vector<std::pair<uint64_t, RankedMerge>> merges;
  merges.reserve(mc);
  uint64_t rank = 0;
  for (uint32_t i = 0; i < mc; ++i) {
    const uint64_t left = r.varint(), right = r.varint(), merged = r.varint(), step = r.varint();
    if (r.failed()) return invalid("truncated merges");
    if (left >= n || right >= n || merged >= n) return invalid("a merge names an id beyond the vocabulary");
    if (i > 0 && step == 0) return invalid("merge ranks are not ascending");
    rank += step;
    if (rank > 0xFFFFFFFFu) return invalid("a merge rank is out of range");
    merges.emplace_back(pair_key(TokenId(left), TokenId(right)), RankedMerge{TokenId(merged), uint32_t(rank)});
  }
  m.merges.reserve(mc);
  for (uint32_t i = 0; i < mc; ++i) {
    if (i + kAhead < mc) m.merges.table().prefetch(U64KeyTraits::hash(merges[i + kAhead].first));
    if (!m.merges.insert(merges[i].first, merges[i].second)) return invalid("a merge pair occurs twice");
  }

  if (auto e = read_added(r, n, m.raw_added_tokens)) return std::move(*e);
  if (auto e = read_added(r, n, m.normalized_added_tokens)) return std::move(*e);

  const uint32_t o = r.u32();
  if (o > r.left()) return invalid("normaliser step count " + std::to_string(o) + " is out of range");
  for (uint32_t i = 0; i < o; ++i)
    if (auto e = read_op(r, m.ops)) return std::move(*e);

  if (r.failed()) return invalid("the data ends early");
  if (r.left() != 0) return invalid(std::to_string(r.left()) + " unexpected bytes after the end");

  m.finalize_speed_paths();
  return m;
}

}  // namespace morvik::bpe
