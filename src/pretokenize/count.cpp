#include "pretokenize/count.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/hash.h"
#include "common/pool.h"
#include "input/mod.h"
#include "pretokenize/fast/r50k.h"

namespace morvik::pretokenize {

namespace {
constexpr std::size_t kBlock = 64 * 1024;
}

const char* PretokenCounts::store(std::string_view key) {
  if (key.size() > kBlock / 4) {
    blocks_.push_back(std::make_unique<char[]>(key.size()));
    std::memcpy(blocks_.back().get(), key.data(), key.size());
    return blocks_.back().get();
  }
  if (block_left_ < key.size()) {
    blocks_.push_back(std::make_unique<char[]>(kBlock));
    block_at_ = blocks_.back().get();
    block_left_ = kBlock;
  }
  char* p = block_at_;
  std::memcpy(p, key.data(), key.size());
  block_at_ += key.size();
  block_left_ -= key.size();
  return p;
}

void PretokenCounts::rehash(std::size_t capacity) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  for (const Slot& s : old) {
    if (!s.len) continue;
    std::size_t i = s.hash & mask_;
    while (slots_[i].len) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

void PretokenCounts::insert(std::string_view key, uint64_t h, uint64_t n, bool copy) {
  if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 1024 : slots_.size() * 2);
  std::size_t i = h & mask_;
  for (;;) {
    Slot& s = slots_[i];
    if (!s.len) {
      s.hash = h;
      s.ptr = copy ? store(key) : key.data();
      s.len = key.size();
      s.count = n;
      ++size_;
      return;
    }
    if (s.hash == h && s.len == key.size() && same_bytes(s.ptr, key.data(), key.size())) {
      s.count += n;
      return;
    }
    i = (i + 1) & mask_;
  }
}

void PretokenCounts::merge(PretokenCounts&& other) {
  if (other.size_ == 0) return;
  if (size_ == 0 && owned_ == other.owned_) {
    *this = std::move(other);
    return;
  }
  // Keys owned by `other` keep their addresses: take its blocks along.
  const bool copy = owned_ && !other.owned_;
  for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
  if ((size_ + other.size_) * 2 > slots_.size()) {
    std::size_t cap = slots_.empty() ? 1024 : slots_.size();
    while ((size_ + other.size_) * 2 > cap) cap *= 2;
    rehash(cap);
  }
  for (const Slot& s : other.slots_)
    if (s.len) insert(std::string_view(s.ptr, s.len), s.hash, s.count, copy);
  other = PretokenCounts(other.owned_);
}

void PretokenCounts::make_owned() {
  if (owned_) return;
  owned_ = true;
  for (Slot& s : slots_)
    if (s.len) s.ptr = store(std::string_view(s.ptr, s.len));
}

void count_document(std::string_view doc, PretokenCounts& counts) {
  FastR50kPretokenizer scanner(doc);
  scanner.for_each([&](std::size_t off, std::size_t len) { counts.add(doc.substr(off, len)); });
}

PretokenCounts par_merge_counts(std::vector<PretokenCounts> maps) {
  if (maps.empty()) return PretokenCounts();
  while (maps.size() > 1) {
    const std::size_t pairs = maps.size() / 2;
    pool::parallel_for(pairs, [&](std::size_t i) {
      PretokenCounts& a = maps[2 * i];
      PretokenCounts& b = maps[2 * i + 1];
      // The larger map absorbs the smaller one (same sums either way).
      if (a.size() < b.size() && a.owned() == b.owned()) std::swap(a, b);
      a.merge(std::move(b));
    });
    std::vector<PretokenCounts> next;
    next.reserve(pairs + 1);
    for (std::size_t i = 0; i < maps.size(); i += 2) next.push_back(std::move(maps[i]));
    maps = std::move(next);
  }
  return std::move(maps[0]);
}

std::string format_duration(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  const uint64_t total = static_cast<uint64_t>(d.count());
  const uint64_t secs = total / 1000000000u;
  const uint64_t nanos = total % 1000000000u;
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac) {
      std::string f = std::to_string(frac);
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (secs > 0) return with_fraction(secs, nanos, 9, "s");
  if (nanos >= 1000000) return with_fraction(nanos / 1000000, nanos % 1000000, 6, "ms");
  if (nanos >= 1000) return with_fraction(nanos / 1000, nanos % 1000, 3, "\xC2\xB5s");
  return std::to_string(nanos) + "ns";
}

PretokenCounts pretokenize_par_bytes(std::string_view buffer, std::string_view separator) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t threads = pool::thread_count();
  std::fprintf(stderr, "Using %zu threads for pretokenization\n", threads);
  std::fflush(stderr);

  // One range per thread, cut where a left-to-right scan for the separator
  // cuts (never inside a run of overlapping occurrences such as "###" for
  // "##"), so every range holds whole documents of the single scan.
  std::vector<input::ByteRange> ranges{{0, buffer.size()}};
  if (!separator.empty() && !buffer.empty() && threads > 1) {
    const std::size_t target = std::max<std::size_t>(1, buffer.size() / threads);
    ranges = input::chunk_ranges(buffer, input::DocFormat::text(std::string(separator)), target);
  }
  std::vector<PretokenCounts> maps(ranges.size());
  pool::parallel_for(ranges.size(), [&](std::size_t r) {
    input::DocumentIter it(buffer, separator, ranges[r].start, ranges[r].end);
    while (auto doc = it.next()) count_document(*doc, maps[r]);
  });
  PretokenCounts out = par_merge_counts(std::move(maps));

  const auto took = std::chrono::steady_clock::now() - start;
  const std::string text = "Pretokenization took " +
                           format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(took)) + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  return out;
}

}  // namespace morvik::pretokenize
