#include "bpe/mod.h"

#include <algorithm>
#include <functional>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bpe/lane_min.h"
#include "common/cpu.h"

namespace morvik::bpe {

Result<std::optional<ByteRemapping>> ByteRemapping::from_byte_vocab(const std::vector<ByteStr>& vocab) {
  ByteRemapping r;
  r.table.fill(NO_TOKEN);
  for (size_t id = 0; id < vocab.size(); ++id) {
    const ByteStr& b = vocab[id];
    if (b && b->size() == 1) {
      TokenId& e = r.table[uint8_t((*b)[0])];
      if (e == NO_TOKEN) e = TokenId(id);  // lowest id wins
    }
  }
  for (unsigned b = 0; b < 256; ++b) {
    if (r.table[b] != NO_TOKEN) continue;
    // 0xC0, 0xC1 and 0xF5..0xFF never occur in UTF-8 text.
    if (b <= 0xF4 && b != 0xC0 && b != 0xC1) {
      static const char hex[] = "0123456789abcdef";
      std::string msg = "Byte remapping failed: no single-byte vocab entry for byte 0x";
      msg += hex[b >> 4];
      msg += hex[b & 15];
      return Error::make(std::move(msg));
    }
    r.table[b] = 0;
  }
  bool identity = true;
  for (unsigned b = 0; b < 256; ++b) identity &= r.table[b] == b;
  if (identity) return std::optional<ByteRemapping>();
  return std::optional<ByteRemapping>(r);
}

namespace {
bool bit_at(const std::vector<uint64_t>& bits, TokenId i) {
  return size_t(i >> 6) < bits.size() && (bits[i >> 6] >> (i & 63)) & 1;
}
void set_bit(std::vector<uint64_t>& bits, TokenId i) {
  if (size_t(i >> 6) >= bits.size()) bits.resize(std::max(size_t(i >> 6) + 1, bits.size() * 2));
  bits[i >> 6] |= uint64_t{1} << (i & 63);
}
}  // namespace

void MergeMap::Data::note_increasing(TokenId left, TokenId right, TokenId merged) {
  int known = increasing.load(std::memory_order_relaxed);
  if (known == 1) {
    // The new entry itself: a part that is a merged id (now possibly its
    // own) must be below it.
    auto result = [&](TokenId x) { return x == merged || bit_at(result_bits, x); };
    if ((result(left) && merged <= left) || (result(right) && merged <= right)) {
      known = 0;
    } else if (!bit_at(result_bits, merged)) {
      // `merged` has just become a merged id: entries that have it as a
      // part must merge to more. When it is above every merged id so far,
      // any such entry breaks the property; otherwise it takes a scan.
      if (table.size() == 1 || merged > top_merged) known = bit_at(part_bits, merged) ? 0 : 1;
      else known = -1;
    }
    increasing.store(known, std::memory_order_relaxed);
  }
  // (A table without the property never regains it: entries are only added.)
  set_bit(result_bits, merged);
  set_bit(part_bits, left);
  set_bit(part_bits, right);
  if (table.size() == 1 || merged > top_merged) top_merged = merged;
}

bool MergeMap::compute_increasing() const {
  TokenId top = 0;
  data_->table.for_each([&](uint64_t, TokenId m) { top = std::max(top, m); });
  std::vector<bool> is_result(size_t(top) + 1);
  data_->table.for_each([&](uint64_t, TokenId m) { is_result[m] = true; });
  bool ok = true;
  data_->table.for_each([&](uint64_t k, TokenId m) {
    const TokenId l = TokenId(k >> 32), r = TokenId(k);
    if ((l <= top && is_result[l] && m <= l) || (r <= top && is_result[r] && m <= r)) ok = false;
  });
  return ok;
}

void MergeMap::freeze() {
  const Data& c = *data_;
  if (!c.packed.empty() || c.table.empty()) return;
  bool fits = true;
  c.table.for_each([&](uint64_t k, TokenId m) {
    fits &= TokenId(k >> 32) < kPackedLimit && TokenId(k) < kPackedLimit && m < kPackedLimit;
  });
  if (!fits) return;
  uint64_t cap = 16;
  while (cap < c.table.size() * 2) cap <<= 1;
  std::vector<uint64_t, HugePageAllocator<uint64_t>> slots(cap, kPackedEmpty);
  c.table.for_each([&](uint64_t k, TokenId m) {
    uint64_t i = hash_u64(k) & (cap - 1);
    while (slots[i] != kPackedEmpty) i = (i + 1) & (cap - 1);
    slots[i] = ((k >> 32) << (2 * kPackedBits)) | (uint64_t(TokenId(k)) << kPackedBits) | m;
  });
  Data& d = mut();
  d.packed = std::move(slots);
  d.packed_mask = cap - 1;
}

namespace {

// Priority lookup of MergeMap: the merged id is the priority.
struct IdPolicy {
  static constexpr bool kRanked = false;
  const MergeMap::Table& t;
  const TokenId* small;
  MergeMap::Packed packed;
  explicit IdPolicy(const MergeMap& m) : t(m.table()), small(m.small_pairs()), packed(m.packed()) {}
  uint32_t get(TokenId l, TokenId r, TokenId& merged) const {
    if ((l | r) < MergeMap::kSmall) return merged = small[l * MergeMap::kSmall + r];
    if (packed.slots) return merged = packed.find(l, r);
    const TokenId* v = t.find(pair_key(l, r));
    if (!v) return NO_TOKEN;
    merged = *v;
    return *v;
  }
  void prefetch(TokenId l, TokenId r) const {
    if ((l | r) < MergeMap::kSmall) return;
    if (packed.slots) packed.prefetch(l, r);
    else t.prefetch(U64KeyTraits::hash(pair_key(l, r)));
  }
};

// Priority lookup of RankedMergeMap: the rank orders, the merged id results.
struct RankPolicy {
  static constexpr bool kRanked = true;
  const RankedMergeMap::Table& t;
  uint32_t get(TokenId l, TokenId r, TokenId& merged) const {
    const RankedMerge* v = t.find(pair_key(l, r));
    if (!v) return NO_TOKEN;
    merged = v->merged;
    return v->rank;
  }
  void prefetch(TokenId l, TokenId r) const { t.prefetch(U64KeyTraits::hash(pair_key(l, r))); }
};

constexpr size_t kShortMax = 32;

// At most 32 symbols: stack arrays and a linear scan for the minimum.
// Returns the new length.
template <class P>
unsigned merge_short(const P& p, TokenId* s, const unsigned n) {
  uint8_t next[kShortMax];
  uint8_t prev[kShortMax];
  uint32_t pri[kShortMax];
  TokenId mid[kShortMax] = {};  // merged ids (ranked only; otherwise equal to pri)
  for (unsigned i = 0; i < n; ++i) {
    next[i] = uint8_t(i + 1);
    prev[i] = uint8_t(i - 1);  // 255 for position 0
  }
  if constexpr (P::kRanked) {
    // The ranked tables of large vocabularies do not fit the caches: issue
    // every first lookup's load before waiting on any of them.
    for (unsigned i = 0; i + 1 < n; ++i) p.prefetch(s[i], s[i + 1]);
  }
  for (unsigned i = 0; i + 1 < n; ++i) pri[i] = p.get(s[i], s[i + 1], mid[i]);
  pri[n - 1] = NO_TOKEN;
  for (;;) {
    uint32_t best = NO_TOKEN;
    unsigned bi = 0;
    for (unsigned i = 0; i + 1 < n; ++i) {
      if (pri[i] < best) {  // strict: the leftmost minimum wins
        best = pri[i];
        bi = i;
      }
    }
    if (best == NO_TOKEN) break;
    s[bi] = P::kRanked ? mid[bi] : best;
    const unsigned o = next[bi];
    const unsigned nn = next[o];
    pri[o] = NO_TOKEN;
    next[bi] = uint8_t(nn);
    if (nn < n) {
      prev[nn] = uint8_t(bi);
      pri[bi] = p.get(s[bi], s[nn], mid[bi]);
    } else {
      pri[bi] = NO_TOKEN;
    }
    const unsigned pv = prev[bi];
    if (pv < n) pri[pv] = p.get(s[pv], s[bi], mid[pv]);
  }
  unsigned w = 0;
  for (unsigned i = 0; i < n; i = next[i]) s[w++] = s[i];
  return w;
}

template <class P>
void merge_short(const P& p, std::vector<TokenId>& symbols) {
  symbols.resize(merge_short(p, symbols.data(), unsigned(symbols.size())));
}

#if defined(__x86_64__) && defined(__GNUC__)
#define MORVIK_SHORT_AVX2 1
// The short path with the minimum found by vector compares: one pass over at
// most four 8-lane vectors instead of a scalar scan of every pair at every
// merge (the scan dominated pretokens of 10 to 32 bytes, typical of text in
// two- and three-byte characters). Same steps and results as merge_short.
__attribute__((target("avx2"))) unsigned merge_short_avx2(const IdPolicy& p, TokenId* s, const unsigned n) {
  uint8_t next[kShortMax];
  uint8_t prev[kShortMax];
  alignas(32) uint32_t pri[kShortMax];
  TokenId merged;
  for (unsigned i = 0; i < n; ++i) {
    next[i] = uint8_t(i + 1);
    prev[i] = uint8_t(i - 1);  // 255 for position 0
  }
  for (unsigned i = 0; i + 1 < n; ++i) pri[i] = p.get(s[i], s[i + 1], merged);
  for (unsigned i = n - 1; i < kShortMax; ++i) pri[i] = NO_TOKEN;
  const unsigned vectors = (n + 6) / 8;  // covering pairs 0 .. n-2
  for (;;) {
    unsigned bi = 0;
    const uint32_t best = leftmost_min_avx2(pri, vectors, bi);
    if (best == NO_TOKEN) break;
    s[bi] = best;
    const unsigned o = next[bi];
    const unsigned nn = next[o];
    pri[o] = NO_TOKEN;
    next[bi] = uint8_t(nn);
    if (nn < n) {
      prev[nn] = uint8_t(bi);
      pri[bi] = p.get(s[bi], s[nn], merged);
    } else {
      pri[bi] = NO_TOKEN;
    }
    const unsigned pv = prev[bi];
    if (pv < n) pri[pv] = p.get(s[pv], s[bi], merged);
  }
  unsigned w = 0;
  for (unsigned i = 0; i < n; i = next[i]) s[w++] = s[i];
  return w;
}

void merge_short_avx2(const IdPolicy& p, std::vector<TokenId>& symbols) {
  symbols.resize(merge_short_avx2(p, symbols.data(), unsigned(symbols.size())));
}

#endif

// Several short sequences merged side by side. Each sequence is a chain of
// dependent table lookups (a merge's two new pairs decide the next merge),
// and on multilingual text those lookups miss the caches: one sequence at a
// time leaves the core waiting on one miss after another. Taking one merge
// step of every pending sequence in turn keeps several misses in flight:
// a merge only requests the slots of its two new pairs, and reads them at
// the sequence's next step, a round of the other sequences later.
// Each sequence goes through exactly the steps of merge_short.
struct ShortStream {
  alignas(32) uint32_t pri[kShortMax];
  uint8_t next[kShortMax];
  uint8_t prev[kShortMax];
  TokenId* s;
  uint32_t* len;
  unsigned n;
  // Pairs whose priorities are still to be looked up: position, left, right.
  unsigned pending;
  uint8_t pend_at[2];
  TokenId pend_left[2], pend_right[2];
};

[[gnu::always_inline]] inline void stream_start(const IdPolicy& p, ShortStream& st, TokenId* s, uint32_t* len) {
  const unsigned n = *len;
  st.s = s;
  st.len = len;
  st.n = n;
  TokenId merged;
  for (unsigned i = 0; i < n; ++i) {
    st.next[i] = uint8_t(i + 1);
    st.prev[i] = uint8_t(i - 1);  // 255 for position 0
  }
  for (unsigned i = 0; i + 1 < n; ++i) st.pri[i] = p.get(s[i], s[i + 1], merged);
  for (unsigned i = n - 1; i < kShortMax; ++i) st.pri[i] = NO_TOKEN;
  st.pending = 0;
}

// Looks up the pairs the last merge left pending (their slots were
// requested then).
[[gnu::always_inline]] inline void stream_resolve(const IdPolicy& p, ShortStream& st) {
  TokenId merged;
  for (unsigned k = 0; k < st.pending; ++k) st.pri[st.pend_at[k]] = p.get(st.pend_left[k], st.pend_right[k], merged);
  st.pending = 0;
}

// One merge at `bi` (priority and merged id `best`); the two new pairs are
// requested, and looked up by stream_resolve.
[[gnu::always_inline]] inline void stream_merge(const IdPolicy& p, ShortStream& st, unsigned bi, uint32_t best) {
  TokenId* s = st.s;
  const unsigned n = st.n;
  s[bi] = best;
  const unsigned o = st.next[bi];
  const unsigned nn = st.next[o];
  st.pri[o] = NO_TOKEN;
  st.next[bi] = uint8_t(nn);
  unsigned k = 0;
  if (nn < n) {
    st.prev[nn] = uint8_t(bi);
    st.pend_at[k] = uint8_t(bi), st.pend_left[k] = s[bi], st.pend_right[k] = s[nn];
    p.prefetch(s[bi], s[nn]);
    ++k;
  } else {
    st.pri[bi] = NO_TOKEN;
  }
  const unsigned pv = st.prev[bi];
  if (pv < n) {
    st.pend_at[k] = uint8_t(pv), st.pend_left[k] = s[pv], st.pend_right[k] = s[bi];
    p.prefetch(s[pv], s[bi]);
    ++k;
  }
  st.pending = k;
}

[[gnu::always_inline]] inline void stream_finish(ShortStream& st) {
  unsigned w = 0;
  for (unsigned i = 0; i < st.n; i = st.next[i]) st.s[w++] = st.s[i];
  *st.len = w;
}

// Runs every stream to its end, one step of each in turn; `step` returns
// false once its stream has nothing left to merge.
template <class Step>
[[gnu::always_inline]] inline void run_streams(ShortStream* streams, unsigned count, Step&& step) {
  uint8_t live[kShortMax];  // the streams still merging, in any order
  unsigned n_live = count;
  for (unsigned k = 0; k < count; ++k) live[k] = uint8_t(k);
  while (n_live) {
    for (unsigned k = 0; k < n_live;) {
      ShortStream& st = streams[live[k]];
      if (step(st)) {
        ++k;
      } else {
        stream_finish(st);
        live[k] = live[--n_live];
      }
    }
  }
}

void merge_short_streams(const IdPolicy& p, ShortStream* streams, unsigned count) {
  run_streams(streams, count, [&](ShortStream& st) {
    stream_resolve(p, st);
    uint32_t best = NO_TOKEN;
    unsigned bi = 0;
    for (unsigned i = 0; i + 1 < st.n; ++i) {
      if (st.pri[i] < best) {  // strict: the leftmost minimum wins
        best = st.pri[i];
        bi = i;
      }
    }
    if (best == NO_TOKEN) return false;
    stream_merge(p, st, bi, best);
    return true;
  });
}

#ifdef MORVIK_SHORT_AVX2
// A struct rather than a lambda: a lambda would not take the function's
// target, and the intrinsics could not be inlined into it.
struct Avx2StreamStep {
  const IdPolicy& p;
  __attribute__((target("avx2"))) bool operator()(ShortStream& st) const {
    stream_resolve(p, st);
    unsigned bi = 0;
    const uint32_t best = leftmost_min_avx2(st.pri, (st.n + 6) / 8, bi);  // pairs 0 .. n-2
    if (best == NO_TOKEN) return false;
    stream_merge(p, st, bi, best);
    return true;
  }
};

__attribute__((target("avx2"))) void merge_short_streams_avx2(const IdPolicy& p, ShortStream* streams,
                                                              unsigned count) {
  run_streams(streams, count, Avx2StreamStep{p});
}
#endif

// Heap entries pack (priority, position) so that one unsigned comparison
// orders by priority, then by position (= leftmost, since positions keep
// their order along the list).
template <class Pos>
struct EntryOf;
template <>
struct EntryOf<uint32_t> {
  using type = uint64_t;
};
template <>
struct EntryOf<uint64_t> {
  using type = unsigned __int128;
};

template <class P, class Pos>
void merge_long(const P& p, std::vector<TokenId>& symbols, std::vector<Pos>& next, std::vector<Pos>& prev,
                std::vector<typename EntryOf<Pos>::type>& heap) {
  using Entry = typename EntryOf<Pos>::type;
  constexpr Pos kNone = Pos(~Pos{0});
  constexpr unsigned kShift = sizeof(Pos) * 8;
  TokenId* s = symbols.data();
  const size_t n = symbols.size();
  next.resize(n);
  prev.resize(n);
  for (size_t i = 0; i < n; ++i) {
    next[i] = Pos(i + 1);
    prev[i] = Pos(i - 1);
  }
  next[n - 1] = kNone;
  prev[0] = kNone;
  heap.clear();
  TokenId merged = NO_TOKEN;
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint32_t q = p.get(s[i], s[i + 1], merged);
    if (q != NO_TOKEN) heap.push_back((Entry(q) << kShift) | Entry(i));
  }
  const std::greater<Entry> cmp;
  std::make_heap(heap.begin(), heap.end(), cmp);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), cmp);
    const Entry top = heap.back();
    heap.pop_back();
    const uint32_t q = uint32_t(top >> kShift);
    const Pos f = Pos(top);
    const Pos r = next[f];
    if (r == kNone) continue;  // f was absorbed, or is the last symbol
    if (p.get(s[f], s[r], merged) != q) continue;  // stale entry
    s[f] = merged;
    const Pos rn = next[r];
    next[f] = rn;
    if (rn != kNone) prev[rn] = f;
    next[r] = kNone;  // r is absorbed
    const Pos pv = prev[f];
    if (pv != kNone) {
      const uint32_t qp = p.get(s[pv], s[f], merged);
      if (qp != NO_TOKEN) {
        heap.push_back((Entry(qp) << kShift) | Entry(pv));
        std::push_heap(heap.begin(), heap.end(), cmp);
      }
    }
    if (rn != kNone) {
      const uint32_t qn = p.get(s[f], s[rn], merged);
      if (qn != NO_TOKEN) {
        heap.push_back((Entry(qn) << kShift) | Entry(f));
        std::push_heap(heap.begin(), heap.end(), cmp);
      }
    }
  }
  size_t w = 0;
  for (Pos i = 0; i != kNone; i = next[i]) s[w++] = s[i];  // position 0 is never absorbed
  symbols.resize(w);
}

