// Encoding a file a group at a time: the engine behind streaming encodes
// (the `morvik encode` command), whose memory is bounded by the group size
// instead of the corpus size.
//
// Guarantees: the groups of a file, encoded one after the other, give exactly
// the rows of encode_files on that file. A group ends where a document ends
// (after an LF for JSON Lines, after a separator for separated text); a file
// that is one document is cut at pretoken-safe points well inside the window,
// whose pieces encode to the ids of the whole. JSON Lines failures name the
// line counted from the file's first line. Nothing here sees a Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/batch.h"
#include "bpe/model.h"
#include "common/error.h"
#include "encode/narrow.h"
#include "input/file_source.h"
#include "input/group_reader.h"

namespace morvik::encode {

struct GroupOutcome {
  bpe::RaggedIds result;             // the group's ids; one count per document encoded whole or in part
  NarrowIds narrowed;                // asked to narrow: the ids, 16 bits each (result.ids stays empty)
  std::optional<uint32_t> too_wide;  // asked to narrow: the largest id, when one does not fit 16 bits
  std::optional<Error> os_error;     // reading or decompressing failed
  std::optional<Error> value_error;  // a malformed JSON Lines line
  size_t cut = 0;                    // bytes of the reader's window that were encoded
  bool need_more = false;            // no whole document in the window yet: widen it first
};

// Fills the reader's window to `want` bytes (or the end of the file), finds
// where the group ends and encodes up to there; the caller consumes `cut`
// bytes. `lines_before` counts the JSON Lines lines of earlier groups and is
// advanced past this one. For a file that is one document, the counts are
// those of the piece: the caller adds them up until the file ends.
// `special` as in bpe::Encoder::encode.
GroupOutcome encode_group(bpe::WorkerPool& workers, const bpe::ModelPtr& model, const input::FileSourceSpec& spec,
                          const std::string& path, input::GroupReader& reader, size_t want, uint64_t& lines_before,
                          bool special = true);

// The same with any encoder kind's engine. `cut_around` lists the added token
// texts that the pretoken-safe cuts of a one-document file avoid; nullptr
// when the engine's pieces may span any point (SentencePiece-style models):
// such a file is then read whole before it is encoded. An engine that
// requires UTF-8 sees only valid documents; an invalid one is reported as
// "<path>: invalid UTF-8 in document: <why>", as encode_files does. With
// `narrow` the ids come as 16-bit values in `narrowed`.
GroupOutcome encode_group(const bpe::ChunkEncoder& engine, const std::vector<std::string_view>* cut_around,
                          const input::FileSourceSpec& spec, const std::string& path, input::GroupReader& reader,
                          size_t want, uint64_t& lines_before, bool narrow = false);

}  // namespace morvik::encode
