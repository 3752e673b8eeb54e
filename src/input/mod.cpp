#include "input/mod.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string.h>  // memmem

#include "pretokenize/fast/mask.h"

namespace morvik::input {

namespace simd = pretokenize::simd;

std::size_t SeparatorFinder::find(std::string_view text, std::size_t from, std::size_t to) const noexcept {
  const std::size_t n = needle_.size();
  if (to > text.size()) to = text.size();
  if (from >= to || to - from < n) return std::string_view::npos;
  const char* base = text.data();
  if (n == 1) {
    const void* p = std::memchr(base + from, needle_[0], to - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : std::string_view::npos;
  }
  // 64 starting positions at a time: a position is a candidate when its
  // byte is the needle's first and the byte n - 1 further on its last; only
  // candidates are compared whole. On text where those two bytes rarely meet
  // at that distance this costs about half an instruction per byte (memmem
  // about one); the last few positions go to memmem.
  const auto* u = reinterpret_cast<const uint8_t*>(base);
  const simd::V first = simd::splat(static_cast<uint8_t>(needle_[0]));
  const simd::V last = simd::splat(static_cast<uint8_t>(needle_[n - 1]));
  const simd::V none = simd::splat(0);
  std::size_t i = from;
  // Position i + 63 is a candidate only if its last byte, at i + 63 + n - 1,
  // is before `to`.
  for (; to - i >= 64 + n - 1; i += 64) {
    const uint8_t* a = u + i;
    const uint8_t* b = u + i + n - 1;
    const simd::V c0 = simd::and_(simd::eq(simd::load16(a), first), simd::eq(simd::load16(b), last));
    const simd::V c1 = simd::and_(simd::eq(simd::load16(a + 16), first), simd::eq(simd::load16(b + 16), last));
    const simd::V c2 = simd::and_(simd::eq(simd::load16(a + 32), first), simd::eq(simd::load16(b + 32), last));
    const simd::V c3 = simd::and_(simd::eq(simd::load16(a + 48), first), simd::eq(simd::load16(b + 48), last));
    // Most blocks have no candidate: one gathered mask of all four says so.
    const simd::V any = simd::or_(simd::or_(c0, c1), simd::or_(c2, c3));
    if (simd::mask64(any, none, none, none) == 0) continue;
    uint64_t m = simd::mask64(c0, c1, c2, c3);
    while (m) {
      const std::size_t at = i + static_cast<unsigned>(std::countr_zero(m));
      // A plain loop, not memcmp: a call would make the loop keep its
      // vectors in memory.
      std::size_t k = 1;
      while (k < n - 1 && base[at + k] == needle_[k]) ++k;
      if (k >= n - 1) return at;
      m &= m - 1;
    }
  }
  if (to - i < n) return std::string_view::npos;
  const void* p = ::memmem(base + i, to - i, needle_.data(), n);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : std::string_view::npos;
}

std::size_t find_newline(std::string_view text, std::size_t from, std::size_t to) noexcept {
  if (to > text.size()) to = text.size();
  if (from >= to) return std::string_view::npos;
  const void* p = std::memchr(text.data() + from, '\n', to - from);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - text.data()) : std::string_view::npos;
}

DocumentIter::DocumentIter(std::string_view text, std::string_view separator, std::size_t start,
                           std::size_t end) noexcept
    : text_(text), sep_(separator), start_(start), end_(end > text.size() ? text.size() : end) {}

std::optional<std::string_view> DocumentIter::next() noexcept {
  if (finished_) return std::nullopt;
  const std::size_t n = sep_.size();
  if (n == 0) {
    finished_ = true;
    if (start_ < end_) return text_.substr(start_, end_ - start_);
    return std::nullopt;
  }
  while (start_ < end_) {
    const std::size_t at = sep_.find(text_, start_, end_);
    if (at == std::string_view::npos) {
      finished_ = true;
      return text_.substr(start_, end_ - start_);
    }
    const std::size_t doc_start = start_;
    start_ = at + n;
    if (at > doc_start) return text_.substr(doc_start, at - doc_start);
  }
  finished_ = true;
  return std::nullopt;
}

std::string_view text_separator(const DocFormat::Text& t) noexcept {
  return t.separator ? std::string_view(*t.separator) : std::string_view();
}

namespace {

std::vector<ByteRange> jsonl_ranges(std::string_view data, std::size_t target) {
  const std::size_t L = data.size();
  std::vector<ByteRange> out;
  std::size_t c = 0;
  while (target < L - c) {
    const std::size_t lf = find_newline(data, c + target, L);
    if (lf == std::string_view::npos) break;
    out.push_back({c, lf + 1});
    c = lf + 1;
    if (c >= L) return out;
  }
  out.push_back({c, L});
  return out;
}

// The separator occurrence that a left-to-right scan started at `c` would
// choose first among those starting at or after `q`. When occurrences may
// overlap ("###" with "##"), the first occurrence at or after q need not be
// one the scan chooses, so find a point z >= q that no occurrence straddles:
// from there the scan's choices are simply the next occurrences. Returns npos
// when there is none.
std::size_t next_boundary(std::string_view data, const SeparatorFinder& sep, std::size_t c, std::size_t q) {
  const std::size_t n = sep.size();
  std::size_t z = q;
  for (;;) {
    const std::size_t from = z - c >= n ? z - n + 1 : c;
    const std::size_t o = sep.find(data, from, data.size());
    if (o == std::string_view::npos) return o;
    if (o >= z) return o;
    z = o + n;  // o straddles z; no point up to o + n - 1 is safe
  }
}

std::vector<ByteRange> separator_ranges(std::string_view data, std::string_view s, std::size_t target) {
  const std::size_t L = data.size();
  const SeparatorFinder sep(s);
  std::vector<ByteRange> out;
  std::size_t c = 0;
  while (target < L - c && L - c - target >= s.size()) {
    const std::size_t at = next_boundary(data, sep, c, c + target);
    if (at == std::string_view::npos) break;
    out.push_back({c, at});
    c = at + s.size();
    if (c >= L) return out;
  }
  out.push_back({c, L});
  return out;
}

}  // namespace

std::vector<ByteRange> chunk_ranges(std::string_view data, const DocFormat& format, std::size_t target) {
  if (format.is_jsonl()) return jsonl_ranges(data, target);
  const std::string_view s = text_separator(*format.as_text());
  if (s.empty()) return {ByteRange{0, data.size()}};
  return separator_ranges(data, s, target);
}

}  // namespace morvik::input
