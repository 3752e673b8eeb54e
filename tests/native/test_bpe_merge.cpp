// The merge kernels against a naive reference merge, and the byte remapping.
#include <array>
#include <iterator>
#include <map>
#include <random>

#include "bpe/mod.h"
#include "check.h"

using namespace morvik;
using namespace morvik::bpe;

namespace {

// The contract, literally: merge the leftmost pair of lowest priority until
// no adjacent pair is in the table. pri(l, r, merged) returns NO_TOKEN or
// the priority and sets merged.
template <class Pri>
std::vector<TokenId> naive_merge(std::vector<TokenId> s, Pri pri) {
  for (;;) {
    uint32_t best = NO_TOKEN;
    size_t bi = 0;
    TokenId bm = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      TokenId m;
      uint32_t q = pri(s[i], s[i + 1], m);
      if (q < best) best = q, bi = i, bm = m;
    }
    if (best == NO_TOKEN) return s;
    s[bi] = bm;
    s.erase(s.begin() + bi + 1);
  }
}

std::vector<TokenId> naive(const MergeMap& m, std::vector<TokenId> s) {
  return naive_merge(std::move(s), [&](TokenId l, TokenId r, TokenId& out) {
    out = m.find(l, r);
    return out;
  });
}
std::vector<TokenId> naive(const RankedMergeMap& m, std::vector<TokenId> s) {
  return naive_merge(std::move(s), [&](TokenId l, TokenId r, TokenId& out) {
    const RankedMerge* e = m.find(l, r);
    if (!e) return NO_TOKEN;
    out = e->merged;
    return e->rank;
  });
}

std::vector<TokenId> run_scratch(const MergeMap& m, std::vector<TokenId> s, MergeScratch& sc) {
  bpe_merge_symbols_with_scratch(m, s, sc);
  return s;
}
std::vector<TokenId> run_wide(const MergeMap& m, std::vector<TokenId> s) {
  detail::merge_long_wide(m, s);
  return s;
}
std::vector<TokenId> run_ranked(const RankedMergeMap& m, std::vector<TokenId> s) {
  bpe_merge_symbols_ranked(m, s);
  return s;
}
std::vector<TokenId> run_ranked_long(const RankedMergeMap& m, std::vector<TokenId> s) {
  detail::merge_ranked_long(m, s);
  return s;
}

}  // namespace

