// The pretoken count map against a plain std::map: keys on both sides of
// the inline length, keys that differ only by trailing zero bytes, keys at
// the very end of an allocation, growth, merges of borrowing and owning maps
// in every order, and the parallel count against one serial count.
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "input/mod.h"
#include "pretokenize/count.h"

using namespace morvik;
using pretokenize::PretokenCounts;

namespace {

using Model = std::map<std::string, uint64_t>;

Model as_map(const PretokenCounts& c) {
  Model m;
  c.for_each([&](std::string_view k, uint64_t n) {
    CHECK(!m.count(std::string(k)));  // every key once
    m[std::string(k)] = n;
  });
  CHECK_EQ(m.size(), c.size());
  return m;
}

// Random keys of 1..40 bytes over a small alphabet that includes zero bytes,
// so that equal prefixes and zero padding are common.
std::vector<std::string> random_keys(std::mt19937& rng, std::size_t n) {
  std::vector<std::string> keys;
  const char alphabet[] = {'a', 'b', '\0', ' ', '\xff'};
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t len = 1 + rng() % 40;
    if (rng() % 2) len = 1 + rng() % 17;  // mostly around the inline limit
    std::string k;
    for (std::size_t j = 0; j < len; ++j) k += alphabet[rng() % sizeof alphabet];
    keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace

TEST(keys_differing_in_length_or_trailing_zeros_stay_apart) {
  const std::string z(1, '\0');
  const std::vector<std::string> keys = {"a", "a" + z, "a" + z + z, z, z + z, std::string(15, '\0'),
                                         std::string(16, '\0'), std::string(15, 'x'), std::string(16, 'x'),
                                         std::string(14, 'x') + z, "\x0f", std::string(15, 'x') + "\x0f"};
  PretokenCounts c;
  Model want;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t r = 0; r <= i; ++r) c.add(keys[i]);
    want[keys[i]] = i + 1;
  }
  c.add("");  // ignored
  CHECK(as_map(c) == want);
}

TEST(add_within_reads_inside_its_bound) {
  // Each key alone in an allocation of its exact size: a read past the
  // bound is an error under the address sanitizer, and the counts agree
  // whichever packing path a key takes.
  std::mt19937 rng(5);
  const auto keys = random_keys(rng, 3000);
  std::vector<std::unique_ptr<char[]>> exact;  // the borrowed keys' storage
  std::vector<std::string> padded;
  padded.reserve(keys.size());
  PretokenCounts borrowed, owned(true);
  Model want;
  for (const auto& k : keys) {
    exact.push_back(std::make_unique<char[]>(k.size()));
    std::memcpy(exact.back().get(), k.data(), k.size());
    borrowed.add_within(exact.back().get(), k.size(), exact.back().get() + k.size());
    padded.push_back(k + std::string(16, 'p'));
    borrowed.add_within(padded.back().data(), k.size(), padded.back().data() + padded.back().size());
    borrowed.add(k, 3);  // `keys` outlives the map too
    {
      std::string temp = k + "tail";  // gone before the map is read
      owned.add_within(temp.data(), k.size(), temp.data() + temp.size());
    }
    want[k] += 5;
  }
  CHECK(as_map(borrowed) == want);
  for (auto& [k, n] : want) n /= 5;
  CHECK(as_map(owned) == want);
}

