#include "bpe/encoder.h"

#include <algorithm>
#include <cstring>

#include "bpe/nfc.h"
#include "bpe/mod.h"
#include "bpe/whole_tokens.h"
#include "common/utf8.h"
#include "pretokenize/unicode.h"

namespace morvik::bpe {

namespace {

// A 16-byte load at p stays inside p's 4096-byte page.
inline bool load16_stays_in_page(const char* p) { return (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 16; }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOverreadAllowed = false;  // the sanitizer would flag the in-page over-read
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kOverreadAllowed = false;
#else
constexpr bool kOverreadAllowed = true;
#endif
#else
constexpr bool kOverreadAllowed = true;
#endif

}  // namespace

Key128 short_pretoken_key(std::string_view s) {
  const size_t n = s.size();
  uint64_t lo, hi;
  if (kOverreadAllowed && load16_stays_in_page(s.data())) {
    // The bytes past the pretoken belong to the same page, so the load cannot
    // fault; they are masked off below.
    std::memcpy(&lo, s.data(), 8);
    std::memcpy(&hi, s.data() + 8, 8);
  } else {
    char buf[16] = {};
    std::memcpy(buf, s.data(), n);
    std::memcpy(&lo, buf, 8);
    std::memcpy(&hi, buf + 8, 8);
  }
  if (n < 8) {
    lo &= (uint64_t{1} << (8 * n)) - 1;
    hi = 0;
  } else {
    hi &= (uint64_t{1} << (8 * (n - 8))) - 1;  // n - 8 <= 7
  }
  hi |= uint64_t(n) << 56;
  return Key128{lo, hi};
}

namespace {

// The UTF-8 character at the start of `s`: its length, or 0 when `s` does
// not start with a well-formed one.
size_t decode_utf8(std::string_view s, uint32_t& cp) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[0];
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the White_Space character that ends at `end` (0 if none).
size_t space_before(std::string_view text, size_t end) {
  if (end == 0) return 0;
  size_t start = end - 1;
  // Step back over at most three continuation bytes to the lead byte.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  uint32_t cp;
  const size_t len = decode_utf8(text.substr(start, end - start), cp);
  if (len != end - start) return 0;
  return pretokenize::class_of(cp) == pretokenize::CharClass::Space ? len : 0;
}

// Length of the White_Space character that starts at `pos` (0 if none).
size_t space_at(std::string_view text, size_t pos) {
  uint32_t cp;
  const size_t len = decode_utf8(text.substr(pos, std::min<size_t>(4, text.size() - pos)), cp);
  if (len == 0) return 0;
  return pretokenize::class_of(cp) == pretokenize::CharClass::Space ? len : 0;
}

}  // namespace

void Encoder::encode_with_added_tokens(std::string_view text, std::vector<TokenId>& out, bool continues) {
  const Model& m = *model_;
  encode_split_at(text, m.added_tokens, m.added_strip, m.added_matcher.get(), out, continues);
}

void Encoder::encode(std::string_view text, bool special, std::vector<TokenId>& out, bool continues) {
  const Model& m = *model_;
  if (special) encode_split_at(text, m.added_tokens, m.added_strip, m.added_matcher.get(), out, continues);
  else encode_split_at(text, m.ordinary_added_tokens, m.ordinary_strip, m.ordinary_matcher.get(), out, continues);
}

void Encoder::encode_split_at(std::string_view text, const std::vector<std::pair<ByteStr, TokenId>>& tokens,
                              const std::vector<uint8_t>& strips, const AhoCorasick* matcher,
                              std::vector<TokenId>& out, bool continues) {
  if (text.empty()) return;
  if (!matcher) {
    encode_segment(text, out, continues);
    return;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    const auto found = matcher->find(text, pos);
    if (!found) break;
    size_t start = found->start, end = found->end;
    const uint8_t strip = strips[found->pattern];
    // A stripping token takes the white space beside it, but never text that
    // an earlier match already took.
    if (strip & kStripLeft)
      while (size_t k = space_before(text.substr(pos), start - pos)) start -= k;
    if (strip & kStripRight) {
      while (end < text.size()) {
        const size_t k = space_at(text, end);
        if (k == 0) break;
        end += k;
      }
    }
    encode_segment(text.substr(pos, start - pos), out, continues && pos == 0);
    out.push_back(tokens[found->pattern].second);
    pos = end;
  }
  if (pos < text.size()) encode_segment(text.substr(pos), out, continues && pos == 0);
}

namespace {

// The single-byte tokens of `n` bytes, into `out`.
void byte_symbols(const Model& m, const char* data, size_t n, TokenId* out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (m.byte_remapping) {
    const auto& table = m.byte_remapping->table;
    for (size_t i = 0; i < n; ++i) out[i] = table[bytes[i]];
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = bytes[i];
  }
}

[[gnu::noinline]] void append_several(std::vector<TokenId>& out, const TokenId* src, size_t n) {
  out.insert(out.end(), src, src + n);
}

// Pretokens go from the scanner to the cache in batches: the scanner's loop
// only records spans; a batch then has every cache slot prefetched (the
// lookups, random accesses into a table far larger than the L2 cache once
// many distinct pretokens were seen, overlap instead of stalling one after
// another) and is looked up in a second loop. Two small loops keep their
// state in registers where one loop holding the scanner, a queue and the
// output spilled it on every pretoken: on a cold pass over English (cl100k
// ranks, 1 MiB) about 235 -> 195 instructions per pretoken, measured
// with bench/callgrind_encode.sh.
constexpr size_t kBatch = 32;
// Room for a batch's missed ids that stays allocated between batches.
constexpr size_t kKeptMissIds = size_t{1} << 16;

}  // namespace

// Inlined into the scanner's callback: as a call of its own (a 40-byte
// record returned through memory, then copied into the queue) its entry and
// exit were a sixth of its cost.
[[gnu::always_inline]] inline void Encoder::prepare_pretoken(const char* data, size_t size,
                                                             PendingPretoken& p) const {
  p.data = data;
  p.size = size;
  if (size <= kShortKeyMax) [[likely]] {
    p.key = short_pretoken_key(std::string_view(data, size));
    p.hash = Key128Traits::hash(p.key);
    pretoken_cache_short.prefetch(p.hash);
  } else {
    p.hash = hash_bytes(std::string_view(data, size));
    pretoken_cache_long.prefetch(p.hash);
  }
}

void Encoder::encode_segment(std::string_view text, std::vector<TokenId>& out, bool continues) {
  if (text.empty()) return;
  const Model& m = *model_;
  if (m.nfc && !is_ascii(text) && is_valid_utf8(text) && nfc_normalize(text, nfc_text, nfc_codepoints)) {
    // nfc_text is only rewritten by the next segment, after this one is done.
    text = nfc_text;
  }
  if (m.prefix_space_segment && !continues && text.front() != ' ') {
    prefixed_segment.assign(1, ' ');
    prefixed_segment.append(text);
    text = prefixed_segment;
  }
  const char* base = text.data();
  Span spans[kBatch];
  size_t count = 0;
  pretokenize::for_each_pretoken(m.pretokenizer_kind, text, [&](size_t offset, size_t length) {
    spans[count] = Span{base + offset, length};
    if (++count == kBatch) [[unlikely]] {
      encode_spans(spans, kBatch, out);
      count = 0;
    }
  });
  if (count) encode_spans(spans, count, out);
}

[[gnu::noinline]] void Encoder::encode_spans(const Span* spans, size_t n, std::vector<TokenId>& out) {
  PendingPretoken pending[kBatch];
  for (size_t i = 0; i < n; ++i) prepare_pretoken(spans[i].data, spans[i].size, pending[i]);
  const Model& m = *model_;
  if (m.ranked_merges || m.merges.probe_bytes() <= batch_misses_min_bytes) {
    for (size_t i = 0; i < n; ++i)
      if (!emit_cached(pending[i], out)) [[unlikely]]
        encode_uncached(pending[i], out);
    return;
  }
  // A miss leaves a gap in `out` (its position is noted) that is filled once
  // every miss of the batch is worked out.
  Miss misses[kBatch];
  size_t miss_count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!emit_cached(pending[i], out)) [[unlikely]]
      misses[miss_count++] = Miss{uint32_t(i), out.size(), 0, 0};
  }
  if (miss_count) [[unlikely]]
    encode_misses(pending, misses, miss_count, out);
}