// Priority -> bucket of pending entries, for merge_levels. Remembers the two
// most recently used priorities: in a long pretoken the pushes of one level
// mostly go to the same one or two buckets, which then cost no hashing.
class LevelBuckets {
 public:
  using Entry = LevelQueue::Entry;
  using Slot = LevelQueue::Slot;

  explicit LevelBuckets(LevelQueue& q) : q_(q) {
    if (++q_.stamp == 0) {  // stamps wrapped: forget every slot for real
      for (Slot& s : q_.slots) s.stamp = 0;
      q_.stamp = 1;
    }
    q_.used = 0;
    q_.pending.clear();
    if (q_.slots.empty()) q_.slots.assign(64, Slot{0, 0, 0});
  }

  void push(uint32_t priority, uint32_t pos, TokenId left, TokenId right) {
    uint32_t b;
    if (priority == mru_[0]) {
      b = mru_bucket_[0];
    } else if (priority == mru_[1]) {
      b = mru_bucket_[1];
      std::swap(mru_[0], mru_[1]);
      std::swap(mru_bucket_[0], mru_bucket_[1]);
    } else {
      b = bucket_for(priority);
      mru_[1] = mru_[0];
      mru_bucket_[1] = mru_bucket_[0];
      mru_[0] = priority;
      mru_bucket_[0] = b;
    }
    LevelQueue::Bucket& bucket = q_.buckets[b];
    if (!bucket.entries.empty() && bucket.entries.back().pos > pos) bucket.sorted = false;
    bucket.entries.push_back(Entry{pos, left, right});
  }

