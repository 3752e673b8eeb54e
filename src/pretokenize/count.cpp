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
// A shard's first table: small, because many maps count a few documents
// only (one per streamed file) and a map has kShards of them.
constexpr std::size_t kFirstCap = 16;
constexpr std::size_t kMaxBlock = 64 * 1024;
}  // namespace

const char* PretokenCounts::Arena::store(std::string_view key) {
  if (key.size() > kMaxBlock / 4) {
    blocks.push_back(std::make_unique<char[]>(key.size()));
    std::memcpy(blocks.back().get(), key.data(), key.size());
    return blocks.back().get();
  }
  if (left < key.size()) {
    // Blocks grow up to kMaxBlock: a shard that holds few long keys keeps
    // a small arena.
    blocks.push_back(std::make_unique<char[]>(next_block));
    at = blocks.back().get();
    left = next_block;
    next_block = std::min(next_block * 2, kMaxBlock);
  }
  char* p = at;
  std::memcpy(p, key.data(), key.size());
  at += key.size();
  left -= key.size();
  return p;
}

std::size_t PretokenCounts::size() const noexcept {
  std::size_t n = 0;
  for (std::size_t s = 0; s < kShards; ++s) n += shards_[s].short_size + shards_[s].long_size;
  return n;
}

void PretokenCounts::Shard::grow_short() {
  const std::size_t cap = short_cap ? short_cap * 2 : kFirstCap;
  auto fresh = std::make_unique<ShortSlot[]>(cap);  // zeroed: all empty
  const std::size_t mask = cap - 1;
  for (std::size_t i = 0; i < short_cap; ++i) {
    const ShortSlot& e = shorts[i];
    if (!e.w[1]) continue;
    std::size_t j = short_hash(e.w[0], e.w[1]) & mask;
    while (fresh[j].w[1]) j = (j + 1) & mask;
    fresh[j] = e;
  }
  shorts = std::move(fresh);
  short_cap = cap;
}

void PretokenCounts::Shard::grow_long() {
  const std::size_t cap = long_cap ? long_cap * 2 : kFirstCap;
  auto fresh = std::make_unique<LongSlot[]>(cap);
  const std::size_t mask = cap - 1;
  for (std::size_t i = 0; i < long_cap; ++i) {
    const LongSlot& e = longs[i];
    if (!e.len) continue;
    std::size_t j = e.hash & mask;
    while (fresh[j].len) j = (j + 1) & mask;
    fresh[j] = e;
  }
  longs = std::move(fresh);
  long_cap = cap;
}

void PretokenCounts::insert_short(std::size_t s, uint64_t lo, uint64_t hi, uint64_t h, uint64_t n) {
  Shard& sh = shards_[s];
  // Filled up to three quarters: the keys counted most are inserted first
  // and sit at or next to their home slot whatever the load, while a fuller
  // table touches fewer fresh pages and cache lines (en.txt: 4026 -> 2497
  // page faults while counting, 10% fewer misses of a 2 MB cache).
  if ((sh.short_size + 1) * 4 > sh.short_cap * 3) {
    sh.grow_short();
    publish(s);
  }
  const std::size_t mask = sh.short_cap - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    ShortSlot& e = sh.shorts[i];
    if (e.w[0] == lo && e.w[1] == hi) {
      e.count += n;
      return;
    }
    if (!e.w[1]) {
      e.w[0] = lo, e.w[1] = hi, e.count = n;
      ++sh.short_size;
      return;
    }
  }
}

void PretokenCounts::add_other(std::string_view piece) { add(piece); }

void PretokenCounts::Shard::add_long(std::string_view key, uint64_t h, uint64_t n, bool copy) {
  if (long_cap) {
    const std::size_t mask = long_cap - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      LongSlot& e = longs[i];
      if (!e.len) break;
      if (e.hash == h && e.len == key.size() && std::memcmp(e.ptr, key.data(), key.size()) == 0) {
        e.count += n;
        return;
      }
    }
  }
  if ((long_size + 1) * 2 > long_cap) grow_long();
  const std::size_t mask = long_cap - 1;
  std::size_t i = h & mask;
  while (longs[i].len) i = (i + 1) & mask;
  longs[i] = LongSlot{h, copy ? arena.store(key) : key.data(), key.size(), n};
  ++long_size;
}