TEST(kernels_match_naive_on_random_tables) {
  std::mt19937_64 rng(12345);
  MergeScratch scratch;  // shared across all runs: reuse must not leak state
  // Inputs that merged at all, and those of them long enough for the heap path:
  // the comparisons above mean little unless both are common.
  int merged = 0, merged_long = 0;
  for (int table = 0; table < 300; ++table) {
    const TokenId alphabet = 2 + rng() % 7;
    const int n_merges = rng() % 40;
    MergeMap mm;
    RankedMergeMap rm;
    std::vector<TokenId> known;
    for (TokenId a = 0; a < alphabet; ++a) known.push_back(a);
    TokenId next_id = alphabet;
    for (int k = 0; k < n_merges; ++k) {
      // Pairs over known tokens, so merges create pairs that merge again.
      TokenId l = known[rng() % known.size()], r = known[rng() % known.size()];
      // Occasionally reuse a merged id (ties between different pairs).
      TokenId merged = (k > 0 && rng() % 6 == 0) ? next_id - 1 : next_id++;
      if (mm.insert(l, r, merged)) known.push_back(merged);
      // Ranks with frequent ties; merged ids unrelated to the rank.
      rm.insert(l, r, 1000 + TokenId(rng() % 5000), uint32_t(rng() % (n_merges / 2 + 1)));
    }
    for (int rep = 0; rep < 8; ++rep) {
      const size_t len = rng() % 201;
      std::vector<TokenId> s(len);
      for (auto& x : s) x = TokenId(rng() % alphabet);
      const auto want = naive(mm, s);
      CHECK(run_scratch(mm, s, scratch) == want);
      CHECK(run_wide(mm, s) == want);
      auto levels = s;
      detail::merge_long_levels(mm, levels, scratch);
      CHECK(levels == want);
      // The same content cut to 32 and 33 symbols crosses the path boundary.
      for (size_t cut : {size_t(32), size_t(33)}) {
        if (s.size() < cut) continue;
        std::vector<TokenId> t(s.begin(), s.begin() + cut);
        CHECK(run_scratch(mm, t, scratch) == naive(mm, t));
      }
      // Both short paths (vector and portable) at every length up to 32.
      for (size_t cut = 2; cut <= 32 && cut <= s.size(); cut += 1 + rng() % 4) {
        std::vector<TokenId> t(s.begin(), s.begin() + cut);
        const auto want_t = naive(mm, t);
        CHECK(run_scratch(mm, t, scratch) == want_t);
        detail::merge_short_portable(mm, t);
        CHECK(t == want_t);
      }
      // Several short sequences merged side by side, each as on its own;
      // lengths 0, 1 and 33 are passed through the one-at-a-time paths.
      {
        std::vector<std::vector<TokenId>> seqs;
        for (size_t start = 0; start < s.size() && seqs.size() < 40;) {
          const size_t len = std::min(s.size() - start, size_t(rng() % 10 == 0 ? 33 : rng() % 20));
          seqs.emplace_back(s.begin() + start, s.begin() + start + len);
          start += len;
        }
        std::vector<TokenId*> ptrs;
        std::vector<uint32_t> lens;
        std::vector<std::vector<TokenId>> wants;
        for (auto& q : seqs) ptrs.push_back(q.data()), lens.push_back(uint32_t(q.size())), wants.push_back(naive(mm, q));
        bpe_merge_short_many(mm, ptrs.data(), lens.data(), seqs.size());
        for (size_t k = 0; k < seqs.size(); ++k) {
          CHECK(lens[k] == wants[k].size());
          CHECK(std::vector<TokenId>(seqs[k].begin(), seqs[k].begin() + lens[k]) == wants[k]);
        }
      }
      const auto want_r = naive(rm, s);
      CHECK(run_ranked(rm, s) == want_r);
      CHECK(run_ranked_long(rm, s) == want_r);
      if (want.size() < s.size()) {
        ++merged;
        if (s.size() > 32) ++merged_long;
      }
    }
  }
  std::printf("  %d of 2400 inputs merged, %d of them longer than 32 symbols\n", merged, merged_long);
  CHECK(merged >= 1000);
  CHECK(merged_long >= 500);
}

// Ids around 256 mix pairs answered by the direct byte-pair array with pairs
// answered by the hash table; the reference keeps its own std::map, so a
// wrong entry in either structure shows.
TEST(kernels_match_naive_across_small_id_bound) {
  std::mt19937_64 rng(777);
  MergeScratch scratch;
  // Inputs that merged, and merges that went through the direct byte-pair
  // array (both ids below 256) and through the hash table.
  int merged = 0, small_pairs = 0, large_pairs = 0;
  for (int table = 0; table < 300; ++table) {
    const TokenId bases[] = {0, 250, 253, 255, 256, 70000};
    const TokenId base = bases[rng() % std::size(bases)];
    const TokenId alphabet = 2 + rng() % 7;
    const int n_merges = rng() % 40;
    MergeMap mm;
    std::map<std::pair<TokenId, TokenId>, TokenId> ref;
    std::vector<TokenId> known;
    for (TokenId a = 0; a < alphabet; ++a) known.push_back(base + a);
    TokenId next_id = base + alphabet;
    for (int k = 0; k < n_merges; ++k) {
      TokenId l = known[rng() % known.size()], r = known[rng() % known.size()];
      // Merged ids sometimes fall below the base, inside the byte range.
      TokenId merged = rng() % 4 == 0 ? TokenId(rng() % 256) : next_id++;
      const bool added = mm.insert(l, r, merged);
      CHECK(added == ref.emplace(std::pair{l, r}, merged).second);
      if (added) known.push_back(merged);
    }
    for (int rep = 0; rep < 8; ++rep) {
      const size_t len = rng() % 80;
      std::vector<TokenId> s(len);
      for (auto& x : s) x = known[rng() % known.size()];
      const auto want = naive_merge(s, [&](TokenId l, TokenId r, TokenId& out) {
        auto it = ref.find({l, r});
        out = it == ref.end() ? NO_TOKEN : it->second;
        return out;
      });
      CHECK(run_scratch(mm, s, scratch) == want);
      CHECK(run_wide(mm, s) == want);
      for (size_t i = 0; i + 1 < s.size(); ++i) {
        auto it = ref.find({s[i], s[i + 1]});
        CHECK(mm.find(s[i], s[i + 1]) == (it == ref.end() ? NO_TOKEN : it->second));
        if (it != ref.end()) ++(s[i] < 256 && s[i + 1] < 256 ? small_pairs : large_pairs);
      }
      if (want.size() < s.size()) ++merged;
    }
  }
  std::printf("  %d of 2400 inputs merged; %d mergeable pairs below 256, %d at or above\n", merged, small_pairs,
              large_pairs);
  CHECK(merged >= 1000);
  CHECK(small_pairs >= 1000);
  CHECK(large_pairs >= 1000);
}

