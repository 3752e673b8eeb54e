// The trainer against a literal, slow model of the merge loop (pop every
// equally frequent pair, choose by key, rescan only the pair's words), on
// random small corpora in every tie-breaking mode; plus the alphabet ranks
// and the count map.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bpe_train/mod.h"
#include "check.h"
#include "pretokenize/count.h"

using namespace morvik;
using namespace morvik::bpe_train;

namespace {

using Pair = std::pair<uint32_t, uint32_t>;

// The merge loop as plainly as it can be written: a pair is "in the queue"
// while it has an entry in `queue`; the best pair is found by a full scan.
std::vector<std::pair<std::string, std::string>> model_train(const std::vector<WordCount>& input, uint64_t vocab_size,
                                                             TieBreaking tb) {
  // words holds each word's current ids, counts its frequency, pair_words the indices of words
  // that ever held a pair (only ever added to, so a rescan can meet words that no longer hold it),
  // and queue each pair's summed count.
  std::vector<std::vector<uint32_t>> words;
  std::vector<int64_t> counts;
  std::map<Pair, std::set<uint32_t>> pair_words;
  std::map<Pair, int64_t> queue;
  for (const auto& wc : input) {
    std::vector<uint32_t> w;
    for (unsigned char c : wc.bytes) w.push_back(c);
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      pair_words[{w[i], w[i + 1]}].insert(static_cast<uint32_t>(words.size()));
      // A pair that occurs twice in a word adds the word's count twice; "aaa" with count 3 puts 6
      // on (a, a).
      queue[{w[i], w[i + 1]}] += static_cast<int64_t>(wc.count);
    }
    words.push_back(w);
    counts.push_back(static_cast<int64_t>(wc.count));
  }
  std::vector<std::string> vocab;
  for (int b = 0; b < 256; ++b) vocab.emplace_back(1, static_cast<char>(b));
  const auto rank = build_byte_to_hf_rank();
  // Byte ids go through the alphabet rank; merged ids, 256 and above, compare as they are.
  auto r = [&](uint32_t id) { return id < 256 ? rank[id] : id; };
  // Huggingface compares ranked ids, RawTokenIds raw ids, and any other mode compares the byte
  // strings of the left piece and then of the right.
  auto less = [&](Pair a, Pair b) {
    if (tb == TieBreaking::Huggingface) return std::make_pair(r(a.first), r(a.second)) < std::make_pair(r(b.first), r(b.second));
    if (tb == TieBreaking::RawTokenIds) return a < b;
    return std::make_pair(vocab[a.first], vocab[a.second]) < std::make_pair(vocab[b.first], vocab[b.second]);
  };
  std::vector<std::pair<std::string, std::string>> merges;
  // An entry stays in queue until chosen, even when its count falls to zero, so the loop ends only
  // when the queue is empty or the vocab is full.
  while (!queue.empty() && vocab.size() < vocab_size) {
    // A full scan for the highest count, then every pair with that count becomes a candidate.
    int64_t top = queue.begin()->second;
    for (auto& [p, c] : queue) top = std::max(top, c);
    std::vector<Pair> cands;
    for (auto& [p, c] : queue)
      if (c == top) cands.push_back(p);
    // The candidate that is lowest under less wins; between pairs that less cannot order, the
    // first in the map's key order stays.
    Pair best = cands[0];
    for (Pair p : cands)
      if (less(p, best)) best = p;
    queue.erase(best);
    const auto [left, right] = best;
    merges.emplace_back(vocab[left], vocab[right]);
    vocab.push_back(vocab[left] + vocab[right]);
    const uint32_t id = static_cast<uint32_t>(vocab.size() - 1);
    // Count changes from all rescanned words are summed and applied after the scan; fresh keeps
    // the words that gain a pair, so pair_words grows only on positive changes.
    std::map<Pair, int64_t> deltas;
    std::map<Pair, std::set<uint32_t>> fresh;
    auto record = [&](Pair p, int64_t d, uint32_t w) {
      if (d > 0) fresh[p].insert(w);
      deltas[p] += d;
    };
    // Only words recorded for the pair are rescanned; positions that no longer match are skipped
    // below.
    for (uint32_t w : pair_words[best]) {
      auto& s = words[w];
      const int64_t c = counts[w];
      for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        // After a merge the word shrinks by one and i moves past the new id, so "aaa" merged on
        // (a, a) becomes [id, a] with one merge.
        if (s[i] != left || s[i + 1] != right) continue;
        // Each merge takes the word's count off the pairs the old tokens made with their
        // neighbours and adds it to the pairs the new id makes with them.
        if (i > 0) {
          record({s[i - 1], left}, -c, w);
          record({s[i - 1], id}, c, w);
        }
        if (i + 2 < s.size()) {
          record({right, s[i + 2]}, -c, w);
          record({id, s[i + 2]}, c, w);
        }
        s[i] = id;
        s.erase(s.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      }
    }
    for (auto& [p, ws] : fresh) pair_words[p].insert(ws.begin(), ws.end());
    // A pair not yet queued enters with its delta, which may be negative.
    for (auto& [p, d] : deltas) {
      auto it = queue.find(p);
      if (it != queue.end()) it->second += d;
      else queue[p] = d;
    }
  }
  return merges;
}