// The cache hit stays inline in the scanner's loop; everything a miss needs
// (merging, inserting, the budget) is out of line, so the hit pays no entry
// and exit of a large function (about 18 instructions per pretoken).
[[gnu::always_inline]] inline bool Encoder::emit_cached(const PendingPretoken& p, std::vector<TokenId>& out) {
  const size_t n = p.size;
  const CacheSlice* hit = n <= kShortKeyMax ? pretoken_cache_short.find(p.key, p.hash)
                                            : pretoken_cache_long.find(std::string_view(p.data, n), p.hash);
  if (!hit) [[unlikely]]
    return false;
  if (hit->length == 1) [[likely]] {
    out.push_back(hit->start);
  } else {
    append_several(out, cache_arena.data() + hit->start, hit->length);
  }
  return true;
}

// The misses of a batch, worked out together: their whole-token lookups are
// all issued before any is waited on, and the short ones are merged side by
// side (bpe_merge_short_many), so that the table lookups of several
// pretokens, which miss the CPU caches on text not seen before, overlap
// instead of stalling one after another (cold multilingual text, llama3:
// about a fifth faster; a 200 kB random base64 document: about half).
// Their ids then go into the gaps the batch left in `out`, and are cached.
[[gnu::noinline]] void Encoder::encode_misses(const PendingPretoken* pending, Miss* misses, size_t miss_count,
                                              std::vector<TokenId>& out) {
  const Model& m = *model_;
  size_t bound = 0;  // no pretoken has more ids than bytes, plus a prefix space
  for (size_t j = 0; j < miss_count; ++j) bound += pending[misses[j].pretoken].size + 1;

  // The lookups of the misses that may be answered whole, issued together.
  if (m.whole_tokens) {
    for (size_t j = 0; j < miss_count; ++j) {
      const PendingPretoken& p = pending[misses[j].pretoken];
      const WholeTokenIndex* whole = whole_index_for(p);
      if (!whole) continue;
      if (p.size <= WholeTokenIndex::kShortMax) whole->short_tokens.prefetch(p.hash);
      else whole->long_tokens.prefetch(p.hash);
    }
  }

  // Every miss's ids go to miss_ids, whose room is reserved up front: the
  // short merges work in place there.
  if (miss_ids.size() < bound) miss_ids.resize(bound);
  TokenId* ids = miss_ids.data();
  size_t used = 0;
  TokenId* seqs[kBatch];
  uint32_t lens[kBatch];
  uint32_t stream_of[kBatch];
  size_t streams = 0;
  // Short pretokens merge side by side; the rest take the one-at-a-time path.
  for (size_t j = 0; j < miss_count; ++j) {
    Miss& miss = misses[j];
    const PendingPretoken& p = pending[miss.pretoken];
    const std::string_view piece(p.data, p.size);
    miss.start = used;
    const bool prefixed = m.prefix_space_pretoken && piece.front() != ' ';
    const WholeTokenIndex* whole = whole_index_for(p);
    if (const TokenId* id = whole ? whole->find(piece, p.key, p.hash) : nullptr) {
      ids[used++] = *id;
    } else if (!prefixed && p.size <= kMergeShortMax) {
      TokenId* sym = ids + used;
      byte_symbols(m, p.data, p.size, sym);
      seqs[streams] = sym;
      lens[streams] = uint32_t(p.size);
      stream_of[streams++] = uint32_t(j);
      used += p.size;  // the merged length is known only after merging
    } else {
      merge_miss(p);
      std::copy(symbols_buffer.begin(), symbols_buffer.end(), ids + used);
      used += symbols_buffer.size();
    }
    miss.length = used - miss.start;
  }
  if (streams) {
    bpe_merge_short_many(m.merges, seqs, lens, streams);
    for (size_t k = 0; k < streams; ++k) misses[stream_of[k]].length = lens[k];
  }

  // Fill the gaps from the last one back: the ids after a gap move right by
  // the lengths of the gaps up to it.
  size_t extra = 0;
  for (size_t j = 0; j < miss_count; ++j) extra += misses[j].length;
  size_t end = out.size();
  out.resize(end + extra);
  TokenId* o = out.data();
  for (size_t j = miss_count; j-- > 0;) {
    const Miss& miss = misses[j];
    std::memmove(o + miss.at + extra, o + miss.at, (end - miss.at) * sizeof(TokenId));
    extra -= miss.length;
    std::memcpy(o + miss.at + extra, ids + miss.start, miss.length * sizeof(TokenId));
    end = miss.at;
  }
  // A pretoken that missed twice in the batch was merged twice; it is
  // cached once.
  for (size_t j = 0; j < miss_count; ++j) {
    const PendingPretoken& p = pending[misses[j].pretoken];
    if (p.size <= kShortKeyMax ? pretoken_cache_short.find(p.key, p.hash) != nullptr
                               : pretoken_cache_long.find(std::string_view(p.data, p.size), p.hash) != nullptr)
      continue;
    cache_insert(p, ids + misses[j].start, misses[j].length);
  }
  // A very long pretoken grew the buffer: it is not kept for the next batch.
  if (miss_ids.size() > kKeptMissIds) std::vector<TokenId>().swap(miss_ids);
}

