/*
 * Normalises text for the SentencePiece-style encoder. It parses and checks a precompiled
 * character map: a double-array trie of 32-bit units, plus replacement texts that each end in NUL.
 * It finds replacements by walking the trie byte by byte and rewrites text one grapheme cluster at
 * a time, with breaks from utf8proc. PrecompiledCharsmap caches the ASCII and CR LF lookups, so
 * apply copies runs of printable ASCII straight through unless one of those bytes has an entry.
 * apply_norm_ops runs the steps in order, alternating between two buffers and skipping steps that
 * cannot change the text; apply_metaspace turns spaces into the mark.
 */
#include "bpe/sentencepiece_norm.h"

#include <utf8proc.h>

#include <cstring>

#include "common/utf8.h"

namespace morvik::bpe {

namespace {

// Bits 10 and up are the offset, shifted left by 8 more when bit 9 is set, since (u & 512) >> 6 is
// 8 or 0: 3 << 10 gives 3, and with bit 9 set it gives 768, as the assert below checks.
constexpr uint32_t unit_offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
// The top bit is kept, so a unit with it set never equals a byte 1..255 and never matches a
// transition.
constexpr uint32_t unit_label(uint32_t u) { return u & 0x800000FFu; }
// Bit 8 marks a leaf, whose value is held in the unit at the child index.
constexpr bool unit_has_leaf(uint32_t u) { return (u >> 8) & 1; }
constexpr uint32_t unit_value(uint32_t u) { return u & 0x7FFFFFFFu; }

static_assert(unit_offset(3u << 10) == 3 && unit_offset((3u << 10) | (1u << 9)) == 3u << 8);

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 character at s[i]; an invalid or cut-off sequence
// counts as one byte, so any byte string is walked to its end.
size_t char_len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // Lead bytes 0x80..0xC1 and 0xF5..0xFF give n = 0. A sequence cut off by the end, such as
  // "\xE2\x96" at the end of the string, also counts as one byte.
  size_t n = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if (!is_continuation(static_cast<unsigned char>(s[i + k]))) return 1;
  return n;
}

// The code point at s[i] (U+FFFD for an invalid byte) and its length.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  len = char_len(s, i);
  utf8proc_int32_t cp = 0xFFFD;
  // utf8proc_iterate may still reject a sequence that char_len accepted; the code point then
  // becomes U+FFFD while the length stays char_len's.
  if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(len), &cp) < 0)
    cp = 0xFFFD;
  return uint32_t(cp);
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// v is a byte offset into the replacement texts, and the text runs to the next NUL or to the end.
// An offset past the end gives an empty replacement instead of a read out of bounds.
std::string_view replacement_at(const Charsmap& map, uint32_t v) {
  if (v >= map.normalized.size()) return {};
  std::string_view rest = std::string_view(map.normalized).substr(v);
  return rest.substr(0, rest.find('\0'));
}

Error malformed(const std::string& why) { return Error::make("Malformed precompiled_charsmap: " + why); }

// Visits every trie node a lookup can reach (each node index once: the walk
// from a node depends on nothing else) and checks its reads.
Result<void> check_trie(const Charsmap& map) {
  const auto& units = map.units;
  const size_t n = units.size();
  if (n == 0) return malformed("the trie has no units");
  std::vector<uint8_t> seen(n, 0);
  std::vector<uint32_t> stack{unit_offset(units[0])};
  while (!stack.empty()) {
    const uint32_t node = stack.back();
    stack.pop_back();
    // c starts at 1 because charsmap_lookup stops at a NUL byte, so a transition labelled 0 is
    // never taken.
    for (uint32_t c = 1; c < 256; ++c) {
      const uint32_t at = node ^ c;
      if (at >= n) continue;  // a lookup stops here too (see charsmap_lookup)
      const uint32_t u = units[at];
      if (unit_label(u) != c) continue;
      const uint32_t next = at ^ unit_offset(u);
      if (next >= n) return malformed("a trie transition leads outside the unit array");
      if (unit_has_leaf(u)) {
        const uint32_t v = unit_value(units[next]);
        // A replacement must start on a character boundary. It ends at a NUL, which is ASCII, and
        // the texts are valid UTF-8 as a whole, so each replacement is valid UTF-8 too.
        if (v >= map.normalized.size() || is_continuation(static_cast<unsigned char>(map.normalized[v])))
          return malformed("a replacement offset is outside the replacement texts or inside a character");
      }
      // seen pushes each node at most once, so the walk ends even when transitions form cycles.
      if (!seen[next]) {
        seen[next] = 1;
        stack.push_back(next);
      }
    }
  }
  return {};
}

}  // namespace