// Words over a small alphabet, so that ties and overlaps are common.
std::vector<std::string> random_words(std::mt19937& rng, std::size_t n, const std::string& alphabet) {
  // Draws words of 1 to 9 characters and keeps only new ones, so n must not exceed the number of
  // distinct words the alphabet allows.
  std::vector<std::string> out;
  std::set<std::string> seen;
  while (out.size() < n) {
    std::string w(1 + rng() % 9, ' ');
    for (char& c : w) c = alphabet[rng() % alphabet.size()];
    if (seen.insert(w).second) out.push_back(w);
  }
  return out;
}

}  // namespace

// The checked ranks put bytes 33 to 126, 161 to 172 and 174 to 255 first, as ranks 0 to 187, and
// the rest after, such as byte 0 at 188, space at 220 and 173 at 255.
TEST(byte_ranks_follow_the_byte_level_alphabet) {
  const auto rank = build_byte_to_hf_rank();
  CHECK_EQ(rank[33], 0u);
  CHECK_EQ(rank[126], 93u);
  CHECK_EQ(rank[161], 94u);
  CHECK_EQ(rank[172], 105u);
  CHECK_EQ(rank[174], 106u);
  CHECK_EQ(rank[255], 187u);
  CHECK_EQ(rank[0], 188u);
  CHECK_EQ(rank[32], 220u);
  CHECK_EQ(rank[127], 221u);
  CHECK_EQ(rank[160], 254u);
  CHECK_EQ(rank[173], 255u);
  // Distinct values for all 256 bytes show the map is a permutation.
  std::set<uint32_t> all(rank.begin(), rank.end());
  CHECK_EQ(all.size(), 256u);
}

TEST(trainer_equals_the_literal_model_on_random_corpora) {
  std::mt19937 rng(7);
  const std::string alphabets[] = {"ab", "abc", "a b!\xff", "xyz\x01 "};
  for (int round = 0; round < 60; ++round) {
    const auto& alpha = alphabets[round % 4];
    // Between 5 and 64 words, each with a count of 1 to 4, and a vocab size of 256 to 375.
    auto texts = random_words(rng, 5 + rng() % 60, alpha);
    std::vector<WordCount> input;
    for (const auto& t : texts) input.push_back({t, 1 + rng() % 4});
    std::shuffle(input.begin(), input.end(), rng);
    const uint64_t vocab_size = 256 + rng() % 120;
    for (TieBreaking tb : {TieBreaking::Huggingface, TieBreaking::RawTokenIds, TieBreaking::AssembledBytes}) {
      const auto want = model_train(input, vocab_size, tb);
      const auto got = train_bpe(input, vocab_size, {}, tb);
      if (got.merges != want) {
        std::printf("  round %d mode %d: %zu vs %zu merges\n", round, static_cast<int>(tb), got.merges.size(),
                    want.size());
      }
      CHECK(got.merges == want);
      // Word order has no effect.
      auto reversed = input;
      std::reverse(reversed.begin(), reversed.end());
      CHECK(train_bpe(reversed, vocab_size, {}, tb).merges == got.merges);
    }
  }
}

