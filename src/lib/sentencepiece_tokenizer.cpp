// `SentencePieceTokenizer`: single-document encode, batch and file encoding
// on the shared engine (a fresh work state per chunk), decode, the views and
// pickling.
#include "lib/sentencepiece_tokenizer.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bpe/sentencepiece_batch.h"
#include "bpe/sentencepiece_serialize.h"
#include "lib/batch.h"
#include "lib/boundary.h"
#include "lib/convert.h"
#include "lib/errors.h"
#include "lib/numpy_bridge.h"
#include "lib/registry.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/hf_sentencepiece.h"

namespace morvik::py {
namespace {

// Batch and file calls run on the tokenizer's per-thread states.
bpe::SentencePieceEncoder batch_engine(SpObject* o, bool special) {
  // The encoder holds the shared model and the address of the per-thread state pool, so batch and
  // file calls reuse states kept in this tokenizer's SpState instead of building new ones; the
  // pool lives as long as the object.
  return bpe::SentencePieceEncoder(o->state->model, special, &o->state->batch_states);
}

SpObject* as_sp(PyObject* self) { return reinterpret_cast<SpObject*>(self); }

PyTypeObject* sp_type();

// Reads the tokenizer JSON from the path, builds the model from it, and moves the model into a new
// tokenizer object; a read or build failure is raised through raise_error and no object is
// created.
PyObject* sp_from_hf(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_hf", const_cast<char**>(kwlist), &path_obj)) return nullptr;
  std::string path;
  if (!convert_path(path_obj, "path", path)) return nullptr;
  auto json = load_tokenizer::read_tokenizer_json_file(path);
  if (!json) return raise_error(json.error());
  auto model = load_tokenizer::build_sentencepiece(*json);
  if (!model) return raise_error(model.error());
  return new_sentencepiece_object(std::move(*model));
}

// state is null when new_sentencepiece_object failed to allocate it, and deleting null does
// nothing; the counter was built with placement new, so it is destroyed by hand before tp_free
// releases the raw memory.
void sp_dealloc(PyObject* self) {
  auto* o = as_sp(self);
  delete o->state;
  o->access.~AccessCounter();
  Py_TYPE(self)->tp_free(self);
}

// The `input` parameter: a str only, read through its UTF-8 form.
bool convert_str_input(PyObject* input, std::string_view& out) {
  // bytes and other buffers are refused here, with the argument name put in front of the TypeError
  // message.
  if (!PyUnicode_Check(input)) {
    raise_type_mismatch(input, "str");
    prefix_argument_error("input");
    return false;
  }
  Py_ssize_t n = 0;
  // Returns null with an exception set for a str that holds lone surrogates; otherwise the pointer
  // is owned by `input` and stays valid while the argument lives.
  const char* p = PyUnicode_AsUTF8AndSize(input, &n);
  if (!p) return false;
  out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

// kNormalize picks both the keyword list (with or without `special`) and the model entry point;
// the other parts of the path are shared by the two variants.
template <bool kNormalize>
PyObject* sp_encode_impl(PyObject* self, PyObject* args, PyObject* kwargs, const char* format) {
  static const char* kwlist[] = {"input", "special", nullptr};
  static const char* kwlist_plain[] = {"input", nullptr};
  PyObject* input = nullptr;
  int special = 1;
  if (kNormalize) {
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &input, &special))
      return nullptr;
  } else if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist_plain), &input)) {
    return nullptr;
  }
  auto* o = as_sp(self);
  // Exclusive access is needed because the call writes the reused `encode_ids` vector and the
  // persistent work state.
  ExclusiveAccess access(o->access);
  if (!access.ok()) return nullptr;
  std::string_view text;
  if (!convert_str_input(input, text)) return nullptr;
  // The vector is reused across calls: clear() drops the old ids but keeps the capacity, so a
  // tokenizer that encodes similar documents allocates only once.
  std::vector<uint32_t>& out = o->state->encode_ids;
  out.clear();
  // About one id per four bytes of text: most documents then never regrow
  // (each regrowth of a large vector copies it and faults in fresh pages).
  out.reserve(text.size() / 4 + 16);
  // The state lives as long as the tokenizer: keep its caches bounded.
  o->state->state.bound_caches();
  if constexpr (kNormalize) {
    // The "p" format stores an int, so it is turned into a bool before it reaches the model.
    o->state->model->encode_raw_with(o->state->state, text, out, special != 0);
  } else {
    o->state->model->encode_normalized_with(o->state->state, text, out);
  }
  return numpy::array_from_reused(out);
}

