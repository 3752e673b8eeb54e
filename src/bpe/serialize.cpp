// Layout (integers little-endian, "varint" = unsigned LEB128):
//
//   header  "MRVKBPE\0"  u32 version  u32 crc32(body)  u64 |body|  (serial_io.h)
//   body    u8 flags (1 nfc, 2 ignore_merges, 4 byte remapping present,
//           8 space before each segment, 16 space before each pretoken,
//           32 every entry merges back to itself, so may be looked up whole)
//           u8 pretokenizer kind
//           u32 n; n varint lengths; the n token byte strings back to back
//           [flags & 4] 256 x u32 remapping
//           u32 m; m x (u32 left, u32 right, u32 merged), merged ascending
//           u32 k; k x (varint length, bytes, u32 id, u8 strip bits), matcher order
//           u32 j; the added tokens that are not special, as above
//           u32 r; r x (u32 left, u32 right, u32 merged, u32 rank): the ranked
//           merges of a vocabulary whose merge order is not its id order
//
// Lengths are varints because nearly every token is shorter than 128 bytes:
// a 200k vocabulary costs one byte per length instead of four.
#include "bpe/serialize.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "bpe/serial_io.h"

namespace morvik::bpe {
namespace {

constexpr std::string_view kMagic("MRVKBPE\0", 8);
// Ids stay far below this in every real vocabulary; the bound keeps a damaged
// count from asking for an enormous table.
constexpr uint32_t kMaxVocab = 1u << 24;
constexpr uint8_t kNfc = 1, kIgnoreMerges = 2, kRemapping = 4, kPrefixSegment = 8, kPrefixPretoken = 16;
// Set by earlier versions on ranks models ("merging any entry gives it back"),
// for a whole-token index no longer built; accepted and ignored.
constexpr uint8_t kEntriesMergeBack = 32;

using serial::invalid;
using serial::Reader;
using serial::Writer;

// A switch without a default, so that a new kind makes the compiler point
// here (-Wswitch) instead of states with it being refused.
bool known_kind(PretokenizerKind k) {
  switch (k) {
    case PretokenizerKind::R50k:
    case PretokenizerKind::Cl100k:
    case PretokenizerKind::Qwen2:
    case PretokenizerKind::Qwen3_5:
    case PretokenizerKind::Olmo3:
    case PretokenizerKind::DeepSeekV3:
    case PretokenizerKind::O200k:
    case PretokenizerKind::None:
      return true;
  }
  return false;
}

}  // namespace

std::string serialize(const Model& t) {
  Writer w;
  size_t token_bytes = 0;
  for (const ByteStr& b : t.id_to_bytes) token_bytes += view(b).size();
  w.out.reserve(64 + 1024 + t.id_to_bytes.size() * 2 + token_bytes + t.merges.size() * 12);
  const uint8_t flags =
      (t.nfc ? kNfc : 0) | (t.ignore_merges ? kIgnoreMerges : 0) | (t.byte_remapping ? kRemapping : 0) |
      (t.prefix_space_segment ? kPrefixSegment : 0) | (t.prefix_space_pretoken ? kPrefixPretoken : 0);
  w.u8(flags);
  w.u8(static_cast<uint8_t>(t.pretokenizer_kind));

  w.u32(static_cast<uint32_t>(t.id_to_bytes.size()));
  for (const ByteStr& b : t.id_to_bytes) w.varint(view(b).size());
  for (const ByteStr& b : t.id_to_bytes) w.bytes(view(b));

  if (t.byte_remapping) {
    for (TokenId id : t.byte_remapping->table) w.u32(id);
  }

  const auto merges = t.merge_entries();
  w.u32(static_cast<uint32_t>(merges.size()));
  for (const auto& [left, right, merged] : merges) {
    w.u32(left);
    w.u32(right);
    w.u32(merged);
  }

  auto write_added = [&](const std::vector<std::pair<ByteStr, TokenId>>& tokens, const std::vector<uint8_t>& strip) {
    w.u32(static_cast<uint32_t>(tokens.size()));
    for (size_t i = 0; i < tokens.size(); ++i) {
      w.entry(view(tokens[i].first));
      w.u32(tokens[i].second);
      w.u8(i < strip.size() ? strip[i] : 0);
    }
  };
  write_added(t.added_tokens, t.added_strip);
  write_added(t.ordinary_added_tokens, t.ordinary_strip);

  std::vector<std::array<uint32_t, 4>> ranked;
  if (t.ranked_merges)
    t.ranked_merges->for_each([&](TokenId l, TokenId r, const RankedMerge& m) { ranked.push_back({l, r, m.merged, m.rank}); });
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a[3] < b[3]; });
  w.u32(static_cast<uint32_t>(ranked.size()));
  for (const auto& e : ranked)
    for (uint32_t v : e) w.u32(v);

  return serial::close_frame(kMagic, SERIAL_VERSION, w.out);
}

