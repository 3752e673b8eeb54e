// `BPETokenizer.encode_files`: resolve the source, release the interpreter
// lock for the file pipeline (encode/files), map its outcome to the
// exception or the ragged result.
#include <exception>
#include <optional>

#include "encode/files.h"
#include "input/mod.h"
#include "lib/batch.h"
#include "lib/convert.h"
#include "lib/errors.h"
#include "lib/file_source.h"
#include "lib/ragged.h"

namespace morvik::py {
namespace {

constexpr const char kSourceType[] = "expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got ";

input::DocFormat default_format(const std::string& first_path) {
  return input::detect_format(first_path).is_jsonl ? input::DocFormat::jsonl("text") : input::DocFormat::text();
}

}  // namespace

bool resolve_files_source(PyObject* source, input::FileSourceSpec& spec) {
  int r = file_source_spec(source, spec);
  if (r != 0) return r > 0;
  std::string path;
  if (convert_path_plain(source, path)) {
    spec.format = default_format(path);
    spec.paths = {std::move(path)};
    return true;
  }
  PyErr_Clear();
  if (!PyUnicode_Check(source) && PySequence_Check(source)) {
    Ref seq = Ref::steal(PySequence_Fast(source, ""));
    if (seq) {
      bool ok = true;
      std::vector<std::string> paths;
      Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
      for (Py_ssize_t i = 0; i < n && ok; ++i) {
        std::string p;
        ok = convert_path_plain(PySequence_Fast_GET_ITEM(seq.get(), i), p);
        if (ok) paths.push_back(std::move(p));
      }
      if (ok) {
        spec.format = paths.empty() ? input::DocFormat::text() : default_format(paths[0]);
        spec.paths = std::move(paths);
        return true;
      }
    }
    PyErr_Clear();
  }
  std::string msg = kSourceType + type_text(source);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

PyObject* encode_files_impl(BpeObject* self, PyObject* source, bool special) {
  return encode_files_with(self->access, source, bpe::PooledEncoder(self->state->pool, self->state->model, special));
}

PyObject* encode_files_with(AccessCounter& counter, PyObject* source, const bpe::ChunkEncoder& engine) {
  SharedAccess access(counter);
  if (!access.ok()) return nullptr;
  input::FileSourceSpec spec;
  if (!resolve_files_source(source, spec)) return nullptr;
  encode::FilesOutcome outcome;
  std::exception_ptr failure;
  {
    GilRelease nogil;
    try {
      outcome = encode::encode_files(engine, spec);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);  // mapped at the boundary, lock held
  if (outcome.os_error) {
    PyErr_SetString(PyExc_OSError, outcome.os_error->message.c_str());
    return nullptr;
  }
  if (outcome.value_error) {
    PyErr_SetString(PyExc_ValueError, outcome.value_error->message.c_str());
    return nullptr;
  }
  return ragged_to_python(std::move(outcome.result.ids), std::move(outcome.result.counts));
}

}  // namespace morvik::py