PyObject* sp_encode(PyObject* self, PyObject* args, PyObject* kwargs) {
  // input may be given by position or keyword; special is keyword-only and accepts any object,
  // judged by its truth value.
  return sp_encode_impl<true>(self, args, kwargs, "O|$p:encode");
}

PyObject* sp_encode_no_normalize(PyObject* self, PyObject* args, PyObject* kwargs) {
  return sp_encode_impl<false>(self, args, kwargs, "O:encode_no_normalize");
}

PyObject* sp_encode_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"inputs", "special", nullptr};
  PyObject* inputs = nullptr;
  int special = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:encode_batch", const_cast<char**>(kwlist), &inputs, &special)) {
    return nullptr;
  }
  auto* o = as_sp(self);
  // No access guard is taken here: the counter itself goes to the batch helper together with the
  // engine.
  return encode_batch_with(o->access, inputs, batch_engine(o, special != 0));
}

PyObject* sp_encode_files(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"source", "special", nullptr};
  PyObject* source = nullptr;
  int special = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:encode_files", const_cast<char**>(kwlist), &source, &special)) {
    return nullptr;
  }
  auto* o = as_sp(self);
  return encode_files_with(o->access, source, batch_engine(o, special != 0));
}

PyObject* sp_encode_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"source", "callback", "group_bytes", "special", "narrow", nullptr};
  PyObject* source = nullptr;
  PyObject* callback = nullptr;
  Py_ssize_t group_bytes = 0;
  int special = 1, narrow = 0;
  // group_bytes is required and parsed as a Py_ssize_t; special and narrow are keyword-only truth
  // values.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOn|$pp:_encode_stream", const_cast<char**>(kwlist), &source,
                                   &callback, &group_bytes, &special, &narrow)) {
    return nullptr;
  }
  auto* o = as_sp(self);
  // No cuts inside a one-document file: its units may span any point.
  return encode_stream_with(o->access, source, callback, group_bytes,
                            batch_engine(o, special != 0), nullptr, narrow != 0);
}

PyObject* sp_decode(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"tokens", nullptr};
  PyObject* tokens = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:decode", const_cast<char**>(kwlist), &tokens)) return nullptr;
  auto* o = as_sp(self);
  // Shared access is enough because decode only reads the model.
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  std::vector<uint32_t> ids;
  // Fills ids from the token sequence; a bad element leaves an exception set, and the call returns
  // before decoding.
  if (!convert_token_ids(tokens, ids)) return nullptr;
  return bytes_from(o->state->model->decode(ids));
}

