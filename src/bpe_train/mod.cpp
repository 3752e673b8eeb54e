#include "bpe_train/mod.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "bpe/flat_map.h"
#include "bpe_train/pair_queue.h"
#include "bpe_train/progress.h"
#include "common/pool.h"

namespace morvik::bpe_train {

std::array<uint32_t, 256> build_byte_to_hf_rank() {
  std::array<uint32_t, 256> cp{};
  uint32_t next = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    cp[b] = printable ? b : next++;
  }
  std::array<uint32_t, 256> order{};
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return cp[a] < cp[b]; });
  std::array<uint32_t, 256> rank{};
  for (uint32_t i = 0; i < 256; ++i) rank[order[i]] = i;
  return rank;
}

namespace {

inline uint64_t pair_key(uint32_t l, uint32_t r) { return (uint64_t{l} << 32) | r; }

// All words' symbols in one arena; a merge only shortens a word, so each
// word is rewritten in place. A word's offset, length and count sit together:
// a merge visits its words in index order but far apart, and one cache line
// per word is what that costs.
struct WordMeta {
  uint64_t off;
  int64_t count;
  uint32_t len;
};

struct Words {
  std::vector<uint32_t> sym;
  std::vector<WordMeta> meta;
  std::size_t size() const noexcept { return meta.size(); }
};

// One pair-count change found while rewriting word `word`.
struct Change {
  uint64_t pair;
  int64_t delta;
  uint32_t word;
};

// Rewrites word w, replacing (left, right) left to right without overlap by
// `id`, and appends the changes of the neighbouring pairs.
void rewrite_word(Words& words, uint32_t w, uint32_t left, uint32_t right, uint32_t id, std::vector<Change>& out) {
  WordMeta& m = words.meta[w];
  const uint32_t n = m.len;
  if (n < 2) return;
  uint32_t* s = words.sym.data() + m.off;
  // Both symbols of a position in one compare. Many words of a pair's list
  // no longer hold it (the lists only grow), so find the first occurrence
  // by reading alone and leave such words untouched.
  const uint64_t want = uint64_t{left} | (uint64_t{right} << 32);
  auto at = [s](uint32_t j) {
    uint64_t v;
    std::memcpy(&v, s + j, sizeof v);
    return v;
  };
  uint32_t j = 0;
  while (j + 1 < n && at(j) != want) ++j;
  if (j + 1 >= n) return;
  const int64_t c = m.count;
  uint32_t k = j;  // symbols kept so far
  // The word being scanned is s[0, k) followed by s[j, n).
  while (j + 1 < n) {
    if (at(j) == want) {
      if (k > 0) {
        const uint32_t p = s[k - 1];
        out.push_back({pair_key(p, left), -c, w});
        out.push_back({pair_key(p, id), c, w});
      }
      if (j + 2 < n) {
        const uint32_t nx = s[j + 2];
        out.push_back({pair_key(right, nx), -c, w});
        out.push_back({pair_key(id, nx), c, w});
      }
      s[k++] = id;
      j += 2;
    } else {
      s[k++] = s[j++];
    }
  }
  while (j < n) s[k++] = s[j++];
  m.len = k;
}

class Trainer {
 public:
  Trainer(uint64_t vocab_size, TieBreaking tb) : vocab_size_(vocab_size), tb_(tb), rank_(build_byte_to_hf_rank()) {}

