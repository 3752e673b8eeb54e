#include "bpe/sentencepiece.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.h"

namespace morvik::bpe {

namespace {

constexpr uint8_t kMarkLead = 0xE2;
constexpr char kBoundaryCandidates[8] = {'.', ',', '"', ')', ';', ':', '!', '?'};
constexpr char kSeparatorCandidates[SentencePieceBPE::kSeparators] = {
    '\n', '\t', '\r', '.', ',', '"', ')', ';', ':', '!', '?', '_', '-', '/', '(', '|', '<', '>', '`', '='};

// Bytes the unit cutter looks at: ASCII bytes that are neither letters nor
// digits (space, control bytes, punctuation) and the mark's lead byte.
inline bool is_cut_candidate(uint8_t b) {
  if (b >= 0x80) return b == 0xE2;
  return !((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'));
}

bool is_mark_at(const unsigned char* t, size_t n, size_t c) {
  return c + 2 < n && t[c] == 0xE2 && t[c + 1] == 0x96 && t[c + 2] == 0x81;
}

size_t utf8_len_at(const unsigned char* t, size_t n, size_t i) {
  const unsigned char c = t[i];
  size_t len = c < 0xC2 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 1;
  if (i + len > n) return 1;
  for (size_t k = 1; k < len; ++k)
    if ((t[i + k] & 0xC0) != 0x80) return 1;
  return len;
}

// The short key: bytes from the least significant end, byte 15 the length.
// Bit 7 of byte 15 marks a unit whose spaces are literal (see unit_key).
Key128 pack_short_key(std::string_view s, bool literal_spaces) {
  unsigned char buf[16] = {};
  std::memcpy(buf, s.data(), s.size());
  buf[15] = static_cast<unsigned char>(s.size() | (literal_spaces ? 0x80 : 0));
  Key128 k;
  std::memcpy(&k.lo, buf, 8);
  std::memcpy(&k.hi, buf + 8, 8);
  return k;
}

// Most cached units are one to three ids: a loop beats a call to memmove.
__attribute__((always_inline)) inline void append_ids(std::vector<TokenId>& out, const TokenId* src, size_t n) {
  if (n <= 4) {
    for (size_t i = 0; i < n; ++i) out.push_back(src[i]);
  } else {
    out.insert(out.end(), src, src + n);
  }
}

size_t slot_of(const Key128& k) { return size_t(((k.lo ^ k.hi) * 0x9E3779B97F4A7C15ull) >> 44); }

inline uint64_t load_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// True when some byte of x is a space.
inline bool has_space(uint64_t x) {
  const uint64_t y = x ^ 0x2020202020202020ull;
  return ((y - 0x0101010101010101ull) & ~y & 0x8080808080808080ull) != 0;
}

// pack_short_key for the unit [s, s + len) of t, 1 <= len <= 15, when 16
// bytes from s are readable: two loads and masks instead of a copy.
inline Key128 pack_short_key_at(const unsigned char* t, size_t s, size_t len, bool raw) {
  uint64_t lo = load_u64(t + s), hi = load_u64(t + s + 8);
  if (len < 8) {
    lo &= (uint64_t{1} << (8 * len)) - 1;
    hi = 0;
  } else {
    hi &= (uint64_t{1} << (8 * (len - 8))) - 1;  // len - 8 <= 7
  }
  const bool literal = !raw && (has_space(lo) || has_space(hi));
  hi |= uint64_t(len | (literal ? 0x80 : 0)) << 56;
  return Key128{lo, hi};
}

// The same for a unit ending at e, when the 16 bytes before e are readable
// (the last units of a piece): load those and shift the unit down.
inline Key128 pack_short_key_before(const unsigned char* t, size_t e, size_t len, bool raw) {
  const uint64_t a = load_u64(t + e - 16), b = load_u64(t + e - 8);
  const unsigned sh = unsigned(16 - len) * 8;  // 8 to 120
  uint64_t lo, hi;
  if (sh >= 64) {
    lo = b >> (sh - 64);
    hi = 0;
  } else {
    lo = (a >> sh) | (b << (64 - sh));
    hi = b >> sh;
  }
  const bool literal = !raw && (has_space(lo) || has_space(hi));
  hi |= uint64_t(len | (literal ? 0x80 : 0)) << 56;
  return Key128{lo, hi};
}

}  // namespace

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

ZeroedMapping::ZeroedMapping(size_t bytes) {
  length_ = bytes + kHugePage;
  base_ = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    throw std::bad_alloc();
  }
  const uintptr_t p = reinterpret_cast<uintptr_t>(base_);
  data_ = reinterpret_cast<void*>((p + kHugePage - 1) & ~(kHugePage - 1));
#ifdef MADV_HUGEPAGE
  ::madvise(data_, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
}

ZeroedMapping::~ZeroedMapping() {
  if (base_) ::munmap(base_, length_);
}

ZeroedMapping::ZeroedMapping(ZeroedMapping&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)), length_(std::exchange(o.length_, 0)),
      data_(std::exchange(o.data_, nullptr)) {}

ZeroedMapping& ZeroedMapping::operator=(ZeroedMapping&& o) noexcept {
  if (this != &o) {
    if (base_) ::munmap(base_, length_);
    base_ = std::exchange(o.base_, nullptr);
    length_ = std::exchange(o.length_, 0);
    data_ = std::exchange(o.data_, nullptr);
  }
  return *this;
}

EncodeState::EncodeState()
    : slot_memory(kUnitSlots * (sizeof(Key128) + sizeof(UnitSlice))),
      slot_keys(static_cast<Key128*>(slot_memory.data())),
      slot_values(reinterpret_cast<UnitSlice*>(static_cast<char*>(slot_memory.data()) + kUnitSlots * sizeof(Key128))) {
  // Reserved, not touched: growing by doubling would copy the whole arena
  // and fault its pages in again each time.
  arena.reserve(size_t{1} << 20);
}

void EncodeState::reset_caches() {
  arena.clear();
  unit_cache_short.clear();
  unit_cache_long.clear();
  std::memset(static_cast<void*>(slot_keys), 0, kUnitSlots * sizeof(Key128));
  std::memset(static_cast<void*>(slot_values), 0, kUnitSlots * sizeof(UnitSlice));
}

void SentencePieceBPE::finalize_speed_paths() {
  // The ids that spell one mark.
  metaspace_ids.clear();
  if (const TokenId* id = bytes_to_id.find(kMetaspace)) {
    metaspace_ids.push_back(*id);
  } else {
    for (unsigned char b : kMetaspace)
      if (byte_fallback[b].found) metaspace_ids.push_back(byte_fallback[b].id);
  }

  for (unsigned c = 0; c < 128; ++c) {
    const char ch = char(c);
    if (const TokenId* id = bytes_to_id.find(std::string_view(&ch, 1))) {
      ascii_ids[c] = {true, *id};
    } else {
      ascii_ids[c] = byte_fallback[c];
    }
  }

  bmp_ids.assign(0x10000, NO_TOKEN);
  for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char buf[3];
    size_t n;
    if (cp < 0x800) {
      buf[0] = char(0xC0 | (cp >> 6));
      buf[1] = char(0x80 | (cp & 0x3F));
      n = 2;
    } else {
      buf[0] = char(0xE0 | (cp >> 12));
      buf[1] = char(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = char(0x80 | (cp & 0x3F));
      n = 3;
    }
    if (const TokenId* id = bytes_to_id.find(std::string_view(buf, n))) bmp_ids[cp] = *id;
  }

  {
    TokenId letter_ids[SpLetterPairs::kSize];
    for (unsigned c = 0; c < 128; ++c) letter_ids[c] = ascii_ids[c].found ? ascii_ids[c].id : NO_TOKEN;
    letter_ids[SpLetterPairs::kMark] = metaspace_ids.size() == 1 ? metaspace_ids[0] : NO_TOKEN;
    letter_pairs = SpLetterPairs::of(merges, letter_ids, id_to_bytes.size());
  }

  added_matcher.reset();
  if (!raw_added_tokens.empty()) {
    std::vector<std::string_view> patterns;
    patterns.reserve(raw_added_tokens.size());
    for (const auto& t : raw_added_tokens) patterns.push_back(t.content);
    added_matcher = std::make_shared<const AhoCorasick>(patterns);
  }

  // A token that holds a mark after another character could be merged
  // across a word boundary: then no cut is safe.
  auto spans_boundary = [](std::string_view e) {
    for (size_t p = e.find(kMetaspace, 1); p != std::string_view::npos; p = e.find(kMetaspace, p + 1)) {
      if (p < 3 || e.substr(p - 3, 3) != kMetaspace) return true;
    }
    return false;
  };
  if (metaspace_split == 1) {
    unit_mode = 1;
  } else {
    unit_mode = 0;
    for (const ByteStr& e : id_to_bytes) {
      std::string_view v = view(e);
      if (v.size() > 3 && is_valid_utf8(v) && spans_boundary(v)) {
        unit_mode = 2;
        break;
      }
    }
  }

  speed_mode = kNoFastPath;
  if (unit_mode != 2 && normalized_added_tokens.empty()) {
    constexpr uint8_t kNone = 254;
    uint8_t scheme = kNone;
    if (metaspace_split != kNoMetaspace)
      scheme = prepend_scheme == kPrependNever ? 0 : prepend_scheme == kPrependAlways ? 2 : 3;
    auto is_space_to_mark = [](const NormOp& op) {
      const auto* r = std::get_if<NormReplace>(&op);
      return r && r->pattern == " " && r->content == kMetaspace;
    };
    if (ops.empty()) {
      speed_mode = scheme == kNone ? kNoFastPath : scheme;
    } else if (ops.size() == 1 && is_space_to_mark(ops[0])) {
      speed_mode = scheme == kNone ? 0 : scheme;
    } else if (ops.size() == 2 && std::holds_alternative<NormPrepend>(ops[0]) &&
               std::get<NormPrepend>(ops[0]).prepend == kMetaspace && is_space_to_mark(ops[1])) {
      speed_mode = metaspace_split != 1 ? 1 : kNoFastPath;
    }
  }

  // Adjacent byte pairs inside any token: a cut between k and b is safe when
  // no token holds the pair (k, b), since no merge can then join them.
  std::vector<uint64_t> pairs(256 * 256 / 64, 0);
  for (const ByteStr& e : id_to_bytes) {
    std::string_view v = view(e);
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      const unsigned idx = unsigned(uint8_t(v[i])) * 256 + uint8_t(v[i + 1]);
      pairs[idx >> 6] |= uint64_t{1} << (idx & 63);
    }
  }
  boundary_bytes.fill(0);
  for (auto& m : boundary_masks) m.fill(0);
  for (size_t j = 0; j < 8; ++j) {
    const uint8_t b = uint8_t(kBoundaryCandidates[j]);
    std::array<uint64_t, 4> mask{};
    bool any = false;
    for (unsigned k = 0; k < 256; ++k) {
      const unsigned idx = k * 256 + b;
      if (!((pairs[idx >> 6] >> (idx & 63)) & 1)) {
        mask[k >> 6] |= uint64_t{1} << (k & 63);
        any = true;
      }
    }
    if (any) {
      boundary_bytes[j] = b;
      boundary_masks[b] = mask;
    }
  }
  // Separators: text is full of line breaks and tabs that few tokens hold;
  // cutting around them keeps units short and repeated.
  separator_bytes.fill(0);
  separator_slot.fill(0);
  for (auto& m : separator_after_masks) m.fill(0);
  for (size_t j = 0; j < kSeparators; ++j) {
    const uint8_t x = uint8_t(kSeparatorCandidates[j]);
    std::array<uint64_t, 4> before{}, after{};
    bool any = false;
    for (unsigned k = 0; k < 256; ++k) {
      const unsigned ib = k * 256 + x, ia = unsigned(x) * 256 + k;
      if (!((pairs[ib >> 6] >> (ib & 63)) & 1)) {
        before[k >> 6] |= uint64_t{1} << (k & 63);
        any = true;
      }
      if (!((pairs[ia >> 6] >> (ia & 63)) & 1)) {
        after[k >> 6] |= uint64_t{1} << (k & 63);
        any = true;
      }
    }
    if (any) {
      separator_bytes[j] = x;
      separator_slot[x] = uint8_t(j + 1);
      boundary_masks[x] = before;
      separator_after_masks[j] = after;
    }
  }
}

void SentencePieceBPE::init_symbols(std::string_view text, bool raw, std::vector<TokenId>& symbols) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // A mark is nearly always one token: one push instead of a range insert
  // (a call to memmove per space).
  const bool one_mark = metaspace_ids.size() == 1;
  const TokenId mark = one_mark ? metaspace_ids[0] : NO_TOKEN;
  auto push_mark = [&] {
    if (one_mark) {
      symbols.push_back(mark);
    } else {
      symbols.insert(symbols.end(), metaspace_ids.begin(), metaspace_ids.end());
    }
  };
  symbols.reserve(symbols.size() + n);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = t[i];
    if (c < 0x80) {
      if (raw && c == ' ') {
        push_mark();
      } else if (ascii_ids[c].found) {
        symbols.push_back(ascii_ids[c].id);
      }
      ++i;
      continue;
    }
    if (c == kMarkLead && is_mark_at(t, n, i)) {
      push_mark();
      i += 3;
      continue;
    }
    const size_t len = utf8_len_at(t, n, i);
    TokenId found = NO_TOKEN;
    if (len == 2) {
      found = bmp_ids[((c & 0x1Fu) << 6) | (t[i + 1] & 0x3Fu)];
    } else if (len == 3) {
      // Overlong forms (below U+0800) and surrogates have no token: their
      // bytes fall back.
      const uint32_t cp = ((c & 0x0Fu) << 12) | ((t[i + 1] & 0x3Fu) << 6) | (t[i + 2] & 0x3Fu);
      found = cp >= 0x800 ? bmp_ids[cp] : NO_TOKEN;
    } else if (len == 4) {
      if (const TokenId* id = bytes_to_id.find(text.substr(i, len))) found = *id;
    }
    if (found != NO_TOKEN) {
      symbols.push_back(found);
    } else {
      for (size_t k = 0; k < len; ++k)
        if (byte_fallback[t[i + k]].found) symbols.push_back(byte_fallback[t[i + k]].id);
    }
    i += len;
  }
}