  // Moves the entries of the lowest pending priority into `out` in ascending
  // position and frees their bucket; false when nothing is pending.
  bool pop(uint32_t& priority, std::vector<Entry>& out) {
    if (q_.pending.empty()) return false;
    std::pop_heap(q_.pending.begin(), q_.pending.end(), std::greater<uint32_t>());
    priority = q_.pending.back();
    q_.pending.pop_back();
    const uint32_t b = find(priority);
    LevelQueue::Bucket& bucket = q_.buckets[b];
    out.clear();
    out.swap(bucket.entries);  // the bucket keeps out's old capacity
    if (!bucket.sorted)
      std::sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return x.pos < y.pos; });
    bucket.sorted = true;
    q_.spare.push_back(b);
    // The priority is never pushed again (pushes are above it), so its slot
    // may keep pointing at the reused bucket; only the shortcut must go.
    for (int i = 0; i < 2; ++i)
      if (mru_[i] == priority) mru_[i] = NO_TOKEN;
    return true;
  }

 private:
  size_t home(uint32_t priority) const {
    return size_t((uint64_t(priority) * 0x9E3779B97F4A7C15ull) >> 32) & (q_.slots.size() - 1);
  }

  uint32_t find(uint32_t priority) const {
    const size_t mask = q_.slots.size() - 1;
    for (size_t i = home(priority);; i = (i + 1) & mask)
      if (q_.slots[i].priority == priority && q_.slots[i].stamp == q_.stamp) return q_.slots[i].bucket;
  }

  uint32_t bucket_for(uint32_t priority) {
    const size_t mask = q_.slots.size() - 1;
    size_t i = home(priority);
    for (; q_.slots[i].stamp == q_.stamp; i = (i + 1) & mask)
      if (q_.slots[i].priority == priority) return q_.slots[i].bucket;
    uint32_t b;
    if (!q_.spare.empty()) {
      b = q_.spare.back();
      q_.spare.pop_back();
    } else {
      b = uint32_t(q_.buckets.size());
      q_.buckets.emplace_back();
    }
    q_.slots[i] = Slot{priority, q_.stamp, b};
    q_.pending.push_back(priority);
    std::push_heap(q_.pending.begin(), q_.pending.end(), std::greater<uint32_t>());
    if (++q_.used * 2 > q_.slots.size()) grow();
    return b;
  }

  void grow() {
    std::vector<Slot> old(q_.slots.size() * 2, Slot{0, 0, 0});
    old.swap(q_.slots);
    const size_t mask = q_.slots.size() - 1;
    for (const Slot& s : old) {
      if (s.stamp != q_.stamp) continue;
      size_t i = home(s.priority);
      while (q_.slots[i].stamp == q_.stamp) i = (i + 1) & mask;
      q_.slots[i] = s;
    }
  }

  LevelQueue& q_;
  uint32_t mru_[2] = {NO_TOKEN, NO_TOKEN};
  uint32_t mru_bucket_[2] = {0, 0};
};

