/*
 * Repacks a vectorcall-style argument array into the tuple and dict of the older calling
 * convention.
 */
#include "FastCall.hpp"

namespace zelk::python {

PyObject* call_with_tuple(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          KeywordsFunction function) {
    PyRef tuple = PyRef::steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    // PyTuple_SET_ITEM steals a reference, while `args` holds borrowed ones.
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    PyRef dict;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        // Keyword values follow the positional ones: with `nargs` 2, the first keyword's value is
        // args[2].
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
    }
    return function(self, tuple.get(), dict.get());
}

}  // namespace zelk::python