// The whole-token index when a missed pretoken is looked up there before
// merging, else null. Single bytes stay with the byte remapping unless
// ignore_merges asks for the vocabulary's own id; a pretoken that takes the
// prefix space is merged with it.
const WholeTokenIndex* Encoder::whole_index_for(const PendingPretoken& p) const {
  const Model& m = *model_;
  if (!m.whole_tokens || (m.prefix_space_pretoken && p.data[0] != ' ')) return nullptr;
  return m.ignore_merges || p.size >= 2 ? m.whole_tokens.get() : nullptr;
}

// symbols_buffer = a missed pretoken's ids by merging (its whole-token
// lookup, where one applies, already failed).
void Encoder::merge_miss(const PendingPretoken& p) {
  const Model& m = *model_;
  if (m.prefix_space_pretoken && p.data[0] != ' ') {
    // The cache stays keyed by the pretoken as the text holds it; the
    // vocabulary is asked for the prefixed bytes.
    prefixed_text.assign(1, ' ');
    prefixed_text.append(p.data, p.size);
    merge_symbols(prefixed_text.data(), prefixed_text.size(), /*whole_checked=*/false);
  } else {
    merge_symbols(p.data, p.size, /*whole_checked=*/m.whole_tokens != nullptr);
  }
}

// One miss on its own: merged, cached and appended.
[[gnu::noinline]] void Encoder::encode_uncached(const PendingPretoken& p, std::vector<TokenId>& out) {
  const WholeTokenIndex* whole = whole_index_for(p);
  if (const TokenId* id = whole ? whole->find(std::string_view(p.data, p.size), p.key, p.hash) : nullptr) {
    symbols_buffer.assign(1, *id);
  } else {
    merge_miss(p);
  }
  cache_insert(p, symbols_buffer.data(), symbols_buffer.size());
  if (symbols_buffer.size() == 1) out.push_back(symbols_buffer[0]);
  else append_several(out, symbols_buffer.data(), symbols_buffer.size());
}

