#pragma once
#include <array>
#include <cstddef>

#include "object/PyRef.hpp"

namespace zelk::python {

using KeywordsFunction = PyObject* (*)(PyObject* self, PyObject* args, PyObject* kwargs);

// Runs a METH_VARARGS | METH_KEYWORDS implementation on the arguments of a
// METH_FASTCALL | METH_KEYWORDS call, packed as it expects them. A method
// whose usual call has no arguments answers that call itself and hands any
// other here, so every argument message stays the parser's.
PyObject* call_with_tuple(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          KeywordsFunction function);

// Puts the arguments of a METH_FASTCALL | METH_KEYWORDS call into `slots`,
// ordered as `names`, by position or by keyword; absent ones stay null.
// False, with nothing raised, for more positionals than names, an unknown
// keyword or one that repeats a positional: the caller hands such calls to
// its parser (call_with_tuple), whose messages stay the only ones.
bool place_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* const* names,
                     size_t count, PyObject** slots);

// Conversions of placed arguments that take exact built-in values only, so
// that any other value reaches the parser with none of its Python code run.
// A null argument keeps the default. False, with nothing raised, otherwise.
bool simple_value(PyObject* object, PyObject*& out);  // format "O"
bool simple_value(PyObject* object, double& out);     // "d": a float or an int
bool simple_value(PyObject* object, long long& out);  // "L": an int
bool simple_value(PyObject* object, int& out);        // "p": True or False

// place_arguments and simple_value over every value in `names` order; the
// first `required` must be given. The parser-free path of the usual calls.
template <typename... Values>
bool simple_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* const* names,
                      size_t required, Values&... values) {
    std::array<PyObject*, sizeof...(Values)> slots{};
    if (!place_arguments(args, nargs, kwnames, names, slots.size(), slots.data())) return false;
    for (size_t i = 0; i < required; ++i)
        if (!slots[i]) return false;
    size_t i = 0;
    return (simple_value(slots[i++], values) && ...);
}

}  // namespace zelk::python
