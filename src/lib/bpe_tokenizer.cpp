// `BPETokenizer`: constructors, single-document encode, decode and the
// vocabulary views. Batch and file encoding live in their own files.
#include "lib/bpe_tokenizer.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/pool.h"
#include "lib/batch.h"
#include "lib/boundary.h"
#include "lib/convert.h"
#include "lib/errors.h"
#include "lib/numpy_bridge.h"
#include "lib/registry.h"
#include "bpe/serialize.h"
#include "load_tokenizer/hf_bpe.h"
#include "load_tokenizer/named_encodings.h"
#include "load_tokenizer/tiktoken.h"

namespace morvik::py {

// Divides `total` evenly by the pool's thread count plus one: one share for the single-document
// encoder and the same share for each pool worker. For example, 512 MiB with 7 pool threads gives
// each of the 8 encoders 64 MiB. The total is stored as given, so `cache_budget` reads back the
// requested number even when integer division leaves a remainder unused.
void BpeState::set_cache_budget(size_t total) {
  cache_budget_total = total;
  const size_t share = total / (pool::thread_count() + 1);
  encoder.set_cache_budget(share);
  pool.set_cache_budget(share);
}

namespace {

// `sizeof kEndOfText - 1` drops the terminating NUL, so the string_view built from it covers
// exactly the 13 visible characters.
constexpr const char kEndOfText[] = "<|endoftext|>";

// The cast holds because `BpeObject` begins with `PyObject_HEAD`; `self` must be an object
// allocated through `alloc_bpe`.
BpeObject* as_bpe(PyObject* self) { return reinterpret_cast<BpeObject*>(self); }

PyObject* alloc_bpe(PyTypeObject* type, bpe::ModelPtr model) {
  // The state first: if it cannot be allocated, no half-made object exists.
  auto state = std::make_unique<BpeState>(std::move(model));
  // If `tp_alloc` fails here, the `unique_ptr` still owns the state and frees it on return, and
  // the caller sees nullptr with the allocation error already set.
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  auto* o = as_bpe(obj);
  // `tp_alloc` returns raw zeroed memory, so the counter is constructed in place. `bpe_dealloc`
  // destroys it explicitly for the same reason.
  new (&o->access) AccessCounter();
  // Ownership passes to the object only after allocation has succeeded; from here on `bpe_dealloc`
  // is what frees the state.
  o->state = state.release();
  return obj;
}

// The ranks-file constructors: load, derive the merges, add "<|endoftext|>"
// one past the last rank.
PyObject* load_ranks_file(PyTypeObject* type, const std::string& path) {
  auto ranks = load_tokenizer::load_tiktoken(path);
  if (!ranks) return raise_error(ranks.error());
  // The count is read before the ranks are moved into the builder. It becomes the id of
  // "<|endoftext|>", so a file of 50,000 ranks gives that token the id 50,000.
  size_t n = ranks->size();
  auto builder = bpe::ModelBuilder::from_ranks(std::move(*ranks));
  if (!builder) return raise_error(builder.error());
  builder->add_special_token(std::string_view(kEndOfText, sizeof kEndOfText - 1), static_cast<bpe::TokenId>(n));
  return alloc_bpe(type, std::move(*builder).build());
}

// Takes `HOME` when it is set and non-empty. Otherwise it looks up the password-database entry of
// the real user id. It returns false without setting a Python exception, so the caller must raise.
bool home_directory(std::string& out) {
  const char* home = std::getenv("HOME");
  if (home && *home) {
    out = home;
    return true;
  }
  // `sysconf` returns -1 when the system gives no size hint; the buffer then starts at 512 bytes.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 512);
  for (;;) {
    passwd pw{};
    passwd* result = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
    // `ERANGE` means the entry did not fit, so the buffer doubles and the lookup retries. Doubling
    // stops at 1 MiB: from 512 bytes that is eleven doublings, after which a further `ERANGE`
    // falls through to the failure return below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Any lookup error, a missing entry, or an empty home field all count as "no home directory".
    if (rc != 0 || !result || !result->pw_dir || !*result->pw_dir) return false;
    out = result->pw_dir;
    return true;
  }
}

// An absolute `part` replaces `base` outright. Otherwise exactly one slash is placed between them:
// ("/home/u", "data") gives "/home/u/data" and ("/", "data") gives "/data". An empty base yields
// `part` unchanged.
std::string join_path(std::string base, std::string_view part) {
  if (!part.empty() && part.front() == '/') return std::string(part);
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(part);
  return base;
}

// The empty keyword list with the ":BPETokenizer" format rejects any positional or keyword
// argument. The constructor always loads the ranks file under the user's home directory with the
// plain R50k setup of `load_ranks_file`.
PyObject* bpe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":BPETokenizer", const_cast<char**>(kwlist))) return nullptr;
  std::string home;
  if (!home_directory(home)) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Could not determine the home directory: HOME is unset or empty and the user database has no "
                    "entry for this user");
    return nullptr;
  }
  // With HOME=/home/u this reads /home/u/data/tokenizers/r50k_base.tiktoken; the second part
  // contains a slash but is relative, so it is appended rather than substituted.
  return load_ranks_file(type, join_path(join_path(home, "data"), "tokenizers/r50k_base.tiktoken"));
}