void PretokenCounts::absorb(std::size_t s, PretokenCounts& from, bool copy) {
  Shard& sh = shards_[s];
  Shard& other = from.shards_[s];
  // Keys owned by `other` keep their addresses: take its blocks along.
  for (auto& b : other.arena.blocks) sh.arena.blocks.push_back(std::move(b));
  if (sh.short_size == 0 && sh.long_size == 0 && !copy) {
    sh.shorts = std::move(other.shorts), sh.short_cap = other.short_cap, sh.short_size = other.short_size;
    sh.longs = std::move(other.longs), sh.long_cap = other.long_cap, sh.long_size = other.long_size;
    publish(s);
  } else {
    // Each key lands at a random slot of this table: the slot of the key a
    // few entries on is fetched ahead while this one is added.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < other.short_cap; ++i) {
      if (i + kAhead < other.short_cap) {
        const ShortSlot& f = other.shorts[i + kAhead];
        if (f.w[1]) __builtin_prefetch(&short_tables_[s][short_hash(f.w[0], f.w[1]) & short_masks_[s]], 1);
      }
      const ShortSlot& e = other.shorts[i];
      if (e.w[1]) insert_short(s, e.w[0], e.w[1], short_hash(e.w[0], e.w[1]), e.count);
    }
    for (std::size_t i = 0; i < other.long_cap; ++i) {
      const LongSlot& e = other.longs[i];
      if (e.len) sh.add_long(std::string_view(e.ptr, e.len), e.hash, e.count, copy);
    }
  }
  other = Shard();
  from.publish(s);
}

void PretokenCounts::merge(PretokenCounts&& other) {
  if (other.empty()) return;
  const bool copy = owned_ && !other.owned_;
  for (std::size_t s = 0; s < kShards; ++s) absorb(s, other, copy);
  other = PretokenCounts(other.owned_);
}

void PretokenCounts::make_owned() {
  if (owned_) return;
  owned_ = true;
  for (std::size_t s = 0; s < kShards; ++s) {
    Shard& sh = shards_[s];
    for (std::size_t i = 0; i < sh.long_cap; ++i)
      if (sh.longs[i].len) sh.longs[i].ptr = sh.arena.store(std::string_view(sh.longs[i].ptr, sh.longs[i].len));
  }
}

void count_document(std::string_view doc, PretokenCounts& counts, const char* readable_end) {
  const char* base = doc.data();
  const char* end = base + doc.size();
  FastR50kPretokenizer scanner(doc);
  // Almost every document has 16 readable bytes past its end (the
  // separator, the next document): its pretokens need no bound check.
  if (readable_end && readable_end - end >= 16) {
    scanner.for_each([&](std::size_t off, std::size_t len) { counts.add_readable(base + off, len); });
  } else {
    if (readable_end && readable_end > end) end = readable_end;
    scanner.for_each([&](std::size_t off, std::size_t len) { counts.add_within(base + off, len, end); });
  }
}

PretokenCounts par_merge_counts(std::vector<PretokenCounts> maps) {
  if (maps.empty()) return PretokenCounts();
  const bool owned = maps[0].owned();
  std::erase_if(maps, [](const PretokenCounts& m) { return m.empty(); });
  if (maps.empty()) return PretokenCounts(owned);
  // The largest map absorbs the others (the same sums either way), each
  // shard on its own: shards of one map never share keys or storage.
  std::size_t big = 0;
  for (std::size_t i = 1; i < maps.size(); ++i)
    if (maps[i].size() > maps[big].size()) big = i;
  std::swap(maps[0], maps[big]);
  if (maps.size() > 1) {
    PretokenCounts& into = maps[0];
    pool::parallel_for(PretokenCounts::kShards, [&](std::size_t s) {
      for (std::size_t m = 1; m < maps.size(); ++m)
        into.absorb(s, maps[m], into.owned_ && !maps[m].owned_);
    });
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
    // Documents lie inside the buffer: short pretokens near a document's
    // end still have 16 readable bytes (the separator follows).
    const char* readable_end = buffer.data() + buffer.size();
    while (auto doc = it.next()) count_document(*doc, maps[r], readable_end);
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