void SentencePieceBPE::encode_unit(EncodeState& st, std::string_view unit, bool prepend, bool raw,
                                   std::vector<TokenId>& out) const {
  // In raw text a space is a mark; in prepared text it is a literal space.
  // Both kinds share one state (encode and encode_no_normalize), so a unit
  // with literal spaces gets a key of its own.
  const bool literal = !raw && unit.find(' ') != std::string_view::npos;
  std::string_view key = unit;
  if (prepend) {
    st.key_buffer.assign(1, ' ');
    st.key_buffer.append(unit);
    key = st.key_buffer;
  }
  const bool is_short = key.size() <= 15;
  Key128 short_key;
  size_t slot = 0;
  if (is_short) {
    short_key = pack_short_key(key, literal);
    slot = slot_of(short_key);
    if (st.slot_keys[slot] == short_key) {
      const UnitSlice s = st.slot_values[slot];
      append_ids(out, st.arena.data() + s.start, s.length);
      return;
    }
    // Every cached short unit was also written to its slot, and a slot is
    // only ever overwritten by another key: an empty slot means that no key
    // of this slot is cached, so the map need not be asked.
    const Key128 held = st.slot_keys[slot];
    const UnitSlice* s = (held.lo | held.hi) ? st.unit_cache_short.find(short_key) : nullptr;
    if (s) {
      st.slot_keys[slot] = short_key;
      st.slot_values[slot] = *s;
      append_ids(out, st.arena.data() + s->start, s->length);
      return;
    }
  } else {
    if (literal) {
      if (!prepend) st.key_buffer.assign(unit);
      st.key_buffer.push_back('\xFF');  // never part of UTF-8 text
      key = st.key_buffer;
    }
    if (const UnitSlice* s = st.unit_cache_long.find(key)) {
      append_ids(out, st.arena.data() + s->start, s->length);
      return;
    }
  }

  std::vector<TokenId>& sym = st.symbols;
  sym.clear();
  if (prepend) sym.insert(sym.end(), metaspace_ids.begin(), metaspace_ids.end());
  init_symbols(unit, raw, sym);
  sp_merge_symbols(merges, sym, st.merge_scratch, &letter_pairs);
  append_ids(out, sym.data(), sym.size());
  if (sym.size() > st.arena_limit) return;  // too long to cache at all
  if (st.arena.size() + sym.size() > st.arena_limit) {
    // The key may live in key_buffer, which a reset leaves alone.
    st.reset_caches();
  }
  const UnitSlice s{uint32_t(st.arena.size()), uint32_t(sym.size())};
  append_ids(st.arena, sym.data(), sym.size());
  if (is_short) {
    st.unit_cache_short.insert(short_key, s);
    st.slot_keys[slot] = short_key;
    st.slot_values[slot] = s;
  } else {
    st.unit_cache_long.insert(key, s);
  }
}

