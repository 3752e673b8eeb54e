#include "encode/groups.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/sentencepiece_batch.h"
#include "common/pool.h"
#include "common/utf8.h"
#include "input/jsonl.h"
#include "input/mod.h"
#include "input/range_documents.h"
#include "pretokenize/mod.h"

namespace morvik::encode {
namespace {

Error invalid_document(const std::string& path, const std::string& description) {
  return Error::make(lossy_utf8(path) + ": invalid UTF-8 in document: " + description);
}

// Ranges of a group: finer than `encode_files` cuts a whole file. Every
// group ends with the pool waiting on its slowest range, once per group
// rather than once per file, so ranges of 1 MiB left a thread idle for
// several milliseconds of each group of a few MB; a range still holds
// thousands of pretokens, so scheduling stays negligible.
size_t group_chunk_bytes(size_t group_bytes) {
  constexpr size_t kMinRange = size_t{64} << 10;
  const size_t share = group_bytes / (pool::thread_count() * 16);
  return share > kMinRange ? share : kMinRange;
}

// Documents of data[0, cut) in parallel ranges, like `encode_files` does for a
// whole file; JSON Lines failures are numbered from the file's first line.
void encode_documents(const bpe::ChunkEncoder& engine, const input::DocFormat& format, std::string_view group,
                      const std::string& path, uint64_t& lines_before, bool narrow, GroupOutcome& out) {
  const auto ranges = input::chunk_ranges(group, format, group_chunk_bytes(group.size()));
  std::vector<input::JsonlRangeStatus> statuses(ranges.size() + 1);
  statuses[0].lines = lines_before;  // the lines of earlier groups
  std::vector<bpe::EncodeChunk> chunks(ranges.size());
  // The first invalid document of each chunk, for engines that need UTF-8.
  std::vector<std::optional<std::string>> invalid(ranges.size());
  const bool check_utf8 = engine.requires_utf8();
  for (size_t k = 0; k < ranges.size(); ++k) {
    chunks[k].kind = bpe::EncodeChunk::Kind::File;
    chunks[k].produce = [group, range = ranges[k], &format, status = &statuses[k + 1], check_utf8,
                         slot = &invalid[k]](const bpe::DocEmit& emit) {
      if (!check_utf8) {
        *status = input::for_each_document(group, range, format, emit);
        return;
      }
      *status = input::for_each_document(group, range, format, [&](std::string_view doc) {
        if (slot->has_value()) return;
        if (auto why = bpe::utf8_error_text(doc)) {
          *slot = std::move(*why);
          return;
        }
        emit(doc);
      });
    };
  }
  auto results = engine.encode_chunks(chunks);
  if (const auto* j = format.as_jsonl()) {
    if (auto err = input::first_bad_line(path, j->field, statuses)) {
      out.value_error = std::move(*err);
      return;
    }
    for (size_t k = 1; k < statuses.size(); ++k) lines_before += statuses[k].lines;
  }
  for (const auto& why : invalid) {
    if (why) {
      out.value_error = invalid_document(path, *why);
      return;
    }
  }
  if (narrow) {
    out.result.counts = bpe::ragged_counts(results);
    out.too_wide = narrow_chunks(results, out.narrowed);
  } else {
    out.result = bpe::assemble_ragged(std::move(results));
  }
}

}  // namespace

GroupOutcome encode_group(bpe::WorkerPool& workers, const bpe::ModelPtr& main, const input::FileSourceSpec& spec,
                          const std::string& path, input::GroupReader& reader, size_t want, uint64_t& lines_before,
                          bool special) {
  std::vector<std::string_view> added;
  for (const auto& entry : main->added_tokens) added.push_back(view(entry.first));
  return encode_group(bpe::PooledEncoder(workers, main, special), &added, spec, path, reader, want, lines_before);
}

GroupOutcome encode_group(const bpe::ChunkEncoder& engine, const std::vector<std::string_view>* cut_around,
                          const input::FileSourceSpec& spec, const std::string& path, input::GroupReader& reader,
                          size_t want, uint64_t& lines_before, bool narrow) {
  GroupOutcome out;
  if (auto r = reader.fill(want); !r) {
    out.os_error = std::move(r).error();
    return out;
  }
  const std::string_view data = reader.buffered();
  const bool final = reader.at_end();
  const auto* text = spec.format.as_text();
  if (text && input::text_separator(*text).empty()) {
    // The file is one document: encode a prefix ending at a pretoken-safe
    // point well inside the buffer, so its last pretoken is complete.
    out.cut = data.size();
    if (!final) {
      if (!cut_around) {
        out.need_more = true;
        return out;
      }
      const auto pieces = pretokenize::safe_split_ranges(data, data.size() / 2, *cut_around);
      if (pieces.size() < 2) {
        out.need_more = true;
        return out;
      }
      out.cut = pieces[0].second;
    }
    const std::string_view piece = data.substr(0, out.cut);
    if (engine.requires_utf8()) {
      if (auto why = bpe::utf8_error_text(piece)) {
        out.value_error = invalid_document(path, *why);
        return out;
      }
    }
    out.result = engine.encode_documents({piece});
    if (narrow) {
      out.too_wide = narrow_ids(out.result.ids, out.narrowed);
      out.result.ids = bpe::IdVector();
    }
    return out;
  }
  out.cut = final ? data.size() : input::last_document_end(data, spec.format);
  if (out.cut == 0 && !final) {
    out.need_more = true;
    return out;
  }
  encode_documents(engine, spec.format, data.substr(0, out.cut), path, lines_before, narrow, out);
  return out;
}

}  // namespace morvik::encode
