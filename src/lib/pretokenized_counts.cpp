// `pretokenized_counts(text, separator=None)`: the GPT-2 pretokens of a bytes
// object's documents with their counts, counted on the pool from the
// object's own buffer.
#include <new>

#include "lib/convert.h"
#include "lib/errors.h"
#include "lib/boundary.h"
#include "lib/registry.h"
#include "pretokenize/count.h"

namespace morvik::py {
namespace {

constexpr std::string_view kDefaultSeparator = "<|endoftext|>";

// Collections set off by the allocations below find nothing to free (the
// entries are untracked and in no cycle); they are put off until the list
// is whole.
class GcPause {
 public:
  GcPause() {
#if PY_VERSION_HEX >= 0x030A0000
    was_enabled_ = PyGC_Disable();
#endif
  }
  ~GcPause() {
#if PY_VERSION_HEX >= 0x030A0000
    if (was_enabled_) PyGC_Enable();
#endif
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  [[maybe_unused]] int was_enabled_ = 0;
};

PyObject* fn_pretokenized_counts(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"text", "separator", nullptr};
  PyObject* text = nullptr;
  PyObject* separator = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:pretokenized_counts", const_cast<char**>(kwlist), &text,
                                   &separator)) {
    return nullptr;
  }
  std::string_view bytes, sep = kDefaultSeparator;
  if (!convert_bytes(text, "text", bytes)) return nullptr;
  if (separator != Py_None && !convert_bytes(separator, "separator", sep)) return nullptr;
  // The interpreter lock stays held: the bytes objects cannot change, and
  // the pool's threads touch no Python object.
  std::optional<pretokenize::PretokenCounts> counts;
  try {
    counts.emplace(pretokenize::pretokenize_par_bytes(bytes, sep));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(counts->size())));
  if (!list) return nullptr;
  // Built from the C API's direct constructors: a format-string builder
  // per entry cost about as much as the counting itself.
  GcPause pause;
  Py_ssize_t i = 0;
  bool ok = true;
  counts->for_each([&](std::string_view piece, uint64_t n) {
    if (!ok) return;
    PyObject* t = PyTuple_New(2);
    PyObject* key = PyBytes_FromStringAndSize(piece.data(), static_cast<Py_ssize_t>(piece.size()));
    PyObject* value = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(n));
    if (!t || !key || !value) {
      Py_XDECREF(t), Py_XDECREF(key), Py_XDECREF(value);
      ok = false;
      return;
    }
    PyTuple_SET_ITEM(t, 0, key);
    PyTuple_SET_ITEM(t, 1, value);
    // A tuple of a bytes and an int can be in no cycle: untracked, no
    // collection ever walks the entries.
    PyObject_GC_UnTrack(t);
    PyList_SET_ITEM(list.get(), i++, t);
  });
  if (!ok) return nullptr;
  return list.release();
}

PyMethodDef g_def = {"pretokenized_counts",
                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<fn_pretokenized_counts>)),
                     METH_VARARGS | METH_KEYWORDS, "pretokenized_counts(text, separator=None)\n--\n\n"};

}  // namespace

int register_pretokenized_counts(PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return -1;
  PyObject* fn = PyCFunction_NewEx(&g_def, nullptr, name);
  Py_DECREF(name);
  return add_public(module, "pretokenized_counts", fn);
}

}  // namespace morvik::py