// The long path for increasing tables. A merge at priority q only creates
// pairs of priority above q, so the positions pending at the lowest priority
// can all be merged now, left to right, exactly as the position heap would
// pop them: the heap would interleave nothing else before them.
void merge_levels(const IdPolicy& p, std::vector<TokenId>& symbols, MergeScratch& scratch) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  TokenId* s = symbols.data();
  const uint32_t n = uint32_t(symbols.size());
  auto& next = scratch.next;
  auto& prev = scratch.prev;
  next.resize(n);
  prev.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i - 1;
  }
  next[n - 1] = kNone;
  prev[0] = kNone;
  LevelBuckets levels(scratch.levels);
  TokenId merged;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const uint32_t q = p.get(s[i], s[i + 1], merged);
    if (q != NO_TOKEN) levels.push(q, i, s[i], s[i + 1]);
  }
  std::vector<LevelQueue::Entry>& work = scratch.level_work;
  std::vector<uint32_t>& done = scratch.level_done;
  uint32_t q;
  while (levels.pop(q, work)) {
    done.clear();
    for (const LevelQueue::Entry& e : work) {
      const uint32_t f = e.pos;
      const uint32_t r = next[f];
      // Ids at a position only grow, so equal ids mean an unchanged pair.
      if (r == kNone || s[f] != e.left || s[r] != e.right) continue;
      s[f] = q;
      const uint32_t rn = next[r];
      next[f] = rn;
      if (rn != kNone) prev[rn] = f;
      next[r] = kNone;
      done.push_back(f);
    }
    // The pairs around this level's merges are looked up once the level is
    // through: in a run, the right neighbour of a merge usually merges in
    // the same level, and a pair looked up at once would be stale at once.
    // A merged position stays alive for the rest of its level (later merges
    // lie to its right), and only pairs at or above the level are pushed.
    uint32_t last = kNone;
    for (const uint32_t f : done) {
      const uint32_t pv = prev[f];
      // A left neighbour merged in this level (then it is the merge just
      // before this one: positions between two live ones are absorbed)
      // pushes this pair itself.
      if (pv != kNone && pv != last) {
        const uint32_t qp = p.get(s[pv], q, merged);
        if (qp != NO_TOKEN) levels.push(qp, pv, s[pv], q);
      }
      const uint32_t rn = next[f];
      if (rn != kNone) {
        const uint32_t qn = p.get(q, s[rn], merged);
        if (qn != NO_TOKEN) levels.push(qn, f, q, s[rn]);
      }
      last = f;
    }
  }
  uint32_t w = 0;
  for (uint32_t i = 0; i != kNone; i = next[i]) s[w++] = s[i];
  symbols.resize(w);
}

