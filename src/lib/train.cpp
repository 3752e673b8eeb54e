// `train_bpe(in_data, vocab_size, special_tokens, tie_breaking="huggingface",
// separator=None)`: argument checks in their fixed order, pretoken counting
// of bytes, a mapped file or a file source, the trainer, and the export of
// its result as (dict id -> bytes, list of (bytes, bytes) merges).
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bpe_train/mod.h"
#include "input/display.h"
#include "input/mmap.h"
#include "input/pretokenize_source.h"
#include "lib/convert.h"
#include "lib/errors.h"
#include "lib/file_source.h"
#include "lib/registry.h"
#include "pretokenize/count.h"

namespace morvik::py {
namespace {

// Used when `separator` is None or omitted.
constexpr std::string_view kDefaultSeparator = "<|endoftext|>";
// Upper bound on vocab_size, checked only after all arguments have been converted.
constexpr unsigned long long kMaxVocab = 1ull << 32;

// PyNumber_Index accepts ints and objects with __index__ and rejects floats; a negative value
// fails in the unsigned conversion with OverflowError, prefixed with the argument name.
bool convert_vocab_size(PyObject* value, unsigned long long& out) {
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return prefix_argument_error("vocab_size"), false;
  out = PyLong_AsUnsignedLongLong(index.get());
  // -1 cast to unsigned is also a valid result (2^64 - 1), so only a set exception marks failure.
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return prefix_argument_error("vocab_size"), false;
  return true;
}

// A str is a sequence but is refused rather than split into characters; every item must be a str,
// duplicates and order are kept as given, and an empty sequence gives an empty list.
bool convert_special_tokens(PyObject* value, std::vector<std::string>& out) {
  if (PyUnicode_Check(value)) {
    raise_str_as_sequence();
    return prefix_argument_error("special_tokens"), false;
  }
  if (!PySequence_Check(value)) {
    raise_type_mismatch(value, "Sequence");
    return prefix_argument_error("special_tokens"), false;
  }
  // PySequence_Fast yields a list or tuple, so items can be read through a raw pointer array
  // below.
  Ref seq = Ref::steal(PySequence_Fast(value, ""));
  if (!seq) return prefix_argument_error("special_tokens"), false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_Check(items[i])) {
      raise_type_mismatch(items[i], "str");
      return prefix_argument_error("special_tokens"), false;
    }
    Py_ssize_t len = 0;
    const char* u = PyUnicode_AsUTF8AndSize(items[i], &len);
    if (!u) return prefix_argument_error("special_tokens"), false;
    out.emplace_back(u, static_cast<std::size_t>(len));
  }
  return true;
}

bool convert_str(PyObject* value, const char* name, std::string& out) {
  if (!PyUnicode_Check(value)) {
    raise_type_mismatch(value, "str");
    return prefix_argument_error(name), false;
  }
  Py_ssize_t len = 0;
  const char* u = PyUnicode_AsUTF8AndSize(value, &len);
  if (!u) {
    // Lone surrogates: keep going with a readable stand-in; no mode matches it.
    PyErr_Clear();
    Ref enc = Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", "replace"));
    if (!enc) return false;
    out.assign(PyBytes_AS_STRING(enc.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(enc.get())));
    return true;
  }
  out.assign(u, static_cast<std::size_t>(len));
  return true;
}

// Exact, case-sensitive match; anything else gives nullopt and leads to ValueError.
std::optional<bpe_train::TieBreaking> tie_breaking_of(std::string_view s) {
  if (s == "huggingface") return bpe_train::TieBreaking::Huggingface;
  if (s == "raw_token_ids") return bpe_train::TieBreaking::RawTokenIds;
  if (s == "assembled_bytes") return bpe_train::TieBreaking::AssembledBytes;
  return std::nullopt;
}

// The extension of the last path component: the text after its last '.',
// unless that '.' is the name's first character; ".." has none.
bool has_parquet_extension(std::string_view path) {
  std::string_view name;
  // Trailing slashes and "." components are skipped from the right: "data/train.parquet/" gives
  // "train.parquet" (true), "a/.parquet" has its dot first (false), and "" or "x/.." give false.
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    std::string_view comp = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (comp.empty() || comp == ".") continue;
    name = comp;
    break;
  }
  if (name.empty() || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "parquet";
}

// Each vocabulary string is freed as soon as its bytes object exists, so the C++ and Python copies
// of the whole vocabulary are never held at once.
PyObject* export_result(bpe_train::TrainResult&& result) {
  Ref vocab = Ref::steal(PyDict_New());
  if (!vocab) return nullptr;
  for (std::size_t id = 0; id < result.vocab.size(); ++id) {
    Ref key = Ref::steal(PyLong_FromSize_t(id));
    if (!key) return nullptr;
    Ref value = Ref::steal(bytes_from(result.vocab[id]));
    if (!value) return nullptr;
    // Swapping with an empty string frees the capacity, which clear() would keep.
    std::string().swap(result.vocab[id]);
    if (PyDict_SetItem(vocab.get(), key.get(), value.get()) < 0) return nullptr;
  }
  Ref merges = Ref::steal(PyList_New(static_cast<Py_ssize_t>(result.merges.size())));
  if (!merges) return nullptr;
  for (std::size_t i = 0; i < result.merges.size(); ++i) {
    auto& [l, r] = result.merges[i];
    // "y#" takes a pointer and a length, so pieces that contain zero bytes are exported whole.
    PyObject* t = Py_BuildValue("(y#y#)", l.data(), static_cast<Py_ssize_t>(l.size()), r.data(),
                                static_cast<Py_ssize_t>(r.size()));
    if (!t) return nullptr;
    PyList_SET_ITEM(merges.get(), static_cast<Py_ssize_t>(i), t);
  }
  // PyTuple_Pack adds its own references; the Refs drop theirs when the function returns.
  return PyTuple_Pack(2, vocab.get(), merges.get());
}