void SentencePieceBPE::encode_units(EncodeState& st, std::string_view text, bool prepend, bool raw,
                                    std::vector<TokenId>& out) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t pos = 0;
  size_t prev_mark_end = SIZE_MAX;
  std::vector<size_t>& ends = st.unit_ends;
  ends.clear();
  auto emit = [&](size_t end) {
    ends.push_back(end);
    pos = end;
  };
  auto visit = [&](size_t c) {
    const unsigned char b = t[c];
    size_t m = 0;
    if (b == ' ') {
      if (!raw) return;
      m = 1;
    } else if (b == kMarkLead) {
      if (!is_mark_at(t, n, c)) return;
      m = 3;
    } else {
      // Punctuation or a control byte: cut before it, and after it when it
      // is a separator, where no token joins the two bytes.
      if (c > pos) {
        unsigned char k = t[c - 1];
        if (raw && k == ' ') k = 0x81;
        if (boundary_cut(b, k)) emit(c);
      }
      const unsigned j = separator_slot[b];
      if (j && c + 1 < n) {
        unsigned char a = t[c + 1];
        if (raw && a == ' ') a = kMarkLead;
        if (separator_cut_after(j - 1, a)) emit(c + 1);
      }
      return;
    }
    if ((unit_mode == 1 || c != prev_mark_end) && c > pos) emit(c);
    prev_mark_end = c + m;
  };

  // Candidate bytes (is_cut_candidate), 16 at a time: ASCII bytes outside
  // the digit and letter ranges, and the mark lead byte.
  size_t c = 0;
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi8(char(0x80));
  auto in_range = [&](__m128i x, uint8_t lo, uint8_t hi) {
    // Unsigned lo <= x <= hi through signed compares of biased bytes.
    const __m128i xb = _mm_xor_si128(x, bias);
    return _mm_and_si128(_mm_cmpgt_epi8(xb, _mm_set1_epi8(char((lo - 1) ^ 0x80))),
                         _mm_cmplt_epi8(xb, _mm_set1_epi8(char((hi + 1) ^ 0x80))));
  };
  const __m128i lead = _mm_set1_epi8(char(kMarkLead));
  auto block = [&](const unsigned char* p, size_t at, unsigned valid) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // ASCII: as signed bytes, not negative.
    const __m128i ascii = _mm_cmpgt_epi8(x, _mm_set1_epi8(-1));
    const __m128i alnum = _mm_or_si128(_mm_or_si128(in_range(x, '0', '9'), in_range(x, 'A', 'Z')), in_range(x, 'a', 'z'));
    const __m128i hit = _mm_or_si128(_mm_andnot_si128(alnum, ascii), _mm_cmpeq_epi8(x, lead));
    unsigned bits = unsigned(_mm_movemask_epi8(hit)) & valid;
    while (bits) {
      visit(at + unsigned(__builtin_ctz(bits)));
      bits &= bits - 1;
    }
  };
  for (; c + 16 <= n; c += 16) block(t + c, c, 0xFFFFu);
  if (c < n) {
    // The tail, copied into a block of its own; the mask drops the padding.
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, t + c, n - c);
    block(tail, c, (1u << (n - c)) - 1);
    c = n;
  }