// The level path for any table. A merge may now create a pair ranking at or
// below the level being merged: the position heap would take that pair next
// (it lies at or left of the merge, so before the level's remaining
// positions), and so does this path, from a small heap of such urgent pairs
// drained after every merge. Pairs above the level go to their buckets as
// usual. In tables that break the order only here and there (llama3's extra
// merges), the urgent heap stays nearly empty.
void merge_levels_checked(const IdPolicy& p, std::vector<TokenId>& symbols, MergeScratch& scratch) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  TokenId* s = symbols.data();
  const uint32_t n = uint32_t(symbols.size());
  auto& next = scratch.next;
  auto& prev = scratch.prev;
  next.resize(n);
  prev.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i - 1;
  }
  next[n - 1] = kNone;
  prev[0] = kNone;
  LevelBuckets levels(scratch.levels);
  TokenId merged = 0;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const uint32_t q = p.get(s[i], s[i + 1], merged);
    if (q != NO_TOKEN) levels.push(q, i, s[i], s[i + 1]);
  }
  std::vector<uint64_t>& urgent = scratch.heap;  // priority << 32 | position
  urgent.clear();
  const std::greater<uint64_t> cmp;
  uint32_t q;
  // Merges the pair at f (priority `level`), then files the two new pairs.
  const auto merge_at = [&](uint32_t f, uint32_t r, TokenId m, uint32_t level) {
    s[f] = m;
    const uint32_t rn = next[r];
    next[f] = rn;
    if (rn != kNone) prev[rn] = f;
    next[r] = kNone;
    const uint32_t pv = prev[f];
    if (pv != kNone) {
      const uint32_t qp = p.get(s[pv], m, merged);
      if (qp <= level) {
        urgent.push_back((uint64_t(qp) << 32) | pv);
        std::push_heap(urgent.begin(), urgent.end(), cmp);
      } else if (qp != NO_TOKEN) {
        levels.push(qp, pv, s[pv], m);
      }
    }
    if (rn != kNone) {
      const uint32_t qn = p.get(m, s[rn], merged);
      if (qn <= level) {
        urgent.push_back((uint64_t(qn) << 32) | f);
        std::push_heap(urgent.begin(), urgent.end(), cmp);
      } else if (qn != NO_TOKEN) {
        levels.push(qn, f, m, s[rn]);
      }
    }
  };
  std::vector<LevelQueue::Entry>& work = scratch.level_work;
  while (levels.pop(q, work)) {
    for (const LevelQueue::Entry& e : work) {
      const uint32_t f = e.pos;
      const uint32_t r = next[f];
      // The pair is still (left, right), so its priority is still q.
      if (r == kNone || s[f] != e.left || s[r] != e.right) continue;
      merge_at(f, r, q, q);
      while (!urgent.empty()) {
        std::pop_heap(urgent.begin(), urgent.end(), cmp);
        const uint64_t top = urgent.back();
        urgent.pop_back();
        const uint32_t uq = uint32_t(top >> 32), uf = uint32_t(top);
        const uint32_t ur = next[uf];
        if (ur == kNone || p.get(s[uf], s[ur], merged) != uq) continue;  // stale
        merge_at(uf, ur, merged, q);
      }
    }
  }
  uint32_t w = 0;
  for (uint32_t i = 0; i != kNone; i = next[i]) s[w++] = s[i];
  symbols.resize(w);
}