// Increasing tables (every merged id above its parts, as in tiktoken-style
// vocabularies) take the level-bucket long path. It must agree with the naive
// merge and with the position heap on random text and on the shapes that
// stress it: long runs of one symbol (white-space runs), two alternating
// symbols, runs broken by a stray symbol, and random text over a wide
// alphabet (base64-like), at lengths on both sides of the short path.
TEST(level_path_matches_naive_on_increasing_tables) {
  std::mt19937_64 rng(4242);
  MergeScratch scratch, heap_scratch;
  int runs = 0;
  for (int table = 0; table < 200; ++table) {
    const TokenId base = table % 3 == 0 ? 0 : (table % 3 == 1 ? 250 : 70000);
    const TokenId alphabet = table % 4 == 0 ? 64 : 2 + rng() % 7;
    const int n_merges = rng() % (table % 4 == 0 ? 2000 : 60);
    MergeMap mm;
    std::vector<TokenId> known;
    for (TokenId a = 0; a < alphabet; ++a) known.push_back(base + a);
    // Merged ids need only rank above merged parts: some tables put them
    // below the ids of the initial symbols.
    TokenId next_id = base == 70000 && table % 5 == 4 ? 300 : base + alphabet;
    // Runs of the first symbol merge at many lengths, like runs of spaces.
    for (int k = 0, len = 1; k < 12; ++k) {
      TokenId l = known[rng() % std::min<size_t>(known.size(), 3)];
      if (k == 0) l = base;
      const TokenId r = k == 0 ? base : known[known.size() - 1 - rng() % std::min<size_t>(known.size() - 1, 2)];
      if (mm.insert(l, r, next_id)) known.push_back(next_id++);
      ++len;
    }
    for (int k = 0; k < n_merges; ++k) {
      const TokenId l = known[rng() % known.size()], r = known[rng() % known.size()];
      // Merged ids are above both parts; sometimes one is skipped (holes in
      // the ids), sometimes the last one is reused by another pair (ties of
      // priority between different pairs).
      if (rng() % 6 == 0 && next_id - 1 > std::max(l, r) && next_id > 300) {
        mm.insert(l, r, next_id - 1);
        continue;
      }
      next_id += rng() % 5 == 0;
      if (mm.insert(l, r, next_id)) known.push_back(next_id++);
    }
    CHECK(mm.increasing());
    for (int rep = 0; rep < 10; ++rep) {
      size_t len = rng() % 8 == 0 ? 1000 + rng() % 3000 : rng() % 300;
      std::vector<TokenId> s(len);
      switch (rep % 5) {
        case 0: for (auto& x : s) x = base + TokenId(rng() % alphabet); break;
        case 1: for (auto& x : s) x = base; break;
        case 2: for (size_t i = 0; i < len; ++i) s[i] = base + TokenId(i % 2) % alphabet; break;
        case 3:
          for (auto& x : s) x = base;
          for (int k = 0; k < 3 && len; ++k) s[rng() % len] = base + TokenId(rng() % alphabet);
          break;
        default: for (auto& x : s) x = known[rng() % known.size()]; break;
      }
      const auto want = naive(mm, s);
      auto levels = s;
      detail::merge_long_levels(mm, levels, scratch);
      CHECK(levels == want);
      auto run = s;
      detail::merge_long_run(mm, run, scratch);
      CHECK(run == want);
      auto heap = s;
      detail::merge_long_heap(mm, heap, heap_scratch);
      CHECK(heap == want);
      CHECK(run_scratch(mm, s, scratch) == want);
      ++runs;
    }
  }
  // Small alphabets and tables dense in ties, where the order inside one
  // priority level decides the result.
  for (int table = 0; table < 3000; ++table) {
    const TokenId alphabet = 2 + rng() % 4;
    const int n_merges = 1 + rng() % 30;
    MergeMap mm;
    std::vector<TokenId> known;
    for (TokenId a = 0; a < alphabet; ++a) known.push_back(a);
    TokenId next_id = alphabet;
    for (int k = 0; k < n_merges; ++k) {
      const TokenId l = known[rng() % known.size()], r = known[rng() % known.size()];
      const bool reuse = k > 0 && rng() % 3 == 0 && next_id - 1 > std::max(l, r);
      const TokenId merged = reuse ? next_id - 1 : next_id++;
      if (mm.insert(l, r, merged) && !reuse) known.push_back(merged);
    }
    for (int rep = 0; rep < 4; ++rep) {
      std::vector<TokenId> s(33 + rng() % 100);
      for (auto& x : s) x = TokenId(rng() % alphabet);
      auto levels = s;
      detail::merge_long_levels(mm, levels, scratch);
      const auto want = naive(mm, s);
      CHECK(levels == want);
      auto run = s;
      detail::merge_long_run(mm, run, scratch);
      CHECK(run == want);
      // A long run of one symbol between a short head and tail.
      std::vector<TokenId> r(rng() % 8, 0);
      for (auto& x : r) x = TokenId(rng() % alphabet);
      const size_t head = r.size() / 2;
      r.insert(r.begin() + head, 64 + rng() % 300, TokenId(rng() % alphabet));
      run = r;
      detail::merge_long_run(mm, run, scratch);
      CHECK(run == naive(mm, r));
      CHECK(run_scratch(mm, r, scratch) == naive(mm, r));
      ++runs;
    }
  }
  // Any table: a long run between a short head and tail, where merges may
  // rank below the merges that made their parts (the run path must notice).
  for (int table = 0; table < 2000; ++table) {
    const TokenId alphabet = 2 + rng() % 4;
    MergeMap mm;
    std::vector<TokenId> known;
    for (TokenId a = 0; a < alphabet; ++a) known.push_back(a);
    TokenId next_id = 100;
    for (int k = 0, n = 1 + rng() % 30; k < n; ++k) {
      const TokenId l = known[rng() % known.size()], r = known[rng() % known.size()];
      const TokenId merged = rng() % 3 == 0 ? TokenId(10 + rng() % 90) : next_id++;
      if (mm.insert(l, r, merged)) known.push_back(merged);
    }
    std::vector<TokenId> s(rng() % 10);
    for (auto& x : s) x = TokenId(rng() % alphabet);
    s.insert(s.begin() + s.size() / 2, 64 + rng() % 200, TokenId(rng() % alphabet));
    const auto want = naive(mm, s);
    auto run = s;
    detail::merge_long_run(mm, run, scratch);
    CHECK(run == want);
    CHECK(run_scratch(mm, s, scratch) == want);
    auto levels = s;
    detail::merge_long_levels(mm, levels, scratch);
    CHECK(levels == want);
    ++runs;
  }
  CHECK(runs > 0);
  // A table with a merge that does not outrank its parts is not increasing.
  MergeMap m;
  m.insert(1, 2, 300);
  CHECK(m.increasing());
  m.insert(300, 1, 5);
  CHECK(!m.increasing());
  // A part that no merge produces may have any id.
  MergeMap m2;
  m2.insert(500, 1, 7);
  m2.insert(7, 7, 8);
  CHECK(m2.increasing());
  m2.insert(8, 2, 8);  // a merge back into its own part
  CHECK(!m2.increasing());
}

