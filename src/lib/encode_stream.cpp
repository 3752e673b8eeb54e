// `BPETokenizer._encode_stream`: the files of a source encoded a group of
// whole documents at a time, each group handed to a Python callback, so that
// memory stays bounded by the group size whatever the corpus size. The rows
// are those of `encode_files` on the same source: groups end where a
// document ends (JSON Lines, separated text) or, for files that are one
// document, at pretoken-safe points whose pieces encode to the ids of the
// whole.
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bpe/batch.h"
#include "common/pool.h"
#include "input/group_reader.h"
#include "input/jsonl.h"
#include "input/mod.h"
#include "input/range_documents.h"
#include "lib/batch.h"
#include "lib/errors.h"
#include "lib/numpy_bridge.h"
#include "pretokenize/mod.h"

namespace morvik::py {
namespace {

struct GroupOutcome {
  bpe::RaggedIds result;
  std::optional<Error> os_error;     // reading or decompressing failed
  std::optional<Error> value_error;  // a malformed JSON Lines line
  size_t cut = 0;                    // bytes of the buffer encoded
  bool need_more = false;            // no whole document yet: read more first
};

// Documents of data[0, cut) in parallel ranges, like `encode_files` does for a
// whole file; JSON Lines failures are numbered from the file's first line.
void encode_documents(bpe::WorkerPool& workers, const bpe::ModelPtr& main, const input::DocFormat& format,
                      std::string_view group, const std::string& path, uint64_t& lines_before,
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
  auto results = bpe::encode_chunks_pooled(workers, main, chunks);
  if (const auto* j = format.as_jsonl()) {
    if (auto err = input::first_bad_line(path, j->field, statuses)) {
      out.value_error = std::move(*err);
      return;
    }
    for (size_t k = 1; k < statuses.size(); ++k) lines_before += statuses[k].lines;
  }
  out.result = bpe::assemble_ragged(std::move(results));
}

// One group of a file: fill the buffer, find the cut, encode up to it.
GroupOutcome encode_group(bpe::WorkerPool& workers, const bpe::ModelPtr& main, const input::FileSourceSpec& spec,
                          const std::string& path, input::GroupReader& reader, size_t want, uint64_t& lines_before) {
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
    out.result = bpe::encode_slices_ragged(workers, main, {data.substr(0, out.cut)});
    return out;
  }
  out.cut = final ? data.size() : input::last_document_end(data, spec.format);
  if (out.cut == 0 && !final) {
    out.need_more = true;
    return out;
  }
  encode_documents(workers, main, spec.format, data.substr(0, out.cut), path, lines_before, out);
  return out;
}

}  // namespace

PyObject* encode_stream_impl(BpeObject* self, PyObject* source, PyObject* callback, Py_ssize_t group_bytes) {
  SharedAccess access(self->access);
  if (!access.ok()) return nullptr;
  if (!PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, "callback must be callable");
    return nullptr;
  }
  if (group_bytes <= 0) {
    PyErr_SetString(PyExc_ValueError, "group_bytes must be positive");
    return nullptr;
  }
  input::FileSourceSpec spec;
  if (!resolve_files_source(source, spec)) return nullptr;
  // Plain text without a separator, or with an empty one, is one document
  // per file; the empty separator differs only for an empty file, which
  // then holds no document at all (as in encode_files).
  const auto* text = spec.format.as_text();
  const bool one_doc_per_file = text && input::text_separator(*text).empty();
  const bool empty_file_has_no_doc = text && text->separator && text->separator->empty();

  for (size_t fi = 0; fi < spec.paths.size(); ++fi) {
    const std::string& path = spec.paths[fi];
    std::optional<input::GroupReader> reader;
    std::optional<Error> open_error;
    {
      GilRelease nogil;
      auto r = input::GroupReader::open(path);
      if (r) reader.emplace(std::move(*r));
      else open_error = std::move(r).error();
    }
    if (open_error) {
      PyErr_SetString(PyExc_OSError, open_error->message.c_str());
      return nullptr;
    }
    uint64_t lines_before = 0;
    uint64_t file_bytes = 0;
    int64_t open_doc = 0;  // ids of the file's one document in earlier groups
    size_t want = static_cast<size_t>(group_bytes);
    for (;;) {
      GroupOutcome g;
      std::optional<std::string> failure;
      bool out_of_memory = false;
      {
        GilRelease nogil;
        try {
          g = encode_group(self->state->pool, self->state->model, spec, path, *reader, want, lines_before);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;  // a group (or one document) larger than memory allows
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
      if (out_of_memory) return PyErr_NoMemory();
      if (failure) return raise_internal(*failure);
      if (g.os_error) {
        PyErr_SetString(PyExc_OSError, g.os_error->message.c_str());
        return nullptr;
      }
      if (g.value_error) {
        PyErr_SetString(PyExc_ValueError, g.value_error->message.c_str());
        return nullptr;
      }
      if (g.need_more) {
        // One document is longer than the group: read on (doubling, so a
        // huge document costs a logarithmic number of scans).
        want = reader->buffered().size() * 2 + 1;
        continue;
      }
      want = static_cast<size_t>(group_bytes);
      file_bytes += g.cut;
      reader->consume(g.cut);
      const bool file_done = reader->at_end() && reader->buffered().empty();
      std::vector<int64_t> counts = std::move(g.result.counts);
      if (one_doc_per_file) {
        for (int64_t c : counts) open_doc += c;
        counts.clear();
        if (file_done && !(empty_file_has_no_doc && file_bytes == 0)) counts.push_back(open_doc);
      }
      Ref ids_array = Ref::steal(numpy::array_from(std::move(g.result.ids)));
      if (!ids_array) return nullptr;
      Ref counts_array = Ref::steal(numpy::array_from(std::move(counts)));
      if (!counts_array) return nullptr;
      Ref r = Ref::steal(PyObject_CallFunction(callback, "OOnK", ids_array.get(), counts_array.get(),
                                               static_cast<Py_ssize_t>(fi),
                                               static_cast<unsigned long long>(reader->disk_position())));
      if (!r) return nullptr;
      if (file_done) break;
    }
  }
  Py_RETURN_NONE;
}

}  // namespace morvik::py