// A sequence head ++ T^k ++ tail, with T repeated k times, merges like this
// as long as the table is increasing: while a pair of the run is the
// leftmost lowest one, all k / 2 of them merge, left to right, before
// anything else (the pairs they create rank above them), leaving U^(k/2) and,
// for odd k, one T in front of the tail. Any other merge happens in the short
// head or tail, or takes one T off an end of the run. So a run of one
// repeated byte costs a few steps per halving instead of one merge per byte.
// Once the run is shorter than two, the rest goes to the level path. Other
// tables check before each halving that it creates no pair ranking at or
// below the run's pairs, and otherwise finish on the position heap.
constexpr size_t kRunMin = 64;     // shorter runs take the level path directly
constexpr size_t kRunSides = 64;   // longest head + tail worth a rescan per step

// Longest run of one repeated symbol: (start, length).
std::pair<size_t, size_t> longest_run(const std::vector<TokenId>& s) {
  size_t best = 0, best_len = 0;
  for (size_t i = 0; i < s.size();) {
    size_t j = i + 1;
    while (j < s.size() && s[j] == s[i]) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  return {best, best_len};
}

void merge_run(const IdPolicy& p, bool increasing, std::vector<TokenId>& symbols, size_t run_start, size_t run_len,
               MergeScratch& scratch) {
  std::vector<TokenId>& head = scratch.run_head;
  std::vector<TokenId>& tail = scratch.run_tail;  // reversed: tail.back() is next to the run
  head.assign(symbols.begin(), symbols.begin() + run_start);
  tail.assign(symbols.rbegin(), symbols.rbegin() + (symbols.size() - run_start - run_len));
  TokenId t = symbols[run_start];
  size_t k = run_len;
  TokenId merged;
  bool stuck = false, bail = false;
  while (k >= 2 && !bail) {
    // The leftmost lowest pair, in sequence order: head pairs, the left
    // boundary, the run, the right boundary, tail pairs.
    uint32_t best = NO_TOKEN;
    int where = 0;  // 1 head, 2 left boundary, 3 run, 4 right boundary, 5 tail
    size_t at = 0;
    for (size_t i = 0; i + 1 < head.size(); ++i) {
      const uint32_t q = p.get(head[i], head[i + 1], merged);
      if (q < best) best = q, where = 1, at = i;
    }
    if (!head.empty()) {
      const uint32_t q = p.get(head.back(), t, merged);
      if (q < best) best = q, where = 2;
    }
    const uint32_t q_run = p.get(t, t, merged);
    if (q_run < best) best = q_run, where = 3;
    if (!tail.empty()) {
      const uint32_t q = p.get(t, tail.back(), merged);
      if (q < best) best = q, where = 4;
    }
    for (size_t i = tail.size(); i >= 2; --i) {  // tail pair (tail[i-1], tail[i-2])
      const uint32_t q = p.get(tail[i - 1], tail[i - 2], merged);
      if (q < best) best = q, where = 5, at = i - 1;
    }
    if (best == NO_TOKEN) {
      stuck = true;
      break;
    }
    switch (where) {
      case 1:
        head[at] = best;
        head.erase(head.begin() + at + 1);
        break;
      case 2:
        head.back() = best;
        --k;
        break;
      case 3: {
        // The halving holds only if no pair it creates ranks at or below
        // the run's own pairs (always so in increasing tables); otherwise
        // the rest is merged one pair at a time.
        const TokenId u = best;
        const auto above = [&](TokenId l, TokenId r) { return p.get(l, r, merged) > best; };
        if (!increasing && !(above(u, t) && above(u, u) && (head.empty() || above(head.back(), u)) &&
                             (k % 2 || tail.empty() || above(u, tail.back())))) {
          bail = true;
          break;
        }
        if (k % 2) tail.push_back(t);
        t = u;
        k /= 2;
        break;
      }
      case 4:
        tail.back() = best;
        --k;
        break;
      default:
        tail[at - 1] = best;
        tail.erase(tail.begin() + at);
        break;
    }
  }
  symbols.resize(head.size() + k + tail.size());
  TokenId* out = symbols.data();
  out = std::copy(head.begin(), head.end(), out);
  out = std::fill_n(out, k, t);
  std::copy(tail.rbegin(), tail.rend(), out);
  if (stuck || symbols.size() < 2) return;
  if (increasing) merge_levels(p, symbols, scratch);
  else merge_levels_checked(p, symbols, scratch);
}

}  // namespace