// Undoes `alloc_bpe` in reverse order: the state is deleted, the placement-constructed counter is
// destroyed by hand, then the memory goes back through the type's `tp_free`.
void bpe_dealloc(PyObject* self) {
  auto* o = as_bpe(self);
  delete o->state;
  o->access.~AccessCounter();
  Py_TYPE(self)->tp_free(self);
}

// special_tokens: a dict of str to int, taken in its order.
bool convert_special_tokens(PyObject* value, std::vector<std::pair<std::string, uint32_t>>& out) {
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument 'special_tokens': expected a dict of str to int, got %.200s",
                 Py_TYPE(value)->tp_name);
    return false;
  }
  PyObject *key, *id;
  Py_ssize_t pos = 0;
  // Entries come in dict insertion order, with borrowed references. Duplicate strings cannot occur
  // in a dict, but duplicate ids are passed on without being checked here.
  while (PyDict_Next(value, &pos, &key, &id)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "argument 'special_tokens': keys must be str, got %.200s", Py_TYPE(key)->tp_name);
      return false;
    }
    // `bool` is a subclass of `int`, so True and False would otherwise pass as ids 1 and 0.
    if (!PyLong_Check(id) || PyBool_Check(id)) {
      PyErr_Format(PyExc_TypeError, "argument 'special_tokens': ids must be int, got %.200s", Py_TYPE(id)->tp_name);
      return false;
    }
    Py_ssize_t n = 0;
    // The UTF-8 buffer belongs to the str object; it is copied into a `std::string` before being
    // kept. A str with lone surrogates cannot be encoded and returns null with the error already
    // set.
    const char* text = PyUnicode_AsUTF8AndSize(key, &n);
    if (!text) return false;
    if (n == 0) {
      PyErr_SetString(PyExc_ValueError, "argument 'special_tokens': a special token must not be empty");
      return false;
    }
    int overflow = 0;
    // The overflow flag is set, with -1 returned and no exception, for ints beyond `long long`. A
    // -1 together with a pending error is a real conversion failure.
    long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // Valid ids run from 0 to `MAX_TOKEN_ID - 1`; for example -1 passes the conversion but fails
    // `v < 0` and is reported as out of range.
    if (overflow || v < 0 || v >= static_cast<long long>(load_tokenizer::MAX_TOKEN_ID)) {
      // The repr shows the offending int in full even when it did not fit `long long`; "?" stands
      // in if repr itself fails.
      Ref shown = Ref::steal(PyObject_Repr(id));
      PyErr_Format(PyExc_OverflowError, "special token id %s is out of range (0 to %u)",
                   shown ? PyUnicode_AsUTF8(shown.get()) : "?", load_tokenizer::MAX_TOKEN_ID - 1);
      return false;
    }
    out.emplace_back(std::string(text, static_cast<size_t>(n)), static_cast<uint32_t>(v));
  }
  return true;
}

