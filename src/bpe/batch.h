// The parallel chunked encoding engine behind batch and file encoding.
//
// Documents (byte slices) are grouped into chunks of at least chunk_bytes,
// a document longer than 2 x chunk_bytes is cut at pretoken-safe boundaries
// into pieces that encode to exactly the ids of the whole, and chunks run on
// the process-wide pool, each with an Encoder taken from the caller's
// `WorkerPool`. The result is one flat id vector and one count per document.
// Runs without the interpreter lock: nothing here sees a Python object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "bpe/encoder.h"
#include "bpe/slot_pool.h"
#include "common/error.h"
#include "common/huge_pages.h"

namespace morvik::bpe {

inline constexpr size_t MIN_CHUNK_BYTES = 1048576;

// max(MIN_CHUNK_BYTES, total_bytes / (threads x 16)).
size_t chunk_bytes_for(size_t total_bytes, size_t threads);

// The documents of one range of a loaded file: calls `emit` once per
// document, in order. Readers record their own failures (a malformed JSON
// Lines line) for the caller to report after the parallel phase.
using DocEmit = std::function<void(std::string_view)>;
using DocProducer = std::function<void(const DocEmit& emit)>;

struct EncodeChunk {
  enum class Kind : uint8_t { Docs, File, Piece };
  Kind kind = Kind::Docs;
  std::vector<std::string_view> docs;  // Docs
  std::string_view bytes;              // Piece
  DocProducer produce;                 // File: the range's documents
  bool first = false;                  // Piece: the document's first piece
};

struct ChunkTokens {
  std::vector<TokenId> ids;
  std::vector<uint64_t> doc_lens;
  bool continues = false;
};

// An allocator that leaves new elements uninitialised: the flat result is
// allocated once at its full size, and its pages are only touched (and only
// count against memory) as chunk results are copied in and freed.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  // A result of megabytes is handed to its caller whole and freed by it, so
  // every call faults its pages in anew: in huge pages where the kernel
  // offers them, a few faults instead of one per 4 KiB.
  T* allocate(std::size_t n) { return HugePageAllocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { HugePageAllocator<T>().deallocate(p, n); }
};

using IdVector = std::vector<TokenId, UninitAllocator<TokenId>>;

struct RaggedIds {
  IdVector ids;
  std::vector<int64_t> counts;
};

// One encoder per pool thread over the owner's model, kept with its pretoken
// cache for the owner's lifetime (see SlotPool).
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task(encoder) with exclusive use of one slot's Encoder over `model`.
  void with_worker(const ModelPtr& model, const std::function<void(Encoder&)>& task);

  // Number of slots, 0 before the first use.
  size_t slot_count() const { return slots_.slot_count(); }

  // The cache budget of every Encoder of the pool, those made so far (each
  // under its slot's lock) and those made later.
  void set_cache_budget(size_t bytes);

 private:
  std::atomic<size_t> cache_budget_{Encoder::kDefaultCacheBudget};
  SlotPool<Encoder> slots_;
};

// Encodes one chunk's documents in order with encode_doc(text, ids,
// continues), which appends the document's ids; `continues` is true for a
// piece of a split document other than its first. Shared by every encoder kind.
template <class EncodeDoc>
ChunkTokens encode_chunk_with(const EncodeChunk& chunk, EncodeDoc&& encode_doc) {
  ChunkTokens out;
  auto one = [&](std::string_view d, bool continues = false) {
    size_t before = out.ids.size();
    encode_doc(d, out.ids, continues);
    out.doc_lens.push_back(out.ids.size() - before);
  };
  switch (chunk.kind) {
    case EncodeChunk::Kind::Docs: {
      out.doc_lens.reserve(chunk.docs.size());
      size_t bytes = 0;
      for (std::string_view d : chunk.docs) bytes += d.size();
      out.ids.reserve(bytes / 2);
      for (std::string_view d : chunk.docs) one(d);
      break;
    }
    case EncodeChunk::Kind::Piece:
      out.ids.reserve(chunk.bytes.size() / 2);
      one(chunk.bytes, !chunk.first);
      out.continues = !chunk.first;
      break;
    case EncodeChunk::Kind::File:
      chunk.produce([&](std::string_view d) { one(d); });
      break;
  }
  return out;
}

// What the batch and file paths need from an encoder kind: the kind's own
// batch engine for in-memory documents, and the encoding of chunks whose
// documents are found by their readers.
class ChunkEncoder {
 public:
  virtual ~ChunkEncoder() = default;
  virtual RaggedIds encode_documents(const std::vector<std::string_view>& docs) const = 0;
  // Results in chunk order; in parallel when there are two or more chunks.
  virtual std::vector<ChunkTokens> encode_chunks(const std::vector<EncodeChunk>& chunks) const = 0;
  // Whether documents must be valid UTF-8; the caller checks them and
  // reports the first invalid one instead of encoding.
  virtual bool requires_utf8() const { return false; }
};

// Encodes the chunks (in parallel when there are two or more) and returns
// their results in chunk order; `special` as in Encoder::encode. Exceptions
// from a worker (internal invariant failures) propagate to the caller after
// marking that slot poisoned.
std::vector<ChunkTokens> encode_chunks_pooled(WorkerPool& pool, const ModelPtr& model,
                                              const std::vector<EncodeChunk>& chunks, bool special = true);

// Joins chunk results into one flat vector; pieces of a split document are
// counted as one document.
RaggedIds assemble_ragged(std::vector<ChunkTokens>&& results);
// The per-document id counts of `assemble_ragged`, alone (for callers that
// lay the ids out themselves).
std::vector<int64_t> ragged_counts(const std::vector<ChunkTokens>& results);

// The whole batch path for in-memory documents.
RaggedIds encode_slices_ragged(WorkerPool& pool, const ModelPtr& model, const std::vector<std::string_view>& docs,
                               bool special = true);

// The BPETokenizer engine: pooled Encoders over `model`.
class PooledEncoder : public ChunkEncoder {
 public:
  PooledEncoder(WorkerPool& pool, const ModelPtr& model, bool special = true)
      : pool_(pool), model_(model), special_(special) {}
  RaggedIds encode_documents(const std::vector<std::string_view>& docs) const override {
    return encode_slices_ragged(pool_, model_, docs, special_);
  }
  std::vector<ChunkTokens> encode_chunks(const std::vector<EncodeChunk>& chunks) const override {
    return encode_chunks_pooled(pool_, model_, chunks, special_);
  }

 private:
  WorkerPool& pool_;
  const ModelPtr& model_;
  bool special_;
};

// Chunks for documents (steps shared by batch and single-document files).
std::vector<EncodeChunk> chunk_documents(const Model& model, const std::vector<std::string_view>& docs,
                                         size_t chunk_bytes);

}  // namespace morvik::bpe