void bpe_merge_symbols_with_scratch(const MergeMap& merges, std::vector<TokenId>& symbols, MergeScratch& scratch) {
  const size_t n = symbols.size();
  if (n < 2 || merges.empty()) return;
  const IdPolicy p(merges);
  if (n <= kShortMax) {
#ifdef MORVIK_SHORT_AVX2
    if (cpu::have_avx2()) return merge_short_avx2(p, symbols);
#endif
    merge_short(p, symbols);
  } else if (n < size_t{0xFFFFFFFFu}) {
    const bool increasing = merges.increasing();
    const auto [start, len] = n >= kRunMin ? longest_run(symbols) : std::pair<size_t, size_t>{0, 0};
    if (len >= kRunMin && n - len <= kRunSides) merge_run(p, increasing, symbols, start, len, scratch);
    else if (increasing) merge_levels(p, symbols, scratch);
    else merge_levels_checked(p, symbols, scratch);
  } else {
    detail::merge_long_wide(merges, symbols);
  }
}

void bpe_merge_short_many(const MergeMap& merges, TokenId* const* seqs, uint32_t* lens, size_t count) {
  if (merges.empty()) return;
  const IdPolicy p(merges);
  constexpr size_t kStreams = kShortMax;  // (run_streams keeps their indices in bytes)
  ShortStream streams[kStreams];
  size_t picked[kStreams];
#ifdef MORVIK_SHORT_AVX2
  const bool avx2 = cpu::have_avx2();
#endif
  for (size_t done = 0; done < count;) {
    unsigned k = 0;
    for (; done < count && k < kStreams; ++done) {
      if (lens[done] < 2) continue;
      if (lens[done] > kShortMax) {  // outside the promise: merged alone
        std::vector<TokenId> one(seqs[done], seqs[done] + lens[done]);
        MergeScratch scratch;
        bpe_merge_symbols_with_scratch(merges, one, scratch);
        std::copy(one.begin(), one.end(), seqs[done]);
        lens[done] = uint32_t(one.size());
        continue;
      }
      picked[k++] = done;
    }
    if (k == 1) {  // nothing to overlap: the plain path, without the streams' bookkeeping
      const size_t i = picked[0];
#ifdef MORVIK_SHORT_AVX2
      if (avx2) {
        lens[i] = merge_short_avx2(p, seqs[i], lens[i]);
        continue;
      }
#endif
      lens[i] = merge_short(p, seqs[i], lens[i]);
      continue;
    }
    for (unsigned j = 0; j < k; ++j) stream_start(p, streams[j], seqs[picked[j]], &lens[picked[j]]);
#ifdef MORVIK_SHORT_AVX2
    if (avx2) {
      merge_short_streams_avx2(p, streams, k);
      continue;
    }
#endif
    merge_short_streams(p, streams, k);
  }
}

