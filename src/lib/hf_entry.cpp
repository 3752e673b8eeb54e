// The module function `load_hf_json(data)`: a tokenizer from in-memory
// tokenizer.json contents.
#include "lib/boundary.h"
#include "lib/bpe_tokenizer.h"
#include "lib/convert.h"
#include "lib/errors.h"
#include "lib/registry.h"
#include "lib/sentencepiece_tokenizer.h"
#include "load_tokenizer/hf.h"
#include "load_tokenizer/hf_bpe.h"
#include "load_tokenizer/hf_sentencepiece.h"

namespace morvik::py {

namespace {

// Any failure of extract_doc is replaced by a TypeError naming the argument's type. A model with
// byte_fallback becomes a SentencePiece tokenizer and any other a BPE tokenizer. Read or build
// errors go through raise_error and surface as RuntimeError.
PyObject* fn_load_hf_json(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"data", nullptr};
  PyObject* data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:load_hf_json", const_cast<char**>(kwlist), &data)) return nullptr;
  EncodeInput doc;
  if (!extract_doc(data, doc)) {
    PyErr_Clear();
    std::string msg = "expected tokenizer.json contents as str or bytes, got " + type_text(data);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return nullptr;
  }
  auto json = load_tokenizer::read_tokenizer_json(doc.bytes());
  if (!json) return raise_error(json.error());
  if (json->model.byte_fallback) {
    auto sp = load_tokenizer::build_sentencepiece(*json);
    if (!sp) return raise_error(sp.error());
    return new_sentencepiece_object(std::move(*sp));
  }
  auto model = load_tokenizer::build_bpe(*json);
  if (!model) return raise_error(model.error());
  return new_bpe_object(std::move(*model));
}

// The cast to PyCFunction is needed because functions with METH_KEYWORDS take a third argument.
PyMethodDef g_load_hf_json_def = {
    "load_hf_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<fn_load_hf_json>)),
    METH_VARARGS | METH_KEYWORDS,
    "load_hf_json(data)\n--\n\n"
    "Load a tokenizer from in-memory HuggingFace `tokenizer.json` contents\n"
    "(str or bytes). Returns a SentencePieceTokenizer when the model uses\n"
    "byte_fallback, a BPETokenizer otherwise — the same split as the two\n"
    "classes' from_hf constructors."};

}  // namespace

// The module name becomes the function's __module__, and PyCFunction_NewEx keeps its own reference
// to it. add_public returns -1 when fn is null.
int register_load_hf_json(PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return -1;
  PyObject* fn = PyCFunction_NewEx(&g_load_hf_json_def, nullptr, name);
  Py_DECREF(name);
  return add_public(module, "load_hf_json", fn);
}

}  // namespace morvik::py