// The property as stated, over every entry.
bool naive_increasing(const std::vector<std::array<TokenId, 3>>& entries) {
  std::vector<bool> result;
  for (const auto& e : entries) {
    if (result.size() <= e[2]) result.resize(e[2] + 1);
    result[e[2]] = true;
  }
  auto is_result = [&](TokenId x) { return x < result.size() && result[x]; };
  for (const auto& e : entries)
    if ((is_result(e[0]) && e[2] <= e[0]) || (is_result(e[1]) && e[2] <= e[1])) return false;
  return true;
}

// `insert` keeps the property up to date as entries arrive (mostly with
// rising merged ids, as a ranks file's builder adds them, sometimes not);
// asked after every insertion or only now and then, it matches the
// definition.
TEST(increasing_follows_insertions) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    MergeMap m;
    std::vector<std::array<TokenId, 3>> entries;
    const int ask_every = 1 + round % 3;
    const bool monotonic = round % 4 != 0;
    TokenId next = 20 + TokenId(rng() % 5);
    for (int k = 0; k < 40; ++k) {
      TokenId merged = monotonic || rng() % 3 ? next++ : TokenId(rng() % (next + 2));
      TokenId pool = next + 3;
      TokenId l = TokenId(rng() % pool), r = TokenId(rng() % pool);
      // Now and then a part far above every id, or the merged id itself.
      if (rng() % 11 == 0) l = 1000 + TokenId(rng() % 3);
      if (rng() % 13 == 0) r = merged;
      if (!m.insert(l, r, merged)) continue;
      entries.push_back({l, r, merged});
      if (k % ask_every == 0) CHECK_EQ(m.increasing(), naive_increasing(entries));
      // A copy carries the answer and goes on from it.
      if (k == 20) {
        MergeMap c = m;
        c.insert(next + 7, next + 8, next + 9);
        auto more = entries;
        more.push_back({next + 7, next + 8, next + 9});
        CHECK_EQ(c.increasing(), naive_increasing(more));
      }
    }
    CHECK_EQ(m.increasing(), naive_increasing(entries));
  }
}