// The counts (and the list of views into them) are freed as soon as the
// trainer has copied the words, so they do not add to the merge loop's peak.
PyObject* train(pretokenize::PretokenCounts counts, unsigned long long vocab_size,
                const std::vector<std::string>& special, bpe_train::TieBreaking tb) {
  // Each WordCount views a piece stored in `counts`, so `counts` must outlive `words` up to the
  // callback.
  std::vector<bpe_train::WordCount> words;
  words.reserve(counts.size());
  counts.for_each([&](std::string_view piece, uint64_t n) { words.push_back({piece, n}); });
  // The callback empties `words` before it replaces `counts`, so no view is left pointing into
  // freed counts.
  bpe_train::TrainResult result = bpe_train::train_bpe(words, vocab_size, special, tb, [&] {
    std::vector<bpe_train::WordCount>().swap(words);
    counts = pretokenize::PretokenCounts();
  });
  return export_result(std::move(result));
}

PyObject* fn_train_bpe(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"in_data", "vocab_size", "special_tokens", "tie_breaking", "separator", nullptr};
  PyObject *in_data = nullptr, *vocab_obj = nullptr, *special_obj = nullptr;
  PyObject *tie_obj = nullptr, *sep_obj = Py_None;
  // An omitted tie_breaking leaves tie_obj null (meaning "huggingface"); sep_obj defaults to None,
  // so an omitted separator and separator=None both mean the default.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OO:train_bpe", const_cast<char**>(kwlist), &in_data,
                                   &vocab_obj, &special_obj, &tie_obj, &sep_obj)) {
    return nullptr;
  }
  unsigned long long vocab_size = 0;
  // The arguments are converted in this order, and the first bad one is the one reported; value
  // checks on vocab_size and tie_breaking come after all type checks.
  if (!convert_vocab_size(vocab_obj, vocab_size)) return nullptr;
  std::vector<std::string> special;
  if (!convert_special_tokens(special_obj, special)) return nullptr;
  std::string tie = "huggingface";
  if (tie_obj && !convert_str(tie_obj, "tie_breaking", tie)) return nullptr;
  std::string_view separator = kDefaultSeparator;
  if (sep_obj != Py_None && !convert_bytes(sep_obj, "separator", separator)) return nullptr;

  if (vocab_size > kMaxVocab) return raise_internal("vocab_size must be less than 2^32");
  const auto tb = tie_breaking_of(tie);
  if (!tb) {
    const std::string msg =
        "tie_breaking must be 'huggingface', 'raw_token_ids', or 'assembled_bytes', got " + input::debug_quote(tie);
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return nullptr;
  }

  try {
    input::FileSourceSpec spec;
    // Three-way result: negative means an exception is set, positive means `in_data` was a file
    // source and `spec` is filled, zero means try bytes or a path.
    const int is_source = file_source_spec(in_data, spec);
    if (is_source < 0) return nullptr;
    if (is_source > 0) {
      // A counting failure on a file source is reported as OSError that carries the inner message.
      auto counts = input::pretokenize(spec);
      if (!counts) {
        const std::string msg = "FileSource processing failed: " + counts.error().message;
        PyErr_SetString(PyExc_OSError, msg.c_str());
        return nullptr;
      }
      return train(std::move(*counts), vocab_size, special, *tb);
    }
    if (PyBytes_Check(in_data)) {
      // Read in place: the lock is held for the whole call, and bytes do
      // not change.
      const std::string_view data(PyBytes_AS_STRING(in_data), static_cast<std::size_t>(PyBytes_GET_SIZE(in_data)));
      return train(pretokenize::pretokenize_par_bytes(data, separator), vocab_size, special, *tb);
    }
    std::string path;
    // Whatever error the path conversion set is replaced by one TypeError naming all three
    // accepted kinds.
    if (!convert_path_plain(in_data, path)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "in_data must be bytes, a path, or a FileSource");
      return nullptr;
    }
    // Decided by the name alone, before any attempt to open the file.
    if (has_parquet_extension(path)) {
      PyErr_SetString(PyExc_RuntimeError,
                      "The 'parquet' feature is not enabled in this build, cannot read parquet files");
      return nullptr;
    }
    // `file` stays in scope through the train call, so the mapped bytes remain readable while they
    // are being counted.
    auto file = input::MmappedFile::open(path);
    if (!file) {
      const std::string msg = "Failed to open file " + input::debug_quote(path) + ": " + file.error().message;
      PyErr_SetString(PyExc_OSError, msg.c_str());
      return nullptr;
    }
    return train(pretokenize::pretokenize_par_bytes(file->bytes(), separator), vocab_size, special, *tb);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal(e.what());
  }
}

PyMethodDef g_def = {
    "train_bpe", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_train_bpe)),
    METH_VARARGS | METH_KEYWORDS,
    "train_bpe(in_data, vocab_size, special_tokens, tie_breaking=\"huggingface\", separator=None)\n--\n\n"};

}  // namespace

int register_train_bpe(PyObject* module) {
  // The module name is set as the function's __module__; the function itself is handed to
  // add_public, which steals it.
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return -1;
  PyObject* fn = PyCFunction_NewEx(&g_def, nullptr, name);
  Py_DECREF(name);
  return add_public(module, "train_bpe", fn);
}

}  // namespace morvik::py
