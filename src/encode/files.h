// Encoding whole files: load every file on the pool (memory-mapped, or
// decompressed for .gz/.zst), cut multi-document files into ranges at
// document boundaries, encode the ranges on the pool's encoders and assemble
// one ragged result. A file read as one document goes through the batch
// path, which splits a huge one at pretoken-safe boundaries.
//
// Guarantees: documents come out in path order and file order; nothing here
// sees a Python object, so it runs without the interpreter lock. Failures
// are values: a file that cannot be read, or the first malformed JSON Lines
// line in path order, is reported in the outcome and no ids are returned.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bpe/batch.h"
#include "bpe/model.h"
#include "common/error.h"
#include "input/file_source.h"
#include "input/loaded_file.h"

namespace morvik::encode {

struct FilesOutcome {
  bpe::RaggedIds result;
  std::optional<Error> os_error;     // a file could not be loaded
  std::optional<Error> value_error;  // a malformed JSON Lines line, or a document the encoder cannot take
};

// Loads every file on the pool, in path order. After a failure, tasks that
// have not started are skipped; the first failure in path order is returned.
Result<std::vector<input::LoadedFile>> load_files(const std::vector<std::string>& paths);

// `special` as in bpe::Encoder::encode.
FilesOutcome encode_files(bpe::WorkerPool& workers, const bpe::ModelPtr& model, const input::FileSourceSpec& spec,
                          bool special = true);
// The same with any encoder kind's engine. An engine that requires UTF-8
// sees only valid documents; the first invalid one in path order is
// reported as "<path>: invalid UTF-8 in document: <why>".
FilesOutcome encode_files(const bpe::ChunkEncoder& engine, const input::FileSourceSpec& spec);

}  // namespace morvik::encode