TEST(kernel_edge_cases) {
  MergeScratch sc;
  MergeMap m;
  m.insert(7, 7, 10);  // only (x, x) merges
  struct Case {
    std::vector<TokenId> in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{7}, {7}},
      {{7, 7, 7}, {10, 7}},  // leftmost pair wins the tie
      {{7, 7, 7, 7}, {10, 10}},
      {{1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    CHECK(run_scratch(m, c.in, sc) == c.want);
    CHECK(run_wide(m, c.in) == c.want);
  }
  MergeMap empty;
  std::vector<TokenId> s{1, 2, 3, 1, 2};
  CHECK(run_scratch(empty, s, sc) == s);
  RankedMergeMap rempty;
  CHECK(run_ranked(rempty, s) == s);

  // Two equal-priority pairs far apart in 100 symbols: the left one first.
  MergeMap m2;
  m2.insert(1, 2, 50);
  m2.insert(50, 3, 60);  // only reachable if (1,2) merged first at that spot
  m2.insert(2, 3, 55);
  std::vector<TokenId> h(100, 9);
  h[10] = 1, h[11] = 2, h[12] = 3;
  h[80] = 1, h[81] = 2, h[82] = 3;
  auto got = run_scratch(m2, h, sc);
  CHECK(got == naive(m2, h));
  CHECK(got.size() == 96);
  CHECK(got[10] == 60);

  // A pair created by a merge with lower priority than the pending ones is
  // merged next: (a b) -> 5 makes (5 c) -> 6 which beats (c d) -> 7.
  MergeMap m3;
  m3.insert(0, 1, 5);
  m3.insert(5, 2, 6);
  m3.insert(2, 3, 7);
  std::vector<TokenId> t{0, 1, 2, 3};
  CHECK((run_scratch(m3, t, sc) == std::vector<TokenId>{6, 3}));
  std::vector<TokenId> t40(40, 9);
  t40[20] = 0, t40[21] = 1, t40[22] = 2, t40[23] = 3;
  auto g40 = run_scratch(m3, t40, sc);
  CHECK(g40.size() == 38 && g40[20] == 6 && g40[21] == 3);

  // Ranked: rank orders, merged id is what the pair becomes.
  RankedMergeMap rm;
  rm.insert(0, 1, 100, 2);
  rm.insert(1, 2, 200, 1);
  std::vector<TokenId> u{0, 1, 2};
  CHECK((run_ranked(rm, u) == std::vector<TokenId>{0, 200}));
}

// The packed form of a complete table answers every lookup as the general
// table does, kernels included; ids beyond its 21 bits keep a table general;
// an insertion after freezing drops the packed form.
TEST(frozen_tables_answer_as_the_general_table) {
  std::mt19937_64 rng(4242);
  MergeScratch scratch;
  for (int table = 0; table < 60; ++table) {
    const bool huge_id = table % 10 == 9;
    MergeMap mm;
    std::vector<TokenId> known;
    for (TokenId a = 250; a < 262; ++a) known.push_back(a);  // both sides of the byte-pair array
    TokenId next_id = 262 + TokenId(rng() % 1000);
    for (int k = 0; k < 200; ++k) {
      const TokenId l = known[rng() % known.size()], r = known[rng() % known.size()];
      const TokenId merged = huge_id && k == 100 ? MergeMap::kPackedLimit + 3 : next_id++;
      if (mm.insert(l, r, merged)) known.push_back(merged);
    }
    MergeMap frozen = mm;
    frozen.freeze();
    CHECK_EQ(frozen.packed().slots != nullptr, !huge_id);
    for (int q = 0; q < 4000; ++q) {
      const TokenId l = known[rng() % known.size()], r = known[rng() % known.size()];
      CHECK_EQ(frozen.find(l, r), mm.find(l, r));
    }
    CHECK_EQ(frozen.find(MergeMap::kPackedLimit + 7, known[0]), mm.find(MergeMap::kPackedLimit + 7, known[0]));
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<TokenId> s(1 + rng() % 80);
      for (auto& x : s) x = known[rng() % 12];
      const auto want = naive(mm, s);
      CHECK(run_scratch(frozen, s, scratch) == want);
      auto levels = s;
      detail::merge_long_levels(frozen, levels, scratch);
      CHECK(levels == want);
      if (s.size() <= 32) {
        auto t = s;
        detail::merge_short_portable(frozen, t);
        CHECK(t == want);
      }
    }
    MergeMap grown = frozen;
    grown.insert(known[0], known[1] + 100000, 5);
    CHECK(grown.packed().slots == nullptr);
    CHECK_EQ(grown.find(known[0], known[1] + 100000), TokenId(5));
  }
}