#endif
  for (; c < n; ++c)
    if (is_cut_candidate(t[c])) visit(c);
  if (pos < n) emit(n);

  // The slot tables are far larger than the caches: each lookup would wait
  // for memory, so the slots of units a few places ahead are requested
  // early. Their keys are kept in a ring: a unit whose slot holds its key is
  // answered here, without packing the key again.
  constexpr size_t kAhead = 6;
  constexpr size_t kRing = 8;
  Key128 ring[kRing];
  const size_t count = ends.size();
  auto unit_start = [&](size_t j) { return j == 0 ? size_t{0} : ends[j - 1]; };
  auto key_of = [&](size_t j) -> Key128 {
    if (j == 0 && prepend) return Key128{};  // its key has a leading space: encode_unit builds it
    const size_t s = unit_start(j), len = ends[j] - s;
    if (len > 15) return Key128{};
    if (s + 16 <= n) return pack_short_key_at(t, s, len, raw);
    if (s + len >= 16) return pack_short_key_before(t, s + len, len, raw);
    const std::string_view u = text.substr(s, len);
    return pack_short_key(u, !raw && u.find(' ') != std::string_view::npos);
  };
  for (size_t j = 0; j < kAhead && j < count; ++j) {
    ring[j % kRing] = key_of(j);
    const size_t slot = slot_of(ring[j % kRing]);
    __builtin_prefetch(&st.slot_keys[slot]);
    __builtin_prefetch(&st.slot_values[slot]);
  }
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) {
      const Key128 k = key_of(i + kAhead);
      ring[(i + kAhead) % kRing] = k;
      if (k.hi) {
        const size_t slot = slot_of(k);
        __builtin_prefetch(&st.slot_keys[slot]);
        __builtin_prefetch(&st.slot_values[slot]);
      }
    }
    const size_t s = unit_start(i);
    const Key128 k = ring[i % kRing];
    if (k.hi) {
      const size_t slot = slot_of(k);
      if (st.slot_keys[slot] == k) {
        const UnitSlice v = st.slot_values[slot];
        append_ids(out, st.arena.data() + v.start, v.length);
        continue;
      }
    }
    encode_unit(st, text.substr(s, ends[i] - s), prepend && i == 0, raw, out);
  }
}