PyObject* bpe_from_tiktoken(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "encoding", "pattern", "special_tokens", nullptr};
  PyObject* path_obj = nullptr;
  PyObject* encoding_obj = Py_None;
  PyObject* pattern_obj = Py_None;
  PyObject* special_obj = Py_None;
  // `path` may be positional; the `$` makes `encoding`, `pattern` and `special_tokens`
  // keyword-only, each defaulting to None.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:from_tiktoken", const_cast<char**>(kwlist), &path_obj,
                                   &encoding_obj, &pattern_obj, &special_obj)) {
    return nullptr;
  }
  std::string path;
  if (!convert_path(path_obj, "path", path)) return nullptr;
  // With no keyword given, this takes the same route as the constructor: the R50k pretokenizer
  // plus "<|endoftext|>" one past the last rank.
  if (encoding_obj == Py_None && pattern_obj == Py_None && special_obj == Py_None)
    return load_ranks_file(bpe_type(), path);

  // The encoding name is checked before any file is read, so an unknown name fails fast and its
  // message lists the names that are accepted.
  const load_tokenizer::NamedEncoding* encoding = nullptr;
  if (encoding_obj != Py_None) {
    if (!PyUnicode_Check(encoding_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'encoding': expected str or None, got %.200s",
                   Py_TYPE(encoding_obj)->tp_name);
      return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(encoding_obj);
    if (!name) return nullptr;
    encoding = load_tokenizer::find_named_encoding(name);
    if (!encoding) {
      PyErr_Format(PyExc_ValueError, "unknown encoding '%s': expected one of %s", name,
                   load_tokenizer::named_encoding_list().c_str());
      return nullptr;
    }
  }
  // The kind comes from the named encoding, or R50k when there is none; a `pattern` argument below
  // overrides either of them.
  auto kind = encoding ? encoding->kind : pretokenize::PretokenizerKind::R50k;
  if (pattern_obj != Py_None) {
    if (!PyUnicode_Check(pattern_obj)) {
      PyErr_Format(PyExc_TypeError, "argument 'pattern': expected str or None, got %.200s",
                   Py_TYPE(pattern_obj)->tp_name);
      return nullptr;
    }
    Py_ssize_t n = 0;
    const char* pattern = PyUnicode_AsUTF8AndSize(pattern_obj, &n);
    if (!pattern) return nullptr;
    // The pattern must be a kind name or one of the known splitting expressions; any other string
    // is raised as the loader's error.
    auto k = load_tokenizer::kind_for_pattern(std::string_view(pattern, static_cast<size_t>(n)));
    if (!k) return raise_error(k.error());
    kind = *k;
  }
  std::vector<std::pair<std::string, uint32_t>> special;
  // An explicit empty dict differs from None. It is "given", so the model gets no special tokens
  // at all, whereas None falls back to the encoding's tokens or to the end-of-text default.
  bool special_given = special_obj != Py_None;
  if (special_given && !convert_special_tokens(special_obj, special)) return nullptr;

  // A named encoding loads through `load_named_ranks`, which is given the encoding; otherwise the
  // plain ranks loader is used.
  auto ranks = encoding ? load_tokenizer::load_named_ranks(path, *encoding) : load_tokenizer::load_tiktoken(path);
  if (!ranks) return raise_error(ranks.error());
  if (!special_given) {
    if (encoding) {
      for (const auto& s : encoding->special_tokens) special.emplace_back(std::string(s.text), s.id);
    } else {
      // Same default as `load_ranks_file`: the id equals the number of ranks loaded.
      special.emplace_back(kEndOfText, static_cast<uint32_t>(ranks->size()));
    }
  }
  // The conflict check runs on the final list, so caller-given and default special tokens are both
  // refused when their id is already held by a rank.
  if (auto conflict = load_tokenizer::special_token_conflict(*ranks, special)) {
    PyErr_SetString(PyExc_ValueError, conflict->c_str());
    return nullptr;
  }
  auto model = load_tokenizer::model_from_ranks(std::move(*ranks), kind, special);
  if (!model) return raise_error(model.error());
  return alloc_bpe(bpe_type(), std::move(*model));
}

PyObject* bpe_from_hf(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_hf", const_cast<char**>(kwlist), &path_obj)) return nullptr;
  std::string path;
  if (!convert_path(path_obj, "path", path)) return nullptr;
  auto model = load_tokenizer::load_bpe_from_hf_file(path);
  if (!model) return raise_error(model.error());
  return alloc_bpe(bpe_type(), std::move(*model));
}