void bpe_merge_symbols_ranked(const RankedMergeMap& merges, std::vector<TokenId>& symbols) {
  const size_t n = symbols.size();
  if (n < 2 || merges.empty()) return;
  const RankPolicy p{merges.table()};
  if (n <= kShortMax) {
    merge_short(p, symbols);
  } else {
    detail::merge_ranked_long(merges, symbols);
  }
}

void bpe_merge_symbols_ranked_with_scratch(const RankedMergeMap& merges, std::vector<TokenId>& symbols,
                                           MergeScratch& scratch) {
  const size_t n = symbols.size();
  if (n < 2 || merges.empty()) return;
  const RankPolicy p{merges.table()};
  if (n <= kShortMax) {
    merge_short(p, symbols);
  } else if (n < size_t{0xFFFFFFFFu}) {
    merge_long<RankPolicy, uint32_t>(p, symbols, scratch.next, scratch.prev, scratch.heap);
  } else {
    detail::merge_ranked_long(merges, symbols);
  }
}

namespace detail {
void merge_long_heap(const MergeMap& merges, std::vector<TokenId>& symbols, MergeScratch& scratch) {
  if (symbols.size() < 2 || merges.empty()) return;
  merge_long<IdPolicy, uint32_t>(IdPolicy(merges), symbols, scratch.next, scratch.prev,
                                 scratch.heap);
}

void merge_long_levels(const MergeMap& merges, std::vector<TokenId>& symbols, MergeScratch& scratch) {
  if (symbols.size() < 2 || merges.empty()) return;
  const IdPolicy p(merges);
  if (merges.increasing()) merge_levels(p, symbols, scratch);
  else merge_levels_checked(p, symbols, scratch);
}

void merge_short_portable(const MergeMap& merges, std::vector<TokenId>& symbols) {
  if (symbols.size() < 2 || symbols.size() > kShortMax || merges.empty()) return;
  merge_short(IdPolicy(merges), symbols);
}

void merge_long_run(const MergeMap& merges, std::vector<TokenId>& symbols, MergeScratch& scratch) {
  if (symbols.size() < 2 || merges.empty()) return;
  const auto [start, len] = longest_run(symbols);
  merge_run(IdPolicy(merges), merges.increasing(), symbols, start, len, scratch);
}

void merge_long_wide(const MergeMap& merges, std::vector<TokenId>& symbols) {
  if (symbols.size() < 2 || merges.empty()) return;
  std::vector<uint64_t> next, prev;
  std::vector<unsigned __int128> heap;
  merge_long<IdPolicy, uint64_t>(IdPolicy(merges), symbols, next, prev, heap);
}

void merge_ranked_long(const RankedMergeMap& merges, std::vector<TokenId>& symbols) {
  if (symbols.size() < 2 || merges.empty()) return;
  // Allocated per call: the ranked kernel serves the SentencePiece encoder,
  // whose units are short; long inputs are rare there.
  std::vector<uint64_t> next, prev;
  std::vector<unsigned __int128> heap;
  merge_long<RankPolicy, uint64_t>(RankPolicy{merges.table()}, symbols, next, prev, heap);
}
}  // namespace detail

}  // namespace morvik::bpe
