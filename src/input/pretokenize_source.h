// Counting the pretokens (GPT-2 rules) of every document of a file source,
// for training.
//
// Files run in parallel on the pool. Uncompressed files are mapped and
// counted in parallel ranges in place; .gz and .zst files are streamed and
// counted document by document. The result owns its keys.
//
// Guarantees: the counts are those of the same documents read by the
// encoder, whatever the compression and the thread count. Nothing is lost
// silently: a file that cannot be opened, read or decompressed, and a JSON
// Lines line that is not an object with a string member `field`, fail the
// whole call with an error naming the file (and the line); no partial
// counts are returned.
#pragma once

#include <string_view>

#include "common/error.h"
#include "input/file_source.h"
#include "pretokenize/count.h"

namespace morvik::input {

// Writes "FileSource: processing N files across M threads" and, per file,
// "Processing \"path\" (format, compression)" to standard error.
Result<pretokenize::PretokenCounts> pretokenize(const FileSourceSpec& spec);

// The documents of an in-memory JSON Lines buffer, counted in one range per
// pool thread (keys owned). A bad line is the error, named with `path`.
Result<pretokenize::PretokenCounts> pretokenize_jsonl_par(std::string_view buffer, std::string_view field,
                                                         std::string_view path);

}  // namespace morvik::input
