/*
 * Checks documents for valid UTF-8 and encodes batches of them. encode_documents packs whole
 * documents into chunks sized from the total bytes and the pool's thread count, and encode_chunks
 * encodes those chunks in parallel. Each chunk runs through encode_chunk_in into the model's
 * encode_raw_with. A chunk uses either a pooled EncodeState or, with no pool, a fresh one. Because
 * a state's caches only save work, the ids do not depend on which state a chunk gets.
 */
#include "bpe/sentencepiece_batch.h"

#include "common/pool.h"

namespace morvik::bpe {

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  const auto* t = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  auto cont = [&](size_t k) { return (t[k] & 0xC0) == 0x80; };
  size_t i = 0;
  // At index i, `bad` bytes form an invalid sequence (0: cut off by the end).
  auto fail = [&](size_t bad) -> std::optional<std::string> {
    if (bad == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
  };
  while (i < n) {
    const unsigned char c = t[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      // Bytes are checked in order, so a cut-off sequence whose present bytes are valid reports
      // incomplete: "\xC3" at the end gives fail(0), while "\xC3A" gives a 1-byte invalid
      // sequence.
      if (i + 1 >= n) return fail(0);
      if (!cont(i + 1)) return fail(1);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 1 >= n) return fail(0);
      const unsigned char d = t[i + 1];
      // E0 needs A0–BF next to reject overlong forms, and ED needs 80–9F to reject surrogates.
      const bool ok = c == 0xE0 ? (d >= 0xA0 && d <= 0xBF) : c == 0xED ? (d >= 0x80 && d <= 0x9F) : cont(i + 1);
      if (!ok) return fail(1);
      if (i + 2 >= n) return fail(0);
      if (!cont(i + 2)) return fail(2);
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 1 >= n) return fail(0);
      const unsigned char d = t[i + 1];
      // F0 needs 90–BF to reject overlong forms, and F4 needs 80–8F to stay at or below U+10FFFF.
      const bool ok = c == 0xF0 ? (d >= 0x90 && d <= 0xBF) : c == 0xF4 ? (d >= 0x80 && d <= 0x8F) : cont(i + 1);
      if (!ok) return fail(1);
      if (i + 2 >= n) return fail(0);
      if (!cont(i + 2)) return fail(2);
      if (i + 3 >= n) return fail(0);
      if (!cont(i + 3)) return fail(3);
      i += 4;
    } else {
      // Continuation bytes, C0, C1 and F5–FF cannot start a sequence.
      return fail(1);
    }
  }
  return std::nullopt;
}

std::optional<InvalidDocument> first_invalid_utf8(const std::vector<std::string_view>& docs) {
  // Only the first failing document is reported, by its index in docs.
  for (size_t i = 0; i < docs.size(); ++i)
    if (auto why = utf8_error_text(docs[i])) return InvalidDocument{i, std::move(*why)};
  return std::nullopt;
}

namespace {

ChunkTokens encode_chunk_in(const SentencePieceBPE& model, EncodeState& state, const EncodeChunk& chunk,
                            bool special) {
  // The callback's bool argument is ignored.
  return encode_chunk_with(chunk, [&](std::string_view d, std::vector<TokenId>& ids, bool) {
    model.encode_raw_with(state, d, ids, special);
  });
}

}  // namespace

std::vector<ChunkTokens> SentencePieceEncoder::encode_chunks(const std::vector<EncodeChunk>& chunks) const {
  std::vector<ChunkTokens> results(chunks.size());
  auto run = [&](size_t i) {
    if (!states_) {
      EncodeState state;
      results[i] = encode_chunk_in(*model_, state, chunks[i], special_);
      return;
    }
    states_->with_state([](std::optional<EncodeState>& slot) { slot.emplace(); },
                        [&](EncodeState& state) {
                          // Clearing oversized caches before each chunk keeps long-lived pooled
                          // states bounded.
                          state.bound_caches();
                          results[i] = encode_chunk_in(*model_, state, chunks[i], special_);
                        });
  };
  // A single chunk runs on the calling thread.
  if (chunks.size() >= 2) {
    pool::parallel_for(chunks.size(), run);
  } else {
    for (size_t i = 0; i < chunks.size(); ++i) run(i);
  }
  return results;
}

RaggedIds SentencePieceEncoder::encode_documents(const std::vector<std::string_view>& docs) const {
  size_t total = 0;
  for (auto d : docs) total += d.size();
  const size_t chunk_bytes = chunk_bytes_for(total, pool::thread_count());
  // Whole documents only: a unit never crosses a document, and the model has
  // no safe cut that would keep a split document's ids.
  std::vector<EncodeChunk> chunks;
  EncodeChunk group;
  size_t group_bytes = 0;
  for (std::string_view d : docs) {
    group.docs.push_back(d);
    group_bytes += d.size();
    // The group closes once it reaches chunk_bytes, so it may overshoot. With chunk_bytes 1000 and
    // docs of 600, 600 and 100 bytes, the first chunk holds two documents and the last holds one.
    if (group_bytes >= chunk_bytes) {
      chunks.push_back(std::move(group));
      group = EncodeChunk{};
      group_bytes = 0;
    }
  }
  if (!group.docs.empty()) chunks.push_back(std::move(group));
  return assemble_ragged(encode_chunks(chunks));
}

}  // namespace morvik::bpe