TEST(many_words_take_the_parallel_update) {
  // Enough words containing the top pairs that updates run on the pool.
  std::mt19937 rng(11);
  auto texts = random_words(rng, 3000, "abcd e");
  std::vector<WordCount> input;
  for (const auto& t : texts) input.push_back({t, 1 + rng() % 50});
  for (TieBreaking tb : {TieBreaking::Huggingface, TieBreaking::AssembledBytes}) {
    // The special "<s>" takes one vocab slot, so the trainer at 400 is compared with the model at
    // 399, which has no specials.
    CHECK(train_bpe(input, 400, {"<s>"}, tb).merges == model_train(input, 400 - 1, tb));
  }
}

TEST(vocab_holds_bytes_specials_and_merges) {
  std::vector<WordCount> input{{"abc", 1}};
  // Specials are kept as given, duplicates included, at 256 to 258; "bc" is still merged at 261
  // after merging "ab" drops its count to zero, as the loop runs until the queue is empty.
  const auto r = train_bpe(input, 1000, {"a", "<s>", "<s>"}, TieBreaking::RawTokenIds);
  CHECK_EQ(r.vocab.size(), 256u + 3u + 3u);
  CHECK(r.vocab[256] == "a" && r.vocab[257] == "<s>" && r.vocab[258] == "<s>");
  CHECK(r.vocab[259] == "ab" && r.vocab[260] == "abc" && r.vocab[261] == "bc");
  // A vocab size of 258 is below 256 bytes plus three specials, so no merge fits.
  CHECK(train_bpe(input, 258, {"x", "y", "z"}, TieBreaking::Huggingface).merges.empty());
  CHECK(train_bpe({}, 1000, {}, TieBreaking::Huggingface).vocab.size() == 256);
}

TEST(count_map_merges_and_owns) {
  std::string text = "one two one three two one";
  pretokenize::PretokenCounts a, b(true);
  // The first 11 bytes, "one two one", go to a and the rest to b, so merging must sum " two" and "
  // one" across both.
  pretokenize::count_document(std::string_view(text).substr(0, 11), a);
  {
    std::string temp(text.substr(11));
    pretokenize::count_document(temp, b);  // copied keys outlive `temp`
  }
  a.merge(std::move(b));
  a.make_owned();
  // Overwriting text shows that after make_owned no key of a still points into it.
  text.assign(text.size(), 'x');  // the borrowed keys were copied
  std::map<std::string, uint64_t> got;
  a.for_each([&](std::string_view k, uint64_t n) { got[std::string(k)] = n; });
  const std::map<std::string, uint64_t> want{{"one", 1}, {" two", 2}, {" one", 2}, {" three", 1}};
  CHECK(got == want);
}

TEST(duration_format) {
  using std::chrono::nanoseconds;
  // Each case shows the unit chosen and the fraction without trailing zeros; negative durations
  // print as "0ns".
  CHECK_EQ(pretokenize::format_duration(nanoseconds(1500000000)), std::string("1.5s"));
  CHECK_EQ(pretokenize::format_duration(nanoseconds(2000000000)), std::string("2s"));
  CHECK_EQ(pretokenize::format_duration(nanoseconds(1000000001)), std::string("1.000000001s"));
  CHECK_EQ(pretokenize::format_duration(nanoseconds(850200000)), std::string("850.2ms"));
  CHECK_EQ(pretokenize::format_duration(nanoseconds(1000000)), std::string("1ms"));
  CHECK_EQ(pretokenize::format_duration(nanoseconds(12500)), std::string("12.5\xC2\xB5s"));
  CHECK_EQ(pretokenize::format_duration(nanoseconds(999)), std::string("999ns"));
  CHECK_EQ(pretokenize::format_duration(nanoseconds(0)), std::string("0ns"));
  CHECK_EQ(pretokenize::format_duration(nanoseconds(-5)), std::string("0ns"));
}

TEST_MAIN()