PyObject* bpe_encode(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"input", "special", nullptr};
  PyObject* input = nullptr;
  int special = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:encode", const_cast<char**>(kwlist), &input, &special))
    return nullptr;
  auto* o = as_bpe(self);
  // Exclusive access is required because the call mutates the shared `encode_ids` buffer and the
  // encoder's pretoken cache. While any other call holds the object, `ok()` is false and the call
  // returns nullptr.
  ExclusiveAccess access(o->access);
  if (!access.ok()) return nullptr;
  EncodeInput doc;
  if (!extract_doc(input, doc)) return nullptr;
  // The per-object vector is reused across calls and cleared first, so ids from the previous call
  // do not carry over.
  std::vector<uint32_t>& out = o->state->encode_ids;
  out.clear();
  o->state->encoder.encode(doc.bytes(), special != 0, out);
  return numpy::array_from_reused(out);
}

PyObject* bpe_decode(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"tokens", nullptr};
  PyObject* tokens = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:decode", const_cast<char**>(kwlist), &tokens)) return nullptr;
  auto* o = as_bpe(self);
  // Decoding only reads the model, so shared access is enough and it may overlap other readers.
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  std::vector<uint32_t> ids;
  if (!convert_token_ids(tokens, ids)) return nullptr;
  std::string out;
  // `decode` reports the first id it cannot map; that id ends the call with ValueError instead of
  // returning partial bytes.
  if (auto bad = o->state->model->decode(ids, out)) {
    PyErr_Format(PyExc_ValueError, "token id %lu is out of range: the vocabulary size is %zu",
                 static_cast<unsigned long>(*bad), o->state->model->vocab_size());
    return nullptr;
  }
  return bytes_from(out);
}