TEST(merge_map_copies_share_until_written) {
  MergeMap a;
  a.insert(1, 2, 3);
  MergeMap b = a;
  CHECK(&a.table() == &b.table());
  b.insert(3, 3, 4);
  CHECK(&a.table() != &b.table());
  CHECK_EQ(a.size(), size_t(1));
  CHECK_EQ(b.size(), size_t(2));
  CHECK_EQ(a.find(3, 3), NO_TOKEN);
  CHECK_EQ(b.find(1, 2), TokenId(3));
  CHECK(!a.insert(1, 2, 9));  // first insert of a pair wins
  CHECK_EQ(a.find(1, 2), TokenId(3));
}

namespace {
std::vector<ByteStr> byte_vocab(const std::vector<int>& order) {
  std::vector<ByteStr> v;
  for (int b : order) v.push_back(make_bytes(std::string(1, char(b))));
  return v;
}
}  // namespace

TEST(byte_remapping) {
  std::vector<int> order;
  for (int b = 0; b < 256; ++b) order.push_back(b);
  {
    auto r = ByteRemapping::from_byte_vocab(byte_vocab(order));
    CHECK(r.ok() && !r->has_value());
  }
  {
    auto rev = order;
    std::reverse(rev.begin(), rev.end());
    auto r = ByteRemapping::from_byte_vocab(byte_vocab(rev));
    CHECK(r.ok() && r->has_value());
    if (r.ok() && r->has_value()) CHECK_EQ((**r)[0], TokenId(255));
  }
  {
    auto missing = order;
    missing.erase(missing.begin() + 10);
    auto r = ByteRemapping::from_byte_vocab(byte_vocab(missing));
    CHECK(!r.ok());
    if (!r.ok()) CHECK_EQ(r.error().message, std::string("Byte remapping failed: no single-byte vocab entry for byte 0x0a"));
  }
  {
    // Bytes that never occur in UTF-8 may be missing; they map to id 0.
    std::vector<ByteStr> v;
    for (int b = 0; b < 256; ++b) {
      if (b == 0xC0 || b == 0xC1 || b >= 0xF5) continue;
      v.push_back(make_bytes(std::string(1, char(b))));
    }
    auto r = ByteRemapping::from_byte_vocab(v);
    CHECK(r.ok() && r->has_value());
    if (r.ok() && r->has_value()) {
      CHECK_EQ((**r)[0xC0], TokenId(0));
      CHECK_EQ((**r)[0xFF], TokenId(0));
      CHECK_EQ((**r)[0xC2], TokenId(0xC0));
    }
  }
  {
    // The same single byte twice (with a multi-byte token and a hole between):
    // the lower id is used.
    auto v = byte_vocab(order);
    v.push_back(make_bytes(std::string_view("ab")));
    v.push_back(make_bytes(std::string_view("")));
    v.push_back(make_bytes(std::string_view("a")));
    auto r = ByteRemapping::from_byte_vocab(v);
    CHECK(r.ok() && !r->has_value());
  }
  {
    auto r = ByteRemapping::from_byte_vocab({});
    CHECK(!r.ok());
    if (!r.ok()) CHECK_EQ(r.error().message, std::string("Byte remapping failed: no single-byte vocab entry for byte 0x00"));
  }
}

TEST_MAIN()
