// Batch and file entry points of the tokenizer classes (bodies of the methods).
#pragma once

#include "lib/bpe_tokenizer.h"

namespace morvik::py {

PyObject* encode_batch_impl(BpeObject* self, PyObject* inputs);
PyObject* encode_files_impl(BpeObject* self, PyObject* source);

// The same entries for any encoder kind; `counter` is the object's access
// counter (shared access is held for the call).
PyObject* encode_batch_with(AccessCounter& counter, PyObject* inputs, const bpe::ChunkEncoder& engine);
PyObject* encode_files_with(AccessCounter& counter, PyObject* source, const bpe::ChunkEncoder& engine);

}  // namespace morvik::py