  TrainResult run(std::span<const WordCount> input, const std::vector<std::string>& special_tokens,
                  const std::function<void()>& input_consumed) {
    build_words(input);
    if (input_consumed) input_consumed();
    std::printf("%zu unique words\n", words_.size());
    std::fflush(stdout);

    vocab_.reserve(static_cast<std::size_t>(std::min<uint64_t>(vocab_size_, 1u << 20)) + 256);
    for (int b = 0; b < 256; ++b) vocab_.emplace_back(1, static_cast<char>(b));
    for (const auto& t : special_tokens) vocab_.push_back(t);

    auto before = [this](uint32_t a, uint32_t b) { return key_less(a, b); };
    PairQueue<decltype(before)> queue(before);
    for (uint32_t p = 0; p < pairs_.size(); ++p) queue.push(p, initial_counts_[p]);
    initial_counts_ = {};

    std::printf("Starting merges\n");
    std::fflush(stdout);
    ProgressBar bar(vocab_size_);
    std::vector<int64_t> delta;
    std::vector<uint32_t> touched;
    while (!queue.empty() && vocab_.size() < vocab_size_) {
      bar.set_position(vocab_.size());
      const uint32_t best = queue.pop();
      const auto [left, right] = pairs_[best];
      merges_.emplace_back(vocab_[left], vocab_[right]);
      vocab_.push_back(vocab_[left] + vocab_[right]);
      const uint32_t id = static_cast<uint32_t>(vocab_.size() - 1);

      update_words(best, left, right, id);

      // Sum the changes per pair; positive ones add their word to the pair's list.
      for (const auto& chunk : changes_) {
        for (const Change& ch : chunk) {
          const uint32_t p = pair_id(ch.pair);
          if (p >= delta.size()) delta.resize(pairs_.size() + 1024, 0);
          if (!touched_flag_[p]) {
            touched_flag_[p] = 1;
            touched.push_back(p);
          }
          delta[p] += ch.delta;
          if (ch.delta > 0) add_word(p, ch.word);
        }
      }
      for (uint32_t p : touched) {
        if (queue.contains(p)) {
          queue.add(p, delta[p]);
        } else {
          queue.push(p, delta[p]);
        }
        delta[p] = 0;
        touched_flag_[p] = 0;
      }
      touched.clear();
    }
    bar.set_position(vocab_.size());
    bar.finish();

    TrainResult out;
    out.merges = std::move(merges_);
    out.vocab = std::move(vocab_);
    return out;
  }

 private:
  struct PairIds {
    uint32_t left, right;
  };

  // Smaller key first; equal keys (identical bytes under AssembledBytes)
  // fall back to the pair index so that the order is total.
  bool key_less(uint32_t a, uint32_t b) const {
    if (tb_ == TieBreaking::AssembledBytes) {
      const PairIds& x = pairs_[a];
      const PairIds& y = pairs_[b];
      if (int c = vocab_[x.left].compare(vocab_[y.left]); c != 0) return c < 0;
      if (int c = vocab_[x.right].compare(vocab_[y.right]); c != 0) return c < 0;
      return a < b;
    }
    if (sort_key_[a] != sort_key_[b]) return sort_key_[a] < sort_key_[b];
    return a < b;
  }

  uint32_t rank(uint32_t id) const { return id < 256 ? rank_[id] : id; }

  uint32_t new_pair(uint32_t l, uint32_t r) {
    const uint32_t p = static_cast<uint32_t>(pairs_.size());
    pairs_.push_back({l, r});
    pair_words_.emplace_back();
    words_sorted_.push_back(1);
    touched_flag_.push_back(0);
    sort_key_.push_back(tb_ == TieBreaking::Huggingface ? pair_key(rank(l), rank(r)) : pair_key(l, r));
    ids_.insert(pair_key(l, r), p);
    return p;
  }

  uint32_t pair_id(uint64_t key) {
    if (const uint32_t* p = ids_.find(key)) return *p;
    return new_pair(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key));
  }

  void add_word(uint32_t p, uint32_t w) {
    auto& list = pair_words_[p];
    if (!list.empty()) {
      if (list.back() == w) return;
      if (list.back() > w) words_sorted_[p] = 0;
    }
    list.push_back(w);
  }