Result<Charsmap> parse_charsmap(std::string_view blob) {
  const Error cannot = Error::make("Cannot parse precompiled_charsmap");
  // The layout is a 4-byte trie size in bytes (read in host byte order), then the units, then the
  // replacement texts.
  if (blob.size() < 4) return cannot;
  uint32_t trie_size;
  std::memcpy(&trie_size, blob.data(), 4);
  const size_t n_units = trie_size / 4;
  // The check divides rather than multiplying n_units by 4, so a huge trie_size cannot overflow.
  if (n_units > (blob.size() - 4) / 4) return cannot;
  Charsmap map;
  map.units.resize(n_units);
  if (n_units) std::memcpy(map.units.data(), blob.data() + 4, n_units * 4);
  map.normalized.assign(blob.substr(4 + n_units * 4));
  if (!is_valid_utf8(map.normalized)) return cannot;
  MORVIK_TRY(check_trie(map));
  return map;
}

std::optional<std::string_view> charsmap_lookup(const Charsmap& map, std::string_view text) {
  const auto& units = map.units;
  const size_t n = units.size();
  if (n == 0) return std::nullopt;
  uint32_t node = unit_offset(units[0]);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    node ^= c;
    if (node >= n) break;
    const uint32_t u = units[node];
    if (unit_label(u) != c) break;
    node ^= unit_offset(u);
    if (node >= n) break;
    // The first leaf on the path is returned, so the shortest matching prefix wins.
    if (unit_has_leaf(u)) return replacement_at(map, unit_value(units[node]));
  }
  return std::nullopt;
}

void charsmap_normalize(const Charsmap& map, std::string_view text, std::string& out) {
  auto emit_cluster = [&](std::string_view cluster) {
    // A cluster under 6 bytes, such as "e" plus a 2-byte combining accent, is first tried whole.
    // On a miss, or when the cluster is longer, each character is looked up alone and kept
    // unchanged when it has no entry.
    if (cluster.size() < 6) {
      if (auto r = charsmap_lookup(map, cluster)) {
        out.append(*r);
        return;
      }
    }
    for (size_t i = 0; i < cluster.size();) {
      const size_t len = char_len(cluster, i);
      std::string_view ch = cluster.substr(i, len);
      if (auto r = charsmap_lookup(map, ch)) {
        out.append(*r);
      } else {
        out.append(ch);
      }
      i += len;
    }
  };
  if (text.empty()) return;
  size_t start = 0, len = 0;
  utf8proc_int32_t state = 0;
  // utf8proc's break state is carried from pair to pair, and a cluster is emitted at each break.
  // The last cluster is emitted after the loop.
  uint32_t prev = decode_at(text, 0, len);
  size_t i = len;
  while (i < text.size()) {
    const uint32_t cp = decode_at(text, i, len);
    if (utf8proc_grapheme_break_stateful(utf8proc_int32_t(prev), utf8proc_int32_t(cp), &state)) {
      emit_cluster(text.substr(start, i - start));
      start = i;
    }
    prev = cp;
    i += len;
  }
  emit_cluster(text.substr(start));
}

PrecompiledCharsmap PrecompiledCharsmap::make(Charsmap charsmap) {
  PrecompiledCharsmap p;
  p.charsmap = std::move(charsmap);
  for (unsigned b = 0; b < 128; ++b) {
    const char c = char(b);
    auto r = charsmap_lookup(p.charsmap, std::string_view(&c, 1));
    // Bytes the map leaves unchanged get no entry, so apply copies them directly.
    if (!r || *r == std::string_view(&c, 1)) continue;
    p.ascii_map[b] = std::string(*r);
    // Only printable bytes clear the flag; control bytes and DEL are handled one by one in apply
    // through ascii_map.
    if (b >= 0x20 && b <= 0x7E) p.printable_ascii_untouched = false;
  }
  if (auto r = charsmap_lookup(p.charsmap, "\r\n")) p.crlf_map = std::string(*r);
  return p;
}

void PrecompiledCharsmap::apply(std::string_view text, std::string& out) const {
  // When some printable byte has an entry, the fast path cannot copy runs, so the whole text takes
  // the cluster path.
  if (!printable_ascii_untouched) {
    charsmap_normalize(charsmap, text, out);
    return;
  }
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto printable = [](unsigned char c) { return c >= 0x20 && c <= 0x7E; };
  size_t f = 0;
  while (f < n) {
    size_t p = f;
    while (p < n && printable(t[p])) ++p;
    if (p == n) {
      out.append(text.substr(f));
      return;
    }
    if (t[p] >= 0x80) {
      // Stepping back one byte puts the printable base before a combining mark into the same
      // cluster. That byte has not been appended yet, because only text.substr(f, s - f) is.
      const size_t s = p > f ? p - 1 : p;  // a printable character before may start the cluster
      out.append(text.substr(f, s - f));
      size_t end = p;
      // The span covers the non-ASCII bytes and one printable byte after each of them, and it goes
      // on while that printable byte is followed by non-ASCII. It stops at a control byte or DEL.
      // For "é!x" the span is "é!".
      while (end < n) {
        const unsigned char c = t[end];
        if (c < 0x20 || c == 0x7F) break;
        ++end;
        if (!(c >= 0x80 || (end < n && t[end] >= 0x80))) break;
      }
      charsmap_normalize(charsmap, text.substr(s, end - s), out);
      f = end;
      continue;
    }
    out.append(text.substr(f, p - f));
    // CR LF is looked up as a pair, so a map entry for "\r\n" applies to both bytes together;
    // without one, both are kept.
    if (t[p] == '\r' && p + 1 < n && t[p + 1] == '\n') {
      if (crlf_map) {
        out.append(*crlf_map);
      } else {
        out.append("\r\n");
      }
      f = p + 2;
      continue;
    }
    // Control bytes and DEL use their precomputed replacement, or are kept.
    if (const auto& r = ascii_map[t[p]]) {
      out.append(*r);
    } else {
      out.push_back(char(t[p]));
    }
    f = p + 1;
  }
}

