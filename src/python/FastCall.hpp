#pragma once
#include "PyRef.hpp"

namespace zelk::python {

using KeywordsFunction = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);

// Runs a METH_VARARGS | METH_KEYWORDS implementation on the arguments of a
// METH_FASTCALL | METH_KEYWORDS call, packed as it expects them. A method
// whose usual call has no arguments answers that call itself and hands any
// other here, so every argument message stays the parser's.
PyObject* call_with_tuple(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          KeywordsFunction function);

}  // namespace zelk::python