// Caches a pretoken's ids (`ids` may not point into the cache arena). The
// pretoken must not be in the cache.
void Encoder::cache_insert(const PendingPretoken& p, const TokenId* ids, size_t len) {
  const size_t n = p.size;
  const std::string_view piece(p.data, n);
  const size_t key_bytes = n <= kShortKeyMax ? 0 : n;
  // Not addressable by a 32-bit slice, or too large for the budget: not cached.
  if (len > cache_arena_limit || len * sizeof(TokenId) + key_bytes > cache_budget_bytes / 4) return;
  if (len == 1) {
    // The id goes into the slot itself: nothing in the arena.
    const size_t growth =
        n <= kShortKeyMax ? pretoken_cache_short.growth_bytes() : pretoken_cache_long.growth_bytes(n);
    if (cache_memory_bytes() + growth > cache_budget_bytes) release_caches();
    const CacheSlice slice{ids[0], 1};
    if (n <= kShortKeyMax) pretoken_cache_short.insert(p.key, p.hash, slice);
    else pretoken_cache_long.insert(piece, p.hash, slice);
    return;
  }
  if (cache_arena.size() + len > cache_arena_limit) {
    // Start the caches over rather than wrap 32-bit offsets; the ids are the
    // same, only earlier work is forgotten.
    cache_arena.clear();
    pretoken_cache_short.clear();
    pretoken_cache_long.clear();
  }
  {
    // What this insertion may allocate: the arena and the map it goes to
    // grow by doubling.
    size_t growth = n <= kShortKeyMax ? pretoken_cache_short.growth_bytes() : pretoken_cache_long.growth_bytes(n);
    if (cache_arena.size() + len > cache_arena.capacity())
      growth += std::max(cache_arena.capacity(), len) * sizeof(TokenId);
    if (cache_memory_bytes() + growth > cache_budget_bytes) release_caches();
  }
  const CacheSlice slice{uint32_t(cache_arena.size()), uint32_t(len)};
  cache_arena.insert(cache_arena.end(), ids, ids + len);
  if (n <= kShortKeyMax) pretoken_cache_short.insert(p.key, p.hash, slice);
  else pretoken_cache_long.insert(piece, p.hash, slice);
}

size_t Encoder::cache_memory_bytes() const noexcept {
  return cache_arena.capacity() * sizeof(TokenId) + pretoken_cache_short.memory_bytes() +
         pretoken_cache_long.memory_bytes();
}

void Encoder::release_caches() {
  std::vector<TokenId>().swap(cache_arena);
  pretoken_cache_short.release();
  pretoken_cache_long.release();
}

void Encoder::set_cache_budget(size_t bytes) {
  cache_budget_bytes = bytes;
  if (cache_memory_bytes() > bytes) release_caches();
}

// symbols_buffer = the BPE result of `n` bytes. `whole_checked`: the caller
// already asked the whole-token index for these bytes.
void Encoder::merge_symbols(const char* data, size_t n, bool whole_checked) {
  const Model& m = *model_;
  std::optional<TokenId> whole;
  if (m.ignore_merges && !whole_checked) whole = m.bytes_to_id.find(std::string_view(data, n));
  if (whole) {
    symbols_buffer.assign(1, *whole);
    return;
  }
  symbols_buffer.resize(n);
  byte_symbols(m, data, n, symbols_buffer.data());
  if (m.ranked_merges) bpe_merge_symbols_ranked(*m.ranked_merges, symbols_buffer);
  else bpe_merge_symbols_with_scratch(m.merges, symbols_buffer, scratch);
}

}  // namespace morvik::bpe