void SentencePieceBPE::merge_whole(EncodeState& st, std::string_view text, std::vector<TokenId>& out) const {
  st.symbols.clear();
  init_symbols(text, false, st.symbols);
  sp_merge_symbols(merges, st.symbols, st.merge_scratch, &letter_pairs);
  out.insert(out.end(), st.symbols.begin(), st.symbols.end());
}

void SentencePieceBPE::encode_prepared(EncodeState& st, std::string_view piece, bool is_first,
                                       std::vector<TokenId>& out) const {
  const std::string m = apply_metaspace(piece, metaspace_split, prepend_scheme, is_first);
  if (unit_mode == 2) {
    merge_whole(st, m, out);
  } else {
    encode_units(st, m, false, false, out);
  }
}

void SentencePieceBPE::encode_section_cb(EncodeState& st, std::string_view text, bool is_first,
                                         std::vector<TokenId>& out, bool special) const {
  if (speed_mode != kNoFastPath) {
    if (text.empty()) return;
    const bool lead = text[0] == ' ' || text.starts_with(kMetaspace);
    bool prepend = false;
    switch (speed_mode) {
      case 1: prepend = true; break;
      case 2: prepend = !lead; break;
      case 3: prepend = !lead && is_first; break;
      default: break;
    }
    encode_units(st, text, prepend, true, out);
    return;
  }
  const std::string t = apply_norm_ops(ops, text);
  if (!special || normalized_added_tokens.empty() || t.empty()) {
    encode_prepared(st, t, is_first, out);
    return;
  }
  std::string_view r = t;
  bool first = is_first;
  while (!r.empty()) {
    size_t best_at = std::string_view::npos;
    const AddedTokenSpec* best = nullptr;
    for (const AddedTokenSpec& a : normalized_added_tokens) {
      const size_t h = r.find(a.content);
      if (h == std::string_view::npos) continue;
      if (h < best_at || (h == best_at && a.content.size() > best->content.size())) {
        best_at = h;
        best = &a;
      }
    }
    if (!best) {
      encode_prepared(st, r, first, out);
      return;
    }
    std::string_view piece = r.substr(0, best_at);
    if (best->lstrip) piece = strip_white_space(piece, false, true);
    if (best_at > 0 && !piece.empty()) encode_prepared(st, piece, first, out);
    out.push_back(best->id);
    r.remove_prefix(best_at + best->content.size());
    first = false;
    if (best->rstrip) r = strip_white_space(r, true, false);
  }
}

