/*
 * Encodes in-memory documents in parallel and joins the results into one flat id vector with one
 * count per document. encode_slices_ragged picks a chunk size, chunk_documents groups short
 * documents and cuts long ones into pieces, encode_chunks_pooled encodes each chunk with a slot's
 * Encoder, and assemble_ragged copies the chunk ids into place. Chunks keep document order, and
 * the pieces of a split document follow one another, so ragged_counts can fold each continuation
 * piece into the count before it.
 */
#include "bpe/batch.h"

#include <cstring>
#include <stdexcept>

#include "common/pool.h"
#include "pretokenize/mod.h"

namespace morvik::bpe {

// A zero thread count is taken as one so the division cannot fault. For example, 320,000,000 bytes
// on 8 threads gives 320,000,000 / 128 = 2,500,000, while 10 MB gives 78,125, which is raised to
// MIN_CHUNK_BYTES.
size_t chunk_bytes_for(size_t total_bytes, size_t threads) {
  if (threads == 0) threads = 1;
  size_t share = total_bytes / (threads * 16);
  return share > MIN_CHUNK_BYTES ? share : MIN_CHUNK_BYTES;
}

// The budget is stored before the existing encoders are updated, so an Encoder built later in
// with_worker reads the new value.
void WorkerPool::set_cache_budget(size_t bytes) {
  cache_budget_.store(bytes, std::memory_order_relaxed);
  slots_.for_each_state([&](Encoder& encoder) { encoder.set_cache_budget(bytes); });
}

void WorkerPool::with_worker(const ModelPtr& model, const std::function<void(Encoder&)>& task) {
  slots_.with_state(
      [&](std::optional<Encoder>& slot) {
        // Builds the slot's Encoder over `model` and gives it the pool's current budget.
        slot.emplace(model);
        slot->set_cache_budget(cache_budget_.load(std::memory_order_relaxed));
      },
      task);
}

namespace {

ChunkTokens encode_chunk(Encoder& tok, const EncodeChunk& chunk, bool special) {
  return encode_chunk_with(chunk, [&](std::string_view d, std::vector<TokenId>& ids, bool continues) {
    tok.encode(d, special, ids, continues);
  });
}

}  // namespace

std::vector<ChunkTokens> encode_chunks_pooled(WorkerPool& pool, const ModelPtr& model,
                                              const std::vector<EncodeChunk>& chunks, bool special) {
  // The results are sized up front, so each worker writes only its own index and the output stays
  // in chunk order without a lock.
  std::vector<ChunkTokens> results(chunks.size());
  auto run = [&](size_t i) {
    pool.with_worker(model, [&](Encoder& encoder) { results[i] = encode_chunk(encoder, chunks[i], special); });
  };
  if (chunks.size() >= 2) {
    pool::parallel_for(chunks.size(), run);
  } else {
    for (size_t i = 0; i < chunks.size(); ++i) run(i);
  }
  return results;
}

std::vector<int64_t> ragged_counts(const std::vector<ChunkTokens>& results) {
  size_t ndocs = 0;
  for (const auto& r : results) ndocs += r.doc_lens.size();
  std::vector<int64_t> counts;
  counts.reserve(ndocs);
  for (const auto& r : results) {
    size_t k = 0;
    // A continuation piece adds its ids to the previous document's count. For example, pieces of
    // 10, 7 and 5 ids give one count of 22.
    if (r.continues && !r.doc_lens.empty()) {
      if (counts.empty()) throw std::logic_error("continuation fragment before any document");
      counts.back() += static_cast<int64_t>(r.doc_lens[0]);
      k = 1;
    }
    for (; k < r.doc_lens.size(); ++k) counts.push_back(static_cast<int64_t>(r.doc_lens[k]));
  }
  return counts;
}

RaggedIds assemble_ragged(std::vector<ChunkTokens>&& results) {
  RaggedIds out;
  size_t total = 0;
  for (const auto& r : results) total += r.ids.size();
  out.counts = ragged_counts(results);
  out.ids.resize(total);
  // The offsets are prefix sums of the chunk id counts. For example, sizes 3, 5 and 2 give offsets
  // 0, 3 and 8 in a result of 10 ids.
  std::vector<size_t> offsets(results.size());
  size_t off = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    offsets[i] = off;
    off += results[i].ids.size();
  }
  // Each chunk's ids are freed as soon as they are copied, so the peak stays
  // near one copy of the result rather than two.
  auto copy = [&](size_t i) {
    auto& ids = results[i].ids;
    if (!ids.empty()) std::memcpy(out.ids.data() + offsets[i], ids.data(), ids.size() * sizeof(TokenId));
    std::vector<TokenId>().swap(ids);
  };
  if (results.size() >= 2) {
    pool::parallel_for(results.size(), copy);
  } else {
    for (size_t i = 0; i < results.size(); ++i) copy(i);
  }
  results.clear();
  return out;
}

std::vector<EncodeChunk> chunk_documents(const Model& model, const std::vector<std::string_view>& docs,
                                         size_t chunk_bytes) {
  std::vector<std::string_view> added;
  // A token that absorbs the white space after it must not be cut off from
  // it: given with a trailing space, no cut falls right after such a token
  // when a space follows (cuts are only ever made before a space).
  std::vector<std::string> with_space;
  for (size_t k = 0; k < model.added_tokens.size(); ++k)
    if (model.added_strip[k] & kStripRight) with_space.push_back(std::string(view(model.added_tokens[k].first)) + " ");
  // Both the plain and the trailing-space forms are passed, so safe_split_ranges treats either as
  // a token it must not cut inside.
  for (const auto& entry : model.added_tokens) added.push_back(view(entry.first));
  for (const auto& s : with_space) added.push_back(s);
  std::vector<EncodeChunk> chunks;
  EncodeChunk group;
  size_t group_bytes = 0;
  auto close_group = [&] {
    if (!group.docs.empty()) chunks.push_back(std::move(group));
    group = EncodeChunk{};
    group_bytes = 0;
  };
  for (std::string_view d : docs) {
    // A document of up to twice chunk_bytes joins the current group, which closes once it reaches
    // chunk_bytes. For example, with a 1 MiB chunk size, documents of 0.6 MB and 0.6 MB close a
    // group at 1.2 MB.
    if (d.size() <= 2 * chunk_bytes) {
      group.docs.push_back(d);
      group_bytes += d.size();
      if (group_bytes >= chunk_bytes) close_group();
      continue;
    }
    // The open group is closed before the pieces, so the chunks stay in document order. Only the
    // first piece is marked first.
    close_group();
    bool first = true;
    for (auto [start, end] : pretokenize::safe_split_ranges(d, chunk_bytes, added)) {
      EncodeChunk piece;
      piece.kind = EncodeChunk::Kind::Piece;
      piece.bytes = d.substr(start, end - start);
      piece.first = first;
      first = false;
      chunks.push_back(std::move(piece));
    }
  }
  close_group();
  return chunks;
}

RaggedIds encode_slices_ragged(WorkerPool& pool, const ModelPtr& model, const std::vector<std::string_view>& docs,
                               bool special) {
  size_t total = 0;
  for (auto d : docs) total += d.size();
  auto chunks = chunk_documents(*model, docs, chunk_bytes_for(total, pool::thread_count()));
  return assemble_ragged(encode_chunks_pooled(pool, model, chunks, special));
}

}  // namespace morvik::bpe
