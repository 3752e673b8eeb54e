// Batch and file entry points of `BPETokenizer` (bodies of the methods).
#pragma once

#include "input/file_source.h"
#include "lib/bpe_tokenizer.h"

namespace morvik::py {

// `special` false: added tokens are not matched (their text is ordinary text).
PyObject* encode_batch_impl(BpeObject* self, PyObject* inputs, bool special);
PyObject* encode_files_impl(BpeObject* self, PyObject* source, bool special);
// Group-by-group file encoding for bounded memory (the command line's engine).
PyObject* encode_stream_impl(BpeObject* self, PyObject* source, PyObject* callback, Py_ssize_t group_bytes,
                             bool special);

// The file source of `encode_files`: a FileSource, a path or a list of paths.
// False with TypeError set otherwise.
bool resolve_files_source(PyObject* source, input::FileSourceSpec& spec);

}  // namespace morvik::py