size_t white_space_prefix_len(std::string_view s) {
  if (s.empty()) return 0;
  size_t len;
  return is_white_space(decode_at(s, 0, len)) ? len : 0;
}

size_t white_space_suffix_len(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = s.size() - 1;
  // Step back over at most three continuation bytes to the character's start.
  for (int k = 0; k < 3 && i > 0 && is_continuation(static_cast<unsigned char>(s[i])); ++k) --i;
  size_t len;
  const uint32_t cp = decode_at(s, i, len);
  if (i + len != s.size()) return 0;  // the last bytes are no whole character
  return is_white_space(cp) ? len : 0;
}

std::string_view strip_white_space(std::string_view s, bool left, bool right) {
  if (left)
    while (size_t k = white_space_prefix_len(s)) s.remove_prefix(k);
  if (right)
    while (size_t k = white_space_suffix_len(s)) s.remove_suffix(k);
  return s;
}

namespace {

void replace_all(std::string_view text, std::string_view pattern, std::string_view content, std::string& out) {
  size_t pos = 0;
  for (;;) {
    // Callers pass a non-empty pattern: apply_norm_ops skips empty ones through unchanged_by, and
    // apply_metaspace passes a space.
    const size_t hit = text.find(pattern, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(content);
    pos = hit + pattern.size();
  }
  out.append(text.substr(pos));
}

void collapse_spaces(std::string_view text, std::string_view content, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t sp = text.find(' ', i);
    if (sp == std::string_view::npos) break;
    size_t e = sp;
    while (e < text.size() && text[e] == ' ') ++e;
    out.append(text.substr(i, sp - i));
    // A run of two or more spaces becomes content, and a single space stays: "a   b" with content
    // "_" gives "a_b".
    if (e - sp >= 2) {
      out.append(content);
    } else {
      out.push_back(' ');
    }
    i = e;
  }
  out.append(text.substr(i));
}

// Whether a step would leave `text` as it is (so the copy can be skipped).
bool unchanged_by(const NormOp& op, std::string_view text) {
  if (const auto* r = std::get_if<NormReplace>(&op))
    return r->pattern.empty() || text.find(r->pattern) == std::string_view::npos;
  if (std::holds_alternative<NormCollapseSpaces>(op)) return text.find("  ") == std::string_view::npos;
  // Prepending to empty text is skipped, so an empty text stays empty.
  if (std::holds_alternative<NormPrepend>(op)) return text.empty();
  // Strip and Precompiled steps always run.
  return false;
}

}  // namespace

std::string apply_norm_ops(const std::vector<NormOp>& ops, std::string_view text) {
  std::string cur(text), next;
  for (const NormOp& op : ops) {
    if (unchanged_by(op, cur)) continue;
    next.clear();
    if (const auto* p = std::get_if<NormPrepend>(&op)) {
      next.reserve(p->prepend.size() + cur.size());
      next.append(p->prepend);
      next.append(cur);
    } else if (const auto* r = std::get_if<NormReplace>(&op)) {
      replace_all(cur, r->pattern, r->content, next);
    } else if (const auto* c = std::get_if<NormCollapseSpaces>(&op)) {
      collapse_spaces(cur, c->content, next);
    } else if (const auto* s = std::get_if<NormStrip>(&op)) {
      next.assign(strip_white_space(cur, s->left, s->right));
    } else if (const auto* pc = std::get_if<NormPrecompiled>(&op)) {
      pc->map.apply(cur, next);
    }
    // Swapping keeps the capacity of both buffers for the next step.
    cur.swap(next);
  }
  return cur;
}

std::string apply_metaspace(std::string_view text, uint8_t metaspace_split, uint8_t prepend_scheme, bool is_first) {
  // With the step present, the split flag's value does not change this output.
  if (metaspace_split == kNoMetaspace) return std::string(text);
  std::string out;
  // The mark is prepended only to non-empty text that does not already begin with a space or the
  // mark, since a leading space becomes the mark anyway. With "always", "hi there" gives
  // "▁hi▁there", and " hi" gives "▁hi" with one mark.
  const bool prepend = (prepend_scheme == kPrependAlways || (prepend_scheme == kPrependFirst && is_first)) &&
                       !text.empty() && text[0] != ' ' && !text.starts_with(kMetaspace);
  if (prepend) out.append(kMetaspace);
  replace_all(text, " ", kMetaspace, out);
  return out;
}

}  // namespace morvik::bpe
