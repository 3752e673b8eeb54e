// Batch and file entry points of the tokenizer classes (bodies of the methods).
#pragma once

#include <string_view>
#include <vector>

#include "input/file_source.h"
#include "lib/bpe_tokenizer.h"

namespace morvik::py {

// `special` false: added tokens are not matched (their text is ordinary text).
PyObject* encode_batch_impl(BpeObject* self, PyObject* inputs, bool special);
PyObject* encode_files_impl(BpeObject* self, PyObject* source, bool special);
// Group-by-group file encoding for bounded memory (the command line's engine).
// `narrow`: ids are handed over as uint16 (OverflowError when one does not fit).
PyObject* encode_stream_impl(BpeObject* self, PyObject* source, PyObject* callback, Py_ssize_t group_bytes,
                             bool special, bool narrow);

// The file source of `encode_files`: a FileSource, a path or a list of paths.
// False with TypeError set otherwise.
bool resolve_files_source(PyObject* source, input::FileSourceSpec& spec);

// The same entries for any encoder kind; `counter` is the object's access
// counter (shared access is held for the call).
PyObject* encode_batch_with(AccessCounter& counter, PyObject* inputs, const bpe::ChunkEncoder& engine);
PyObject* encode_files_with(AccessCounter& counter, PyObject* source, const bpe::ChunkEncoder& engine);
// `cut_around` as in encode::encode_group.
PyObject* encode_stream_with(AccessCounter& counter, PyObject* source, PyObject* callback, Py_ssize_t group_bytes,
                             const bpe::ChunkEncoder& engine, const std::vector<std::string_view>* cut_around,
                             bool narrow);

}  // namespace morvik::py