Result<ModelPtr> deserialize(std::string_view data) {
  auto framed = serial::open_frame(data, kMagic, SERIAL_VERSION);
  if (!framed) return std::move(framed).error();
  const std::string_view body = *framed;

  Reader r(body);
  ModelBuilder t;
  const uint8_t flags = r.u8();
  const uint8_t kind = r.u8();
  if (flags & ~(kNfc | kIgnoreMerges | kRemapping | kPrefixSegment | kPrefixPretoken | kEntriesMergeBack))
    return invalid("unknown flags");
  if (!known_kind(static_cast<PretokenizerKind>(kind)))
    return invalid("unknown pretokenizer kind " + std::to_string(kind));
  t.nfc = flags & kNfc;
  t.ignore_merges = flags & kIgnoreMerges;
  t.prefix_space_segment = flags & kPrefixSegment;
  t.prefix_space_pretoken = flags & kPrefixPretoken;
  t.pretokenizer_kind = static_cast<PretokenizerKind>(kind);

  const uint32_t n = r.u32();
  if (n > kMaxVocab || n > r.left()) return invalid("vocabulary size " + std::to_string(n) + " is out of range");
  std::vector<uint64_t> lengths(n);
  for (auto& len : lengths) len = r.varint();
  if (r.failed()) return invalid("truncated vocabulary");
  const ByteStr hole = make_bytes(std::string());
  t.id_to_bytes.reserve(n);
  for (uint64_t len : lengths) {
    std::string_view b = r.bytes(len);
    if (r.failed()) return invalid("truncated vocabulary");
    t.id_to_bytes.push_back(b.empty() ? hole : make_bytes(b));
  }

  if (flags & kRemapping) {
    ByteRemapping remap;
    for (TokenId& id : remap.table) {
      id = r.u32();
      if (id >= n) return invalid("byte remapping names id " + std::to_string(id) + " beyond the vocabulary");
    }
    t.byte_remapping = remap;
  }

  const uint32_t m = r.u32();
  if (m > r.left() / 12) return invalid("merge count " + std::to_string(m) + " is out of range");
  t.merges.reserve(m);
  for (uint32_t i = 0; i < m; ++i) {
    const TokenId left = r.u32(), right = r.u32(), merged = r.u32();
    if (left >= n || right >= n || merged >= n) return invalid("a merge names an id beyond the vocabulary");
    if (!t.merges.insert(left, right, merged)) return invalid("a merge pair occurs twice");
  }

  auto read_added = [&](std::vector<std::pair<ByteStr, TokenId>>& tokens, std::vector<uint8_t>& strip) -> std::optional<Error> {
    const uint32_t k = r.u32();
    if (k > r.left()) return invalid("added token count " + std::to_string(k) + " is out of range");
    tokens.reserve(k);
    strip.reserve(k);
    for (uint32_t i = 0; i < k; ++i) {
      std::string_view b = r.entry();
      const TokenId id = r.u32();
      const uint8_t bits = r.u8();
      if (r.failed()) return invalid("truncated added tokens");
      if (b.empty() || id == NO_TOKEN) return invalid("an added token is empty or has the reserved id");
      if (i && b.size() > tokens.back().first->size()) return invalid("added tokens are not longest first");
      if (bits & ~(kStripLeft | kStripRight)) return invalid("unknown added token strip bits");
      tokens.emplace_back(make_bytes(b), id);
      strip.push_back(bits);
    }
    return std::nullopt;
  };
  if (auto e = read_added(t.added_tokens, t.added_strip)) return std::move(*e);
  if (auto e = read_added(t.ordinary_added_tokens, t.ordinary_strip)) return std::move(*e);

  const uint32_t rc = r.u32();
  if (rc > r.left() / 16) return invalid("ranked merge count " + std::to_string(rc) + " is out of range");
  if (rc) {
    auto ranked = std::make_shared<RankedMergeMap>();
    ranked->reserve(rc);
    for (uint32_t i = 0; i < rc; ++i) {
      const TokenId left = r.u32(), right = r.u32(), merged = r.u32();
      const uint32_t rank = r.u32();
      if (left >= n || right >= n || merged >= n) return invalid("a ranked merge names an id beyond the vocabulary");
      if (!ranked->insert(left, right, merged, rank)) return invalid("a ranked merge pair occurs twice");
    }
    t.ranked_merges = std::move(ranked);
  }
  if (r.failed()) return invalid("the data ends early");
  if (r.left() != 0) return invalid(std::to_string(r.left()) + " unexpected bytes after the end");

  // The list is already longest first, and the model's stable ordering keeps it.
  return std::move(t).build();
}

}  // namespace morvik::bpe