  void build_words(std::span<const WordCount> input) {
    std::size_t total = 0, n = 0;
    for (const auto& wc : input) {
      if (wc.bytes.empty()) continue;
      total += wc.bytes.size();
      ++n;
    }
    words_.sym.resize(total);
    words_.meta.reserve(n);
    // Every initial pair is a pair of bytes: collect the pair-to-words index
    // and the pair counts in dense tables, without hashing.
    std::vector<std::vector<uint32_t>> byte_pair_words(256 * 256);
    std::vector<int64_t> byte_pair_count(256 * 256, 0);
    std::size_t at = 0;
    for (const auto& wc : input) {
      if (wc.bytes.empty()) continue;
      const uint32_t w = static_cast<uint32_t>(words_.size());
      const auto* b = reinterpret_cast<const unsigned char*>(wc.bytes.data());
      const std::size_t len = wc.bytes.size();
      words_.meta.push_back({at, static_cast<int64_t>(wc.count), static_cast<uint32_t>(len)});
      for (std::size_t i = 0; i < len; ++i) words_.sym[at + i] = b[i];
      at += len;
      for (std::size_t i = 0; i + 1 < len; ++i) {
        const std::size_t k = std::size_t{b[i]} * 256 + b[i + 1];
        byte_pair_count[k] += static_cast<int64_t>(wc.count);
        auto& list = byte_pair_words[k];
        if (list.empty() || list.back() != w) list.push_back(w);
      }
    }
    for (std::size_t k = 0; k < byte_pair_words.size(); ++k) {
      if (byte_pair_words[k].empty()) continue;
      const uint32_t p = new_pair(static_cast<uint32_t>(k >> 8), static_cast<uint32_t>(k & 255));
      pair_words_[p] = std::move(byte_pair_words[k]);
      initial_counts_.push_back(byte_pair_count[k]);
    }
  }

  void update_words(uint32_t p, uint32_t left, uint32_t right, uint32_t id) {
    auto& list = pair_words_[p];
    if (!words_sorted_[p]) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      words_sorted_[p] = 1;
    }
    // Only read while the words are rewritten; the lists change afterwards,
    // when the changes are summed on this thread.
    const std::vector<uint32_t>& S = list;
    const std::size_t threads = pool::thread_count();
    for (auto& c : changes_) c.clear();
    if (S.size() <= 2 * threads) {
      if (changes_.empty()) changes_.resize(1);
      for (uint32_t w : S) rewrite_word(words_, w, left, right, id, changes_[0]);
      return;
    }
    const std::size_t chunk = (S.size() + threads - 1) / threads;
    const std::size_t chunks = (S.size() + chunk - 1) / chunk;
    if (changes_.size() < chunks) changes_.resize(chunks);
    pool::parallel_for(chunks, [&](std::size_t c) {
      const std::size_t lo = c * chunk, hi = std::min(S.size(), lo + chunk);
      auto& out = changes_[c];
      for (std::size_t i = lo; i < hi; ++i) rewrite_word(words_, S[i], left, right, id, out);
    });
  }

  uint64_t vocab_size_;
  TieBreaking tb_;
  std::array<uint32_t, 256> rank_;

  Words words_;
  std::vector<PairIds> pairs_;
  std::vector<uint64_t> sort_key_;
  std::vector<std::vector<uint32_t>> pair_words_;  // never shrunk: may hold words that lost the pair
  std::vector<uint8_t> words_sorted_;
  std::vector<uint8_t> touched_flag_;
  std::vector<int64_t> initial_counts_;
  bpe::FlatMap<uint64_t, uint32_t, bpe::U64KeyTraits> ids_;
  std::vector<std::vector<Change>> changes_;

  std::vector<std::string> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
};

}  // namespace

TrainResult train_bpe(std::span<const WordCount> words, uint64_t vocab_size,
                      const std::vector<std::string>& special_tokens, TieBreaking tie_breaking,
                      const std::function<void()>& input_consumed) {
  Trainer t(vocab_size, tie_breaking);
  return t.run(words, special_tokens, input_consumed);
}

}  // namespace morvik::bpe_train
