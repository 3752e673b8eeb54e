// Batch and file entry points of `BPETokenizer` (bodies of the methods).
#pragma once

#include "lib/bpe_tokenizer.h"

namespace morvik::py {

// `special` false: added tokens are not matched (their text is ordinary text).
PyObject* encode_batch_impl(BpeObject* self, PyObject* inputs, bool special);
PyObject* encode_files_impl(BpeObject* self, PyObject* source, bool special);

}  // namespace morvik::py
