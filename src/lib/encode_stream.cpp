// `_encode_stream` of both tokenizer classes: the files of a source encoded
// a group at a time (encode/groups), the interpreter lock released while a
// group is read and encoded, each group handed to a Python callback, so that
// memory stays bounded by the group size (or the longest document a
// SentencePiece-style model must see whole) whatever the corpus size. The
// rows are those of `encode_files` on the same source. Asked to narrow, the
// ids are handed over as uint16, converted on the pool as the chunks'
// results are joined, while the lock is still released, so the writer on
// the other side only writes.
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encode/groups.h"
#include "encode/narrow.h"
#include "input/group_reader.h"
#include "input/mod.h"
#include "lib/batch.h"
#include "lib/errors.h"
#include "lib/numpy_bridge.h"

namespace morvik::py {

PyObject* encode_stream_impl(BpeObject* self, PyObject* source, PyObject* callback, Py_ssize_t group_bytes,
                             bool special, bool narrow) {
  std::vector<std::string_view> added;
  for (const auto& entry : self->state->model->added_tokens) added.push_back(view(entry.first));
  return encode_stream_with(self->access, source, callback, group_bytes,
                            bpe::PooledEncoder(self->state->pool, self->state->model, special), &added, narrow);
}

PyObject* encode_stream_with(AccessCounter& counter, PyObject* source, PyObject* callback, Py_ssize_t group_bytes,
                             const bpe::ChunkEncoder& engine, const std::vector<std::string_view>* cut_around,
                             bool narrow) {
  SharedAccess access(counter);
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
      encode::GroupOutcome g;
      std::optional<std::string> failure;
      bool out_of_memory = false;
      {
        GilRelease nogil;
        try {
          g = encode::encode_group(engine, cut_around, spec, path, *reader, want, lines_before, narrow);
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
      if (g.too_wide) {
        PyErr_Format(PyExc_OverflowError, "token id %lu does not fit uint16", static_cast<unsigned long>(*g.too_wide));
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
      Ref ids_array = Ref::steal(narrow ? numpy::array_from(std::move(g.narrowed))
                                        : numpy::array_from(std::move(g.result.ids)));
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