TEST(merges_in_any_order_and_ownership_give_the_same_counts) {
  std::mt19937 rng(7);
  const auto keys = random_keys(rng, 20000);
  Model want;
  for (const auto& k : keys) want[k] += 1;
  for (int pattern = 0; pattern < 8; ++pattern) {
    // Split the keys over 1..5 maps, some owning, some borrowing.
    const std::size_t parts = 1 + pattern % 5;
    std::vector<PretokenCounts> maps;
    for (std::size_t p = 0; p < parts; ++p) maps.emplace_back(((pattern >> 1) + p) % 2 == 1);
    // Owning maps see their keys in temporaries, so a borrowed long key
    // would dangle.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      PretokenCounts& m = maps[(i * 7 + pattern) % parts];
      if (m.owned()) {
        std::string temp = keys[i];
        m.add(temp);
      } else {
        m.add(keys[i]);
      }
    }
    if (pattern % 2) {
      // Pairwise, into the first map.
      for (std::size_t p = 1; p < parts; ++p) maps[0].merge(std::move(maps[p]));
      CHECK(as_map(maps[0]) == want);
      maps[0].make_owned();
      CHECK(maps[0].owned());
      CHECK(as_map(maps[0]) == want);
    } else {
      PretokenCounts all = pretokenize::par_merge_counts(std::move(maps));
      CHECK(as_map(all) == want);
    }
  }
  CHECK(pretokenize::par_merge_counts({}).empty());
  std::vector<PretokenCounts> empties;
  empties.emplace_back(true);
  empties.emplace_back(false);
  PretokenCounts none = pretokenize::par_merge_counts(std::move(empties));
  CHECK(none.empty() && none.owned());
}

TEST(moved_from_maps_are_empty_and_usable) {
  std::string text = "aa bb aa " + std::string(30, '-') + " aa";
  PretokenCounts a(true);
  pretokenize::count_document(text, a);
  PretokenCounts b(std::move(a));
  CHECK(a.empty() && as_map(a).empty());
  pretokenize::count_document(text, a);  // owned: copies the long key again
  PretokenCounts c(true);
  c = std::move(b);
  CHECK(b.empty());
  b.add("aa");
  c.merge(std::move(a));
  c.merge(std::move(b));
  text.assign(text.size(), 'x');
  const Model want{{"aa", 3}, {" bb", 2}, {" aa", 4}, {" " + std::string(30, '-'), 2}};
  CHECK(as_map(c) == want);
}

TEST(parallel_count_equals_one_serial_count) {
  // Words, numbers, long runs (spaces, punctuation, letters) and non-ASCII
  // text, cut into documents by a separator.
  std::mt19937 rng(9);
  const std::vector<std::string> parts = {"the", " the", " quick", "  ", "\n\n", "123", " 4567890123",
                                          std::string(40, ' '), std::string(20, '='), "Ωμέγα",
                                          " 日本語のテキストです", "it's", " supercalifragilistic", "<|endoftext|>",
                                          "x", std::string(16, 'y')};
  std::string text;
  while (text.size() < 400000) text += parts[rng() % parts.size()];
  PretokenCounts serial;
  input::DocumentIter it(text, "<|endoftext|>");
  while (auto doc = it.next()) pretokenize::count_document(*doc, serial);
  const Model want = as_map(serial);
  CHECK(as_map(pretokenize::pretokenize_par_bytes(text, "<|endoftext|>")) == want);
  CHECK(want.count(std::string(40, ' ')) || want.count(std::string(39, ' ')));
}

TEST(documents_near_the_end_of_the_buffer_are_read_inside_it) {
  // Short pretokens are read 16 bytes at a time up to the buffer's end, not
  // the document's: the last documents end 0..20 bytes before the end of an
  // allocation of exactly the text's size (a read past it is an error under
  // the address sanitizer), and the counts equal those of a count that
  // stays inside each document.
  for (std::size_t tail = 0; tail <= 20; ++tail) {
    const std::string text = "one two|three 4 five|x y z|" + std::string(tail, 'w') + "|a b";
    const std::size_t n = text.size() - 4 + (tail % 2 ? 0 : 4);  // sometimes no document after the tail
    auto buf = std::make_unique<char[]>(n);
    std::memcpy(buf.get(), text.data(), n);
    const std::string_view view(buf.get(), n);
    PretokenCounts serial(true);  // owning: each document is a copy that goes away
    input::DocumentIter it(view, "|");
    while (auto doc = it.next()) pretokenize::count_document(std::string(*doc), serial);
    CHECK(as_map(pretokenize::pretokenize_par_bytes(view, "|")) == as_map(serial));
    PretokenCounts bounded;
    input::DocumentIter again(view, "|");
    while (auto doc = again.next()) pretokenize::count_document(*doc, bounded, view.data() + view.size());
    CHECK(as_map(bounded) == as_map(serial));
  }
}

TEST_MAIN()
