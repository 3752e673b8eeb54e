/*
 * Encodes the documents of a list of files. `load_files` loads them in parallel and returns the
 * first recorded error in path order. `encode_files` either treats each file as one document or
 * cuts every file into ranges whose documents are produced inside the encoder's chunks. When the
 * engine requires UTF-8, documents are checked up front or inside each chunk's producer. Errors
 * are reported after encoding in a fixed order: truncated files, then bad JSONL lines, then
 * invalid documents.
 */
#include "encode/files.h"

#include <atomic>

#include "bpe/sentencepiece_batch.h"
#include "common/pool.h"
#include "common/utf8.h"
#include "input/jsonl.h"
#include "input/mod.h"
#include "input/range_documents.h"

namespace morvik::encode {

Result<std::vector<input::LoadedFile>> load_files(const std::vector<std::string>& paths) {
  std::vector<std::optional<input::LoadedFile>> slots(paths.size());
  std::vector<std::optional<Error>> errors(paths.size());
  std::atomic<bool> failed{false};
  pool::parallel_for(paths.size(), [&](size_t i) {
    // Once any load fails, later tasks skip their files, because only an error will be returned.
    if (failed.load(std::memory_order_relaxed)) return;
    auto f = input::load_file(paths[i]);
    if (f) {
      slots[i].emplace(std::move(*f));
    } else {
      errors[i] = std::move(f).error();
      failed.store(true);
    }
  });
  for (auto& e : errors) {
    if (e) return std::move(*e);
  }
  std::vector<input::LoadedFile> files;
  files.reserve(paths.size());
  // Every slot is filled here: `failed` is set only together with a recorded error, so no task
  // skipped.
  for (auto& s : slots) files.push_back(std::move(*s));
  return files;
}

// A file that shrank while it was mapped was read partly as zeros: its
// documents are not the file's, so the call fails rather than return them.
static std::optional<Error> first_truncated(const std::vector<std::string>& paths,
                                     const std::vector<input::LoadedFile>& files) {
  for (size_t i = 0; i < files.size(); ++i)
    if (!files[i].intact()) return input::truncated_file_error(paths[i]);
  return std::nullopt;
}

namespace {

Error invalid_document(const std::string& path, const std::string& description) {
  return Error::make(lossy_utf8(path) + ": invalid UTF-8 in document: " + description);
}

}  // namespace

FilesOutcome encode_files(bpe::WorkerPool& workers, const bpe::ModelPtr& model, const input::FileSourceSpec& spec,
                          bool special) {
  return encode_files(bpe::PooledEncoder(workers, model, special), spec);
}

FilesOutcome encode_files(const bpe::ChunkEncoder& engine, const input::FileSourceSpec& spec) {
  FilesOutcome out;
  auto loaded = load_files(spec.paths);
  if (!loaded) {
    out.os_error = std::move(loaded).error();
    return out;
  }
  const auto& files = *loaded;
  const auto* text = spec.format.as_text();
  if (text && !text->separator) {
    // Each file is one document: the batch engine splits a huge one.
    std::vector<std::string_view> docs;
    docs.reserve(files.size());
    for (const auto& f : files) docs.push_back(f.bytes());
    if (engine.requires_utf8()) {
      if (auto bad = bpe::first_invalid_utf8(docs)) {
        out.value_error = invalid_document(spec.paths[bad->index], bad->description);
        return out;
      }
    }
    out.result = engine.encode_documents(docs);
    // The encoded result is kept, but a file that shrank still sets the OS error.
    out.os_error = first_truncated(spec.paths, files);
    return out;
  }
  size_t total = 0;
  for (const auto& f : files) total += f.size();
  // The range size depends on the total input and the thread count, not on any single file.
  const size_t chunk_bytes = bpe::chunk_bytes_for(total, pool::thread_count());

  std::vector<std::vector<input::JsonlRangeStatus>> statuses(files.size());
  std::vector<bpe::EncodeChunk> chunks;
  std::vector<size_t> chunk_file;
  for (size_t fi = 0; fi < files.size(); ++fi) {
    const std::string_view data = files[fi].bytes();
    const auto ranges = input::chunk_ranges(data, spec.format, chunk_bytes);
    statuses[fi].resize(ranges.size());
    for (size_t k = 0; k < ranges.size(); ++k) {
      bpe::EncodeChunk chunk;
      chunk.kind = bpe::EncodeChunk::Kind::File;
      // The producer runs later inside `encode_chunks`. It holds views into the loaded files and a
      // pointer to its own status slot, so `files` and `statuses` must outlive that call.
      chunk.produce = [data, range = ranges[k], format = &spec.format, status = &statuses[fi][k]](
                          const bpe::DocEmit& emit) { *status = input::for_each_document(data, range, *format, emit); };
      chunks.push_back(std::move(chunk));
      chunk_file.push_back(fi);
    }
  }
  // The first invalid document of each chunk is kept for the report.
  std::vector<std::optional<std::string>> invalid(chunks.size());
  if (engine.requires_utf8()) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      // After the first invalid document in a chunk, nothing more from that chunk is emitted, and
      // its error text is kept.
      chunks[i].produce = [inner = std::move(chunks[i].produce), slot = &invalid[i]](const bpe::DocEmit& emit) {
        inner([&](std::string_view doc) {
          if (slot->has_value()) return;
          if (auto why = bpe::utf8_error_text(doc)) {
            *slot = std::move(*why);
            return;
          }
          emit(doc);
        });
      };
    }
  }
  auto results = engine.encode_chunks(chunks);
  // Truncation is checked only after encoding, since a file can shrink while its chunks are read.
  // It takes precedence over the other errors.
  if ((out.os_error = first_truncated(spec.paths, files))) return out;
  if (const auto* jsonl = spec.format.as_jsonl()) {
    for (size_t fi = 0; fi < files.size(); ++fi) {
      if (auto err = input::first_bad_line(spec.paths[fi], jsonl->field, statuses[fi])) {
        out.value_error = std::move(*err);
        return out;
      }
    }
  }
  // Chunks follow file order, so the reported invalid document comes from the earliest file that
  // has one.
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (invalid[i]) {
      out.value_error = invalid_document(spec.paths[chunk_file[i]], *invalid[i]);
      return out;
    }
  }
  out.result = bpe::assemble_ragged(std::move(results));
  return out;
}

}  // namespace morvik::encode
