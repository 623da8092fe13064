/*
 * Handles the arguments of vectorcall-style calls in two ways: place_arguments together with
 * simple_value reads the usual ones without building new Python containers, and call_with_tuple
 * packs the same arguments for the parser when that reading refuses them. A refusal leaves no
 * Python error set, so the caller can go on to the parser as if nothing had been tried.
 */
#include "object/FastCall.hpp"

namespace zelk::python {

PyObject* call_with_tuple(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          KeywordsFunction function) {
    PyRef tuple = PyRef::steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    // PyTuple_SET_ITEM steals a reference while args are borrowed, so each item needs a new one.
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    PyRef dict;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        // Keyword values follow the positionals: with nargs 2, keyword 0 has its value in args[2].
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return nullptr;
    }
    return function(self, tuple.get(), dict.get());
}

bool place_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* const* names,
                     size_t count, PyObject** slots) {
    if (nargs < 0 || static_cast<size_t>(nargs) > count) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        size_t j = 0;
        while (j < count && PyUnicode_CompareWithASCIIString(name, names[j]) != 0) ++j;
        // A filled slot means the name was already given; this relies on slots arriving all null.
        if (j == count || slots[j]) return false;
        slots[j] = args[nargs + k];
    }
    return true;
}

bool simple_value(PyObject* object, PyObject*& out) {
    if (object) out = object;
    return true;
}

bool simple_value(PyObject* object, double& out) {
    if (!object) return true;
    if (PyFloat_CheckExact(object)) {
        out = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (!PyLong_CheckExact(object)) return false;
    const double value = PyLong_AsDouble(object);
    // -1.0 is also a valid result; an int too large for a double, such as 10**400, sets the error.
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = value;
    return true;
}

bool simple_value(PyObject* object, long long& out) {
    if (!object) return true;
    if (!PyLong_CheckExact(object)) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = value;
    return true;
}

bool simple_value(PyObject* object, int& out) {
    if (!object) return true;
    if (object != Py_True && object != Py_False) return false;
    out = object == Py_True;
    return true;
}

}  // namespace zelk::python
