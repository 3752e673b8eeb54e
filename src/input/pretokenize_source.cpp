/*
 * Counts the pretokens of every file in a file source, one pool task per file, and merges the
 * per-file counts into one result. count_file picks a route by compression: an uncompressed file
 * is loaded whole and counted in parallel ranges of its bytes, while a compressed file is opened
 * as a stream and read one document at a time by a streaming reader fed to count_stream. A failing
 * file sets a shared flag that makes tasks not yet started skip their work, and the first error in
 * path order is returned instead of any counts.
 */
#include "input/pretokenize_source.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/pool.h"
#include "input/display.h"
#include "input/jsonl.h"
#include "input/loaded_file.h"
#include "input/mod.h"
#include "input/stream_documents.h"

namespace morvik::input {

namespace {

using pretokenize::PretokenCounts;

void say(const std::string& line) {
  // The newline is joined to the text so each message is written by a single fputs call, and the
  // flush makes it appear at once.
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Reader is any type whose next() returns a Result of an optional view: an error ends counting
// with that error, and an empty optional ends it with the counts gathered so far.
template <class Reader>
Result<PretokenCounts> count_stream(Reader& reader) {
  PretokenCounts counts(true);
  for (;;) {
    auto doc = reader.next();
    if (!doc) return std::move(doc).error();
    if (!*doc) return counts;
    pretokenize::count_document(**doc, counts);
  }
}

Result<PretokenCounts> count_file(const std::string& path, const DocFormat& format) {
  const Compression c = detect_format(path).compression;
  say("Processing " + debug_quote(path) + " (" + format_debug(format) + ", " + std::string(compression_name(c)) + ")");
  if (c == Compression::None) {
    auto file = load_file(path, Compression::None);
    if (!file) return std::move(file).error();
    if (const auto* j = format.as_jsonl()) return pretokenize_jsonl_par(file->bytes(), j->field, path);
    PretokenCounts counts = pretokenize::pretokenize_par_bytes(file->bytes(), text_separator(*format.as_text()));
    counts.make_owned();  // the mapping goes away with this function
    return counts;
  }
  auto stream = open_stream(path, c);
  // The stream's error is re-made with the path in front, so the message names the file.
  if (!stream) return Error::make(lossy_utf8(path) + ": " + stream.error().message);
  if (const auto* j = format.as_jsonl()) {
    JsonLinesReader reader(std::move(*stream), j->field, path);
    return count_stream(reader);
  }
  SeparatorReader reader(std::move(*stream), std::string(text_separator(*format.as_text())), path);
  return count_stream(reader);
}

}  // namespace

Result<PretokenCounts> pretokenize_jsonl_par(std::string_view buffer, std::string_view field, std::string_view path) {
  const std::size_t threads = pool::thread_count();
  // One range per pool thread: a 10,000,000-byte buffer on 4 threads gives a target of 2,500,000,
  // and the max with 1 keeps the target nonzero when the buffer is smaller than the thread count.
  const std::size_t target = std::max<std::size_t>(1, buffer.size() / threads);
  const auto ranges = chunk_ranges(buffer, DocFormat::jsonl(std::string(field)), target);
  std::vector<PretokenCounts> maps;
  maps.reserve(ranges.size());
  // One counts map and one status per range, so each task writes only its own slot with no
  // locking; the maps are merged only after every range is done.
  for (std::size_t i = 0; i < ranges.size(); ++i) maps.emplace_back(true);
  std::vector<JsonlRangeStatus> status(ranges.size());
  pool::parallel_for(ranges.size(), [&](std::size_t r) {
    JsonLinesSlice slice(buffer, ranges[r].start, ranges[r].end, field);
    while (auto doc = slice.next()) pretokenize::count_document(*doc, maps[r]);
    status[r] = slice.status();
  });
  // A bad line in any range fails the whole call before any merging.
  if (auto err = first_bad_line(path, field, status)) return std::move(*err);
  return pretokenize::par_merge_counts(std::move(maps));
}

Result<PretokenCounts> pretokenize(const FileSourceSpec& spec) {
  say("FileSource: processing " + std::to_string(spec.paths.size()) + " files across " +
      std::to_string(pool::thread_count()) + " threads");
  const std::size_t n = spec.paths.size();
  std::vector<std::optional<PretokenCounts>> done(n);
  std::vector<std::optional<Error>> errors(n);
  std::atomic<bool> failed{false};
  pool::parallel_for(n, [&](std::size_t i) {
    // A relaxed load is enough because the flag only skips work early; errors and results are read
    // only after parallel_for has returned.
    if (failed.load(std::memory_order_relaxed)) return;
    auto r = count_file(spec.paths[i], spec.format);
    if (r) {
      done[i].emplace(std::move(*r));
    } else {
      errors[i] = std::move(r).error();
      failed.store(true);
    }
  });
  for (auto& e : errors) {
    if (e) return std::move(*e);
  }
  std::vector<PretokenCounts> maps;
  maps.reserve(n);
  // Every done entry is set here: a task skips only after some file failed, and that failure's
  // errors entry already returned above.
  for (auto& d : done) maps.push_back(std::move(*d));
  PretokenCounts out = pretokenize::par_merge_counts(std::move(maps));
  out.make_owned();
  return out;
}

}  // namespace morvik::input