void SentencePieceBPE::encode_raw_with(EncodeState& st, std::string_view text, std::vector<TokenId>& out,
                                       bool special) const {
  if (!added_matcher || !special) {
    encode_section_cb(st, text, true, out, special);
    return;
  }
  size_t pos = 0, from = 0;
  bool is_first = true;
  while (auto m = added_matcher->find(text, from)) {
    from = m->end;
    if (m->start < pos) continue;  // begins inside whitespace already skipped
    const AddedTokenSpec& tok = raw_added_tokens[m->pattern];
    std::string_view piece = text.substr(pos, m->start - pos);
    if (tok.lstrip) piece = strip_white_space(piece, false, true);
    if (!piece.empty()) encode_section_cb(st, piece, is_first, out);
    out.push_back(tok.id);
    is_first = false;
    pos = m->end;
    if (tok.rstrip) pos = text.size() - strip_white_space(text.substr(pos), true, false).size();
  }
  if (pos < text.size()) encode_section_cb(st, text.substr(pos), is_first, out);
}

void SentencePieceBPE::encode_normalized_with(EncodeState& st, std::string_view text,
                                              std::vector<TokenId>& out) const {
  if (unit_mode == 2) {
    merge_whole(st, text, out);
  } else {
    encode_units(st, text, false, false, out);
  }
}