PyObject* bpe_vocab_size(PyObject* self, void*) {
  auto* o = as_bpe(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  return PyLong_FromSize_t(o->state->model->vocab_size());
}

PyObject* bpe_vocab(PyObject* self, void*) {
  auto* o = as_bpe(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const auto& table = o->state->model->id_to_bytes;
  // Ids with empty bytes are holes in the table and are skipped. The dict can therefore hold fewer
  // entries than `vocab_size`, while its keys still go up to the largest id.
  for (size_t id = 0; id < table.size(); ++id) {
    std::string_view b = view(table[id]);
    if (b.empty()) continue;  // a hole
    Ref key = Ref::steal(PyLong_FromSize_t(id));
    Ref value = Ref::steal(bytes_from(b));
    // On any failure the `Ref`s release the partly filled dict and the pending exception
    // propagates.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* bpe_merges(PyObject* self, void*) {
  auto* o = as_bpe(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  const auto& tok = *o->state->model;
  auto entries = tok.merge_entries();
  // The list starts with empty slots. `PyList_SET_ITEM` fills each one and takes over the tuple's
  // reference, and an early return frees a list with some slots still empty.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  // An id beyond the byte table shows as empty bytes instead of indexing past the end.
  auto bytes_of = [&](bpe::TokenId id) {
    return bytes_from(id < tok.id_to_bytes.size() ? view(tok.id_to_bytes[id]) : std::string_view());
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    Ref left = Ref::steal(bytes_of(entries[i][0]));
    Ref right = Ref::steal(bytes_of(entries[i][1]));
    if (!left || !right) return nullptr;
    // `PyTuple_Pack` takes its own references, so `left` and `right` can drop theirs at the end of
    // the iteration.
    PyObject* pair = PyTuple_Pack(2, left.get(), right.get());
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* bpe_added_tokens(PyObject* self, void*) {
  auto* o = as_bpe(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  // `auto` makes a copy of the model's list, so sorting it leaves the model untouched.
  auto entries = o->state->model->added_tokens;
  // The sort is stable, so entries that share an id keep the model's order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    Ref bytes = Ref::steal(bytes_from(view(entries[i].first)));
    Ref id = Ref::steal(PyLong_FromUnsignedLong(entries[i].second));
    if (!bytes || !id) return nullptr;
    PyObject* pair = PyTuple_Pack(2, bytes.get(), id.get());
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* bpe_cache_budget(PyObject* self, void*) {
  auto* o = as_bpe(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  // This is the total last requested, not the sum of the shares, which integer division can make
  // smaller.
  return PyLong_FromSize_t(o->state->cache_budget_total);
}

int bpe_set_cache_budget(PyObject* self, PyObject* value, void*) {
  // A null value means `del tokenizer.cache_budget`, which is refused.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "cache_budget cannot be deleted");
    return -1;
  }
  if (!PyLong_Check(value)) {
    raise_type_mismatch(value, "int");
    return -1;
  }
  // Negative or oversized ints make `PyLong_AsSize_t` raise OverflowError and return `(size_t)-1`,
  // which is caught by the check that follows.
  const size_t bytes = PyLong_AsSize_t(value);
  if (bytes == static_cast<size_t>(-1) && PyErr_Occurred()) return -1;
  auto* o = as_bpe(self);
  // Exclusive access keeps batch calls from running while the encoders' shares change. The value
  // is converted before the lock is taken, so a bad argument never contends for the object.
  ExclusiveAccess access(o->access);
  if (!access.ok()) return -1;
  o->state->set_cache_budget(bytes);
  return 0;
}

PyObject* bpe_repr(PyObject* self) {
  auto* o = as_bpe(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  const bpe::Model& model = *o->state->model;
  std::string text = model.debug_text();
  // A tokenizer beyond the plain ranks file (another pretokenizer, other
  // added tokens) says so; the plain one keeps the three fields.
  std::string extra;
  // A plain ranks tokenizer (R50k and exactly one added token, the end-of-text) keeps the
  // three-field text. Any other kind, or a count other than one, appends fields such as ",
  // added_tokens: 5".
  if (model.pretokenizer_kind != pretokenize::PretokenizerKind::R50k)
    extra += ", pretokenizer: " + std::string(load_tokenizer::kind_name(model.pretokenizer_kind));
  if (model.added_tokens.size() != 1) extra += ", added_tokens: " + std::to_string(model.added_tokens.size());
  // The extra fields go two characters before the end of `debug_text`'s text; a text shorter than
  // two characters is returned without them.
  if (!extra.empty() && text.size() >= 2) text.insert(text.size() - 2, extra);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* bpe_encode_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"inputs", "special", nullptr};
  PyObject* inputs = nullptr;
  int special = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:encode_batch", const_cast<char**>(kwlist), &inputs, &special)) {
    return nullptr;
  }
  return encode_batch_impl(as_bpe(self), inputs, special != 0);
}

PyObject* bpe_encode_files(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"source", "special", nullptr};
  PyObject* source = nullptr;
  int special = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:encode_files", const_cast<char**>(kwlist), &source, &special)) {
    return nullptr;
  }
  return encode_files_impl(as_bpe(self), source, special != 0);
}

PyObject* bpe_encode_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"source", "callback", "group_bytes", "special", "narrow", nullptr};
  PyObject* source = nullptr;
  PyObject* callback = nullptr;
  Py_ssize_t group_bytes = 0;
  int special = 1, narrow = 0;
  // `group_bytes` is parsed as `Py_ssize_t`; its positivity is checked by the stream
  // implementation, not here.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOn|$pp:_encode_stream", const_cast<char**>(kwlist), &source,
                                   &callback, &group_bytes, &special, &narrow)) {
    return nullptr;
  }
  return encode_stream_impl(as_bpe(self), source, callback, group_bytes, special != 0, narrow != 0);
}

// Pickling: the state is the tokenizer's binary form, never a path, so a
// copy can be rebuilt in a process that has no access to the source file.
PyObject* bpe_reduce(PyObject* self, PyObject*) {
  auto* o = as_bpe(self);
  SharedAccess access(o->access);
  if (!access.ok()) return nullptr;
  // The state holds the model itself, so the pickle is independent of the file it was loaded from.
  std::string state = bpe::serialize(*o->state->model);
  Ref data = Ref::steal(bytes_from(state));
  if (!data) return nullptr;
  // `_from_state` is looked up on the object's own type, so unpickling calls that type's static
  // method.
  Ref rebuild = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_state"));
  if (!rebuild) return nullptr;
  // Builds `(rebuild, (data,))`, the shape `__reduce__` must return. "O" adds its own references,
  // so both `Ref`s can release theirs.
  return Py_BuildValue("(O(O))", rebuild.get(), data.get());
}

PyObject* bpe_from_state(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"state", nullptr};
  Py_buffer buf;
  // "y*" accepts any bytes-like object and fills `buf`, which must be released on every path.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:_from_state", const_cast<char**>(kwlist), &buf)) return nullptr;
  auto tok = bpe::deserialize(std::string_view(static_cast<const char*>(buf.buf), static_cast<size_t>(buf.len)));
  // The buffer is released right after deserialization, before the result is checked, so the error
  // path does not leak it.
  PyBuffer_Release(&buf);
  if (!tok) return raise_error(tok.error());
  return alloc_bpe(bpe_type(), std::move(*tok));
}