PyObject* sp_vocab_size(PyObject* self, void*) {
  auto* o = as_sp(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  return PyLong_FromSize_t(o->state->model->vocab_size());
}

PyObject* sp_vocab(PyObject* self, void*) {
  auto* o = as_sp(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  // The Ref owns the dict, so any early return below frees the partly filled dict.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const auto& table = o->state->model->id_to_bytes;
  for (size_t id = 0; id < table.size(); ++id) {
    std::string_view b = view(table[id]);
    if (b.empty()) continue;  // a hole
    Ref key = Ref::steal(PyLong_FromSize_t(id));
    Ref value = Ref::steal(bytes_from(b));
    // A failed key, value or insertion ends the call; the Refs drop whatever has been built so
    // far.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* sp_merges(PyObject* self, void*) {
  auto* o = as_sp(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  const auto& model = *o->state->model;
  auto entries = model.merge_entries();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  // An id past the end of the table gives empty bytes instead of reading out of range; with a
  // 100-entry table, id 150 yields b"".
  auto bytes_of = [&](bpe::TokenId id) {
    return bytes_from(id < model.id_to_bytes.size() ? view(model.id_to_bytes[id]) : std::string_view());
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    Ref left = Ref::steal(bytes_of(entries[i].left));
    Ref right = Ref::steal(bytes_of(entries[i].right));
    if (!left || !right) return nullptr;
    PyObject* pair = PyTuple_Pack(2, left.get(), right.get());
    if (!pair) return nullptr;
    // PyList_SET_ITEM takes over the pair's reference; slots not yet filled stay NULL, which list
    // deallocation tolerates if the loop returns early.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* sp_repr(PyObject* self) {
  auto* o = as_sp(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  // The text is built by the model; this code only wraps it in a str.
  std::string text = o->state->model->debug_text();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Pickling: the state is the tokenizer's binary form, never a path, so a
// copy can be rebuilt in a process that has no access to the source file.
PyObject* sp_reduce(PyObject* self, PyObject*) {
  auto* o = as_sp(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  std::string state;
  {
    GilRelease nogil;  // a large vocabulary takes tens of milliseconds
    state = bpe::serialize_sentencepiece(*o->state->model);
  }
  Ref data = Ref::steal(bytes_from(state));
  if (!data) return nullptr;
  // Unpickling calls the type's static `_from_state` with the serialized bytes as its single
  // argument.
  Ref rebuild = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_state"));
  if (!rebuild) return nullptr;
  // "(O(O))" takes new references to both objects, so the Refs can release theirs on return.
  return Py_BuildValue("(O(O))", rebuild.get(), data.get());
}

// Damaged or foreign bytes are bad input, not a failure of this library:
// ValueError with the message alone.
PyObject* sp_from_state(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"state", nullptr};
  Py_buffer buf;
  // "y*" accepts any contiguous bytes-like object and fills `buf`; once parsing succeeds, the
  // buffer must be released on every path.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:_from_state", const_cast<char**>(kwlist), &buf)) return nullptr;
  std::optional<Result<bpe::SentencePieceBPE>> model;
  {
    // The buffer keeps its object alive and unchanged while the lock is released.
    GilRelease nogil;
    // No Python exception can be raised without the GIL, so running out of memory is recorded as
    // an empty `model` and turned into MemoryError below.
    try {
      model.emplace(bpe::deserialize_sentencepiece(
          std::string_view(static_cast<const char*>(buf.buf), static_cast<size_t>(buf.len))));
    } catch (const std::bad_alloc&) {
    }
  }
  // The buffer is released before the result is checked, so each of the three exits below has
  // already let it go.
  PyBuffer_Release(&buf);
  if (!model) return PyErr_NoMemory();
  auto& loaded = *model;
  // A deserialization error becomes ValueError carrying only its message.
  if (!loaded) return raise_value_error(loaded.error().message);
  return new_sentencepiece_object(std::move(*loaded));
}

// The cast goes through a plain function pointer because keyword methods take three arguments
// while PyCFunction declares two.
#define MORVIK_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<fn>))

PyMethodDef g_methods[] = {
    {"from_hf", MORVIK_METHOD(sp_from_hf), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_hf(path)\n--\n\n"},
    {"encode_batch", MORVIK_METHOD(sp_encode_batch), METH_VARARGS | METH_KEYWORDS,
     "encode_batch($self, inputs, *, special=True)\n--\n\n"
     "Encode a batch of documents in parallel, releasing the GIL. Accepts\n"
     "the same inputs and returns the same awkward.Array shape as\n"
     "BPETokenizer.encode_batch. Documents must be valid UTF-8."},
    {"encode", MORVIK_METHOD(sp_encode), METH_VARARGS | METH_KEYWORDS,
     "encode($self, input, *, special=True)\n--\n\n"
     "Encode a single document, with a pretoken cache that persists across\n"
     "calls."},
    {"encode_files", MORVIK_METHOD(sp_encode_files), METH_VARARGS | METH_KEYWORDS,
     "encode_files($self, source, *, special=True)\n--\n\n"
     "Encode all documents from files in parallel. Accepts the same\n"
     "sources and applies the same chunking policy as\n"
     "BPETokenizer.encode_files, and likewise returns an awkward.Array\n"
     "with one row of token ids per document."},
    {"_encode_stream", MORVIK_METHOD(sp_encode_stream), METH_VARARGS | METH_KEYWORDS,
     "_encode_stream($self, source, callback, group_bytes, *, special=True, narrow=False)\n--\n\n"
     "As BPETokenizer._encode_stream: the files of `source` a group of about\n"
     "`group_bytes` input bytes at a time, each group handed to\n"
     "callback(ids, counts, file_index, disk_position). A file that is one\n"
     "document is read whole before it is encoded."},
    {"encode_no_normalize", MORVIK_METHOD(sp_encode_no_normalize), METH_VARARGS | METH_KEYWORDS,
     "encode_no_normalize($self, input)\n--\n\n"},
    {"decode", MORVIK_METHOD(sp_decode), METH_VARARGS | METH_KEYWORDS, "decode($self, tokens)\n--\n\n"},
    {"__reduce__", MORVIK_METHOD(sp_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickle support: the loaded vocabulary, merges, added tokens and\n"
     "normaliser as a compact binary state (no file path), so that a copy\nworks in any process."},
    {"_from_state", MORVIK_METHOD(sp_from_state), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_from_state(state)\n--\n\nRebuild a tokenizer from the state made by __reduce__. Damaged or\n"
     "foreign bytes raise ValueError."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"vocab_size", guarded<sp_vocab_size>, nullptr,
     "Size of the vocabulary: one greater than the largest token ID,\nincluding added tokens.", nullptr},
    {"vocab", guarded<sp_vocab>, nullptr,
     "The vocabulary as a freshly built dict mapping token ID to token\nbytes, in ID order, including added tokens.",
     nullptr},
    {"merges", guarded<sp_merges>, nullptr,
     "The merge rules as a freshly built list of `(left, right)` byte\npairs in merge-priority order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject g_sp_type = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "morvik_rs.SentencePieceTokenizer";
  t.tp_basicsize = sizeof(SpObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT;  // no tp_new: instances come from from_hf and load_hf_json
  t.tp_doc = "";
  t.tp_dealloc = sp_dealloc;
  t.tp_repr = guarded<sp_repr>;
  t.tp_methods = g_methods;
  t.tp_getset = g_getset;
  return t;
}();

PyTypeObject* sp_type() { return &g_sp_type; }

}  // namespace

// tp_alloc zero-fills the object, so `state` is null until assigned; the counter is built before
// the try so that sp_dealloc can always destroy it.
PyObject* new_sentencepiece_object(bpe::SentencePieceBPE&& model) {
  PyTypeObject* type = sp_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* o = as_sp(obj);
  new (&o->access) AccessCounter();
  try {
    // The model moves into a shared pointer to const, so the batch engines share it read-only.
    o->state = new SpState(std::make_shared<const bpe::SentencePieceBPE>(std::move(model)));
  } catch (const std::bad_alloc&) {
    o->state = nullptr;
    // The DECREF runs sp_dealloc, which frees the counter and ignores the null state.
    Py_DECREF(obj);
    return PyErr_NoMemory();
  }
  return obj;
}

int register_sentencepiece_tokenizer(PyObject* module) {
  // The extra reference is for add_public, which steals one; the static type object must never
  // reach a count of zero.
  if (PyType_Ready(&g_sp_type) < 0) return -1;
  Py_INCREF(&g_sp_type);
  return add_public(module, "SentencePieceTokenizer", reinterpret_cast<PyObject*>(&g_sp_type));
}

}  // namespace morvik::py