std::string SentencePieceBPE::decode(std::span<const TokenId> ids) const {
  std::string bytes;
  for (TokenId id : ids)
    if (id < id_to_bytes.size()) bytes.append(view(id_to_bytes[id]));
  std::string text = is_valid_utf8(bytes) ? std::move(bytes) : lossy_utf8(bytes);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit = text.find(kMetaspace); hit != std::string::npos; hit = text.find(kMetaspace, pos)) {
    out.append(text, pos, hit - pos);
    out.push_back(' ');
    pos = hit + kMetaspace.size();
  }
  out.append(text, pos, std::string::npos);
  bool prepends = false;
  if (metaspace_split != kNoMetaspace) {
    prepends = prepend_scheme != kPrependNever;
  } else {
    for (const NormOp& op : ops) prepends |= std::holds_alternative<NormPrepend>(op);
  }
  if (prepends && !out.empty() && out[0] == ' ') out.erase(0, 1);
  return out;
}

std::vector<SentencePieceBPE::MergeEntry> SentencePieceBPE::merge_entries() const {
  std::vector<MergeEntry> out;
  out.reserve(merges.size());
  merges.for_each([&](TokenId l, TokenId r, const RankedMerge& m) { out.push_back({l, r, m.merged, m.rank}); });
  std::sort(out.begin(), out.end(), [](const MergeEntry& a, const MergeEntry& b) { return a.rank < b.rank; });
  return out;
}

std::string SentencePieceBPE::debug_text() const {
  return "SentencePieceBPE { vocab_size: " + std::to_string(vocab_size()) +
         ", merges_count: " + std::to_string(merges.size()) + " }";
}

}  // namespace morvik::bpe