// The cast passes through a plain function-pointer type because the wrapped functions take two or
// three arguments. Python calls each one with the signature that its `METH_` flags select.
#define MORVIK_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<fn>))

// The table must end with the all-null sentinel entry; Python scans it up to that entry.
PyMethodDef g_methods[] = {
    {"from_tiktoken", MORVIK_METHOD(bpe_from_tiktoken), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_tiktoken(path, *, encoding=None, pattern=None, special_tokens=None)\n--\n\n"
     "Load a tiktoken ranks file. Without keywords: the GPT-2 (R50k)\n"
     "pretokenizer and \"<|endoftext|>\" one past the last rank.\n\n"
     "encoding: \"r50k_base\", \"p50k_base\", \"cl100k_base\" or \"o200k_base\"\n"
     "sets the splitting expression and the special tokens exactly as\n"
     "tiktoken's encoding of that name; the file must hold that vocabulary.\n"
     "pattern: a pretokenizer kind name (R50k, Cl100k, Qwen2, Qwen3_5, Olmo3,\n"
     "DeepSeekV3, O200k) or a splitting expression equal to one of theirs.\n"
     "special_tokens: a dict of str to id, as tiktoken.Encoding takes it\n"
     "(replacing the encoding's); an id that a rank holds is refused."},
    {"from_hf", MORVIK_METHOD(bpe_from_hf), METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_hf(path)\n--\n\n"},
    {"encode", MORVIK_METHOD(bpe_encode), METH_VARARGS | METH_KEYWORDS,
     "encode($self, input, *, special=True)\n--\n\nEncode a single document (str or bytes) with the main tokenizer,\n"
     "whose pretoken cache persists across calls.\n\n"
     "With special=False, special tokens are not matched: their text is\n"
     "encoded as ordinary text (tiktoken's encode_ordinary; tokenizers with\n"
     "split_special_tokens, which still matches the added tokens a\n"
     "tokenizer.json marks \"special\": false), so untrusted text cannot\n"
     "forge a control token."},
    {"encode_batch", MORVIK_METHOD(bpe_encode_batch), METH_VARARGS | METH_KEYWORDS,
     "encode_batch($self, inputs, *, special=True)\n--\n\n"
     "Encode a batch of documents in parallel on the work-stealing thread pool, releasing the GIL.\n"
     "Takes a list of str or a list of bytes (all elements of the same\n"
     "type), or an awkward Array of strings/bytestrings — whose flat\n"
     "buffers are used directly, with no per-document Python objects. For\n"
     "files, use encode_files. Returns an awkward.Array with one row of\n"
     "token ids per document (a single flat buffer plus offsets, not one\n"
     "numpy array per document).\n\n"
     "Documents are grouped into chunks of at least MIN_CHUNK_BYTES (small\n"
     "batches are encoded serially), and a document larger than a chunk is\n"
     "split at pretoken-safe boundaries and reassembled with identical\n"
     "tokens — a single huge document still uses all cores. Chunks are\n"
     "encoded by pooled workers whose pretoken caches persist across calls.\n\n"
     "special=False encodes the text of special tokens as ordinary text, as\n"
     "in encode."},
    {"encode_files", MORVIK_METHOD(bpe_encode_files), METH_VARARGS | METH_KEYWORDS,
     "encode_files($self, source, *, special=True)\n--\n\n"
     "Encode all documents from files in parallel, releasing the GIL.\n"
     "Returns an awkward.Array with one row of token ids per document.\n\n"
     "`source` is a TextFileSource / JsonlFileSource, a single path, or a\n"
     "list of paths (defaults per extension: .jsonl → JSONL with field\n"
     "\"text\", anything else → plain text with each file as one document).\n"
     "Everything below runs in native code without the GIL: "
     "files are mmapped (or decompressed into\n"
     "memory for .gz/.zst) and cut into chunks at document boundaries; a\n"
     "file that is one huge document is split at pretoken-safe boundaries\n"
     "and reassembled with identical tokens, so it still uses all cores.\n"
     "Chunks are encoded by pooled workers whose pretoken caches persist\n"
     "across calls.\n\n"
     "special=False encodes the text of special tokens as ordinary text, as\n"
     "in encode."},
    {"decode", MORVIK_METHOD(bpe_decode), METH_VARARGS | METH_KEYWORDS, "decode($self, tokens)\n--\n\n"},
    {"_encode_stream", MORVIK_METHOD(bpe_encode_stream), METH_VARARGS | METH_KEYWORDS,
     "_encode_stream($self, source, callback, group_bytes, *, special=True, narrow=False)\n--\n\n"
     "Encode the files of `source` (as for encode_files) a group of about\n"
     "`group_bytes` input bytes at a time, releasing the GIL while encoding.\n"
     "After each group calls callback(ids, counts, file_index, disk_position):\n"
     "the group's ids (uint32; uint16 with narrow=True, OverflowError when an\n"
     "id does not fit), the id counts of the documents that ended in it\n"
     "(int64; a file that is one document is counted when it ends), and how\n"
     "far the file has been read on disk. Memory is bounded by the group\n"
     "size (or the longest document), not by the corpus."},
    {"__reduce__", MORVIK_METHOD(bpe_reduce), METH_NOARGS,
     "__reduce__($self, /)\n--\n\nPickle support: the loaded vocabulary, merges and added tokens as a\n"
     "compact binary state (no file path), so that a copy works in any process."},
    {"_from_state", MORVIK_METHOD(bpe_from_state), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "_from_state(state)\n--\n\nRebuild a tokenizer from the state made by __reduce__. Damaged or\n"
     "foreign bytes raise RuntimeError."},
    {nullptr, nullptr, 0, nullptr},
};

// Only `cache_budget` has a setter; the other properties are read-only, and each read builds a new
// object.
PyGetSetDef g_getset[] = {
    {"vocab_size", guarded<bpe_vocab_size>, nullptr,
     "Size of the vocabulary: one greater than the largest token ID,\nincluding added tokens.", nullptr},
    {"vocab", guarded<bpe_vocab>, nullptr,
     "The vocabulary as a freshly built dict mapping token ID to token\nbytes, in ID order, including added tokens.",
     nullptr},
    {"merges", guarded<bpe_merges>, nullptr,
     "The merge rules as a freshly built list of `(left, right)` byte\npairs in merge-priority order.", nullptr},
    {"added_tokens", guarded<bpe_added_tokens>, nullptr,
     "The added and special tokens as a freshly built list of `(bytes, id)`\npairs in ID order.", nullptr},
    {"cache_budget", guarded<bpe_cache_budget>, guarded<bpe_set_cache_budget>,
     "Bytes of memory the pretoken caches of this tokenizer may hold in\n"
     "total (the main tokenizer and every worker's share). When a cache\n"
     "reaches its share it is dropped and starts over; ids never change.\n"
     "Default 512 MiB.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The lambda starts from a zero-initialised type, so every slot not set here stays empty. With no
// `Py_TPFLAGS_BASETYPE` the class cannot be subclassed, and `as_bpe` always sees this layout.
PyTypeObject g_bpe_type = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "morvik_rs.BPETokenizer";
  t.tp_basicsize = sizeof(BpeObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "BPETokenizer()\n--\n\n";
  t.tp_new = guarded<bpe_new>;
  t.tp_dealloc = bpe_dealloc;
  t.tp_repr = guarded<bpe_repr>;
  t.tp_methods = g_methods;
  t.tp_getset = g_getset;
  return t;
}();

}  // namespace

PyTypeObject* bpe_type() { return &g_bpe_type; }

// Creates a tokenizer object from native code over an existing model, using the same allocation
// path as the constructors.
PyObject* new_bpe_object(bpe::ModelPtr model) { return alloc_bpe(&g_bpe_type, std::move(model)); }

int register_bpe_tokenizer(PyObject* module) {
  // `PyType_Ready` must complete before the type is used or exposed. The extra reference is held
  // for the module's entry, since the type object is static.
  if (PyType_Ready(&g_bpe_type) < 0) return -1;
  Py_INCREF(&g_bpe_type);
  return add_public(module, "BPETokenizer", reinterpret_cast<PyObject*>(&g_bpe_type));
}

}  // namespace morvik::py
