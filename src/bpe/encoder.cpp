#include "bpe/encoder.h"

#include <algorithm>
#include <cstring>

#include "bpe/nfc.h"
#include "bpe/whole_tokens.h"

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

void Encoder::encode_with_added_tokens(std::string_view text, std::vector<TokenId>& out) {
  if (text.empty()) return;
  const Model& m = *model_;
  if (!m.added_matcher) {
    encode_segment(text, out);
    return;
  }
  const AhoCorasick& ac = *m.added_matcher;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto found = ac.find(text, pos);
    if (!found) break;
    encode_segment(text.substr(pos, found->start - pos), out);
    out.push_back(m.added_tokens[found->pattern].second);
    pos = found->end;
  }
  if (pos < text.size()) encode_segment(text.substr(pos), out);
}

namespace {

[[gnu::noinline]] void append_several(std::vector<TokenId>& out, const TokenId* src, size_t n) {
  out.insert(out.end(), src, src + n);
}

// Most pretokens are one id: that case stays inline in the lookup (it was a
// call of its own, an eighth of the instructions of a cold pass on English).
[[gnu::always_inline]] inline void append_ids(std::vector<TokenId>& out, const TokenId* src, size_t n) {
  if (n == 1) [[likely]] {
    out.push_back(*src);
    return;
  }
  append_several(out, src, n);
}

// Pretokens travel through a short queue between the scanner and the cache:
// each one's cache slot is prefetched when it enters and looked up when it
// leaves, so the lookups (random accesses into a table far larger than the
// L2 cache once many distinct pretokens were seen) overlap instead of
// stalling one after another. Measured with r50k on 16 MiB of each corpus
// (bench_encode, one thread): warm 1.3x (en), 1.4x (code), 1.9x (multi);
// cold 1.1-1.4x.
constexpr size_t kQueue = 8;

}  // namespace

Encoder::PendingPretoken Encoder::prepare_pretoken(const char* data, size_t size) const {
  PendingPretoken p{data, size, {}, 0};
  if (size <= kShortKeyMax) {
    p.key = short_pretoken_key(std::string_view(data, size));
    p.hash = Key128Traits::hash(p.key);
    pretoken_cache_short.prefetch(p.hash);
  } else {
    p.hash = hash_bytes(std::string_view(data, size));
    pretoken_cache_long.prefetch(p.hash);
  }
  return p;
}

void Encoder::encode_segment(std::string_view text, std::vector<TokenId>& out) {
  if (text.empty()) return;
  const Model& m = *model_;
  if (m.nfc && !is_ascii(text) && is_valid_utf8(text) && nfc_normalize(text, nfc_text, nfc_codepoints)) {
    // nfc_text is only rewritten by the next segment, after this one is done.
    text = nfc_text;
  }
  const char* base = text.data();
  PendingPretoken queue[kQueue];
  size_t head = 0, count = 0;
  pretokenize::for_each_pretoken(m.pretokenizer_kind, text, [&](size_t offset, size_t length) {
    if (count == kQueue) {
      encode_pretoken(queue[head], out);
      queue[head] = prepare_pretoken(base + offset, length);
      head = (head + 1) % kQueue;
    } else {
      queue[(head + count++) % kQueue] = prepare_pretoken(base + offset, length);
    }
  });
  for (; count > 0; --count, head = (head + 1) % kQueue) encode_pretoken(queue[head], out);
}

inline void Encoder::encode_pretoken(const PendingPretoken& p, std::vector<TokenId>& out) {
  const size_t n = p.size;
  const std::string_view piece(p.data, n);
  const CacheSlice* hit =
      n <= kShortKeyMax ? pretoken_cache_short.find(p.key, p.hash) : pretoken_cache_long.find(piece, p.hash);
  if (hit) {
    append_ids(out, cache_arena.data() + hit->start, hit->length);
    return;
  }

  const Model& m = *model_;
  std::optional<TokenId> whole;
  if (m.whole_tokens && (m.ignore_merges || n >= 2)) {
    // Single bytes stay with the byte remapping unless ignore_merges asks
    // for the vocabulary's own id.
    if (const TokenId* id = m.whole_tokens->find(piece, p.key, p.hash)) whole = *id;
  } else if (m.ignore_merges) {
    whole = m.bytes_to_id.find(piece);
  }
  if (whole) {
    symbols_buffer.assign(1, *whole);
  } else {
    symbols_buffer.resize(n);
    TokenId* sym = symbols_buffer.data();
    const auto* bytes = reinterpret_cast<const uint8_t*>(p.data);
    if (m.byte_remapping) {
      const auto& table = m.byte_remapping->table;
      for (size_t i = 0; i < n; ++i) sym[i] = table[bytes[i]];
    } else {
      for (size_t i = 0; i < n; ++i) sym[i] = bytes[i];
    }
    bpe_merge_symbols_with_scratch(m.merges, symbols_buffer, scratch);
  }

  const size_t len = symbols_buffer.size();
  if (len > cache_arena_limit) {
    // Cannot be addressed by a 32-bit slice: emit without caching.
    out.insert(out.end(), symbols_buffer.begin(), symbols_buffer.end());
    return;
  }
  if (cache_arena.size() + len > cache_arena_limit) {
    // Start the caches over rather than wrap 32-bit offsets; the ids are the
    // same, only earlier work is forgotten.
    cache_arena.clear();
    pretoken_cache_short.clear();
    pretoken_cache_long.clear();
  }
  const CacheSlice slice{uint32_t(cache_arena.size()), uint32_t(len)};
  cache_arena.insert(cache_arena.end(), symbols_buffer.begin(), symbols_buffer.end());
  if (n <= kShortKeyMax) pretoken_cache_short.insert(p.key, p.hash, slice);
  else pretoken_cache_long.insert(piece, p.hash, slice);
  append_ids(out, symbols_buffer.data(), len);
}

}  // namespace morvik::bpe
