#include "encode/groups.h"

#include <string_view>
#include <vector>

#include "common/pool.h"
#include "input/jsonl.h"
#include "input/mod.h"
#include "input/range_documents.h"
#include "pretokenize/mod.h"

namespace morvik::encode {
namespace {

// Documents of data[0, cut) in parallel ranges, like `encode_files` does for a
// whole file; JSON Lines failures are numbered from the file's first line.
void encode_documents(bpe::WorkerPool& workers, const bpe::ModelPtr& main, const input::DocFormat& format,
                      std::string_view group, const std::string& path, uint64_t& lines_before, bool special,
                      GroupOutcome& out) {
  const auto ranges = input::chunk_ranges(group, format, bpe::chunk_bytes_for(group.size(), pool::thread_count()));
  std::vector<input::JsonlRangeStatus> statuses(ranges.size() + 1);
  statuses[0].lines = lines_before;  // the lines of earlier groups
  std::vector<bpe::EncodeChunk> chunks(ranges.size());
  for (size_t k = 0; k < ranges.size(); ++k) {
    chunks[k].kind = bpe::EncodeChunk::Kind::File;
    chunks[k].produce = [group, range = ranges[k], &format, status = &statuses[k + 1]](const bpe::DocEmit& emit) {
      *status = input::for_each_document(group, range, format, emit);
    };
  }
  auto results = bpe::encode_chunks_pooled(workers, main, chunks, special);
  if (const auto* j = format.as_jsonl()) {
    if (auto err = input::first_bad_line(path, j->field, statuses)) {
      out.value_error = std::move(*err);
      return;
    }
    for (size_t k = 1; k < statuses.size(); ++k) lines_before += statuses[k].lines;
  }
  out.result = bpe::assemble_ragged(std::move(results));
}

}  // namespace

GroupOutcome encode_group(bpe::WorkerPool& workers, const bpe::ModelPtr& main, const input::FileSourceSpec& spec,
                          const std::string& path, input::GroupReader& reader, size_t want, uint64_t& lines_before,
                          bool special) {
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
      std::vector<std::string_view> added;
      for (const auto& entry : main->added_tokens) added.push_back(view(entry.first));
      const auto pieces = pretokenize::safe_split_ranges(data, data.size() / 2, added);
      if (pieces.size() < 2) {
        out.need_more = true;
        return out;
      }
      out.cut = pieces[0].second;
    }
    out.result = bpe::encode_slices_ragged(workers, main, {data.substr(0, out.cut)}, special);
    return out;
  }
  out.cut = final ? data.size() : input::last_document_end(data, spec.format);
  if (out.cut == 0 && !final) {
    out.need_more = true;
    return out;
  }
  encode_documents(workers, main, spec.format, data.substr(0, out.cut), path, lines_before, special, out);
  return out;
}

}  // namespace morvik::encode
