#include "object/SequenceCopies.hpp"

#include <vector>

#include "object/ErrorConversion.hpp"

namespace zelk::python {

namespace {

// The items of a list or tuple, each owned. Reserving allocates no Python
// object, and nothing between reading the array and owning the last item
// does.
bool own_items(PyObject* sequence, std::vector<PyRef>& items) {
    const bool list = PyList_Check(sequence);
    if (!guarded([&] { items.reserve(static_cast<size_t>(Py_SIZE(sequence))); })) return false;
    const Py_ssize_t size = list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
    for (Py_ssize_t i = 0; i < size; ++i)
        items.push_back(PyRef::borrow(list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i)));
    return true;
}

}  // namespace

PyRef list_items_tuple(PyObject* list) {
    std::vector<PyRef> items;
    if (!own_items(list, items)) return {};
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return {};
    for (size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return tuple;
}

PyRef sequence_tuple(PyObject* value) {
    if (PyTuple_CheckExact(value)) return PyRef::borrow(value);
    if (PyList_CheckExact(value)) return list_items_tuple(value);
    return PyRef::steal(PySequence_Tuple(value));
}

PyRef sequence_list(PyObject* value) {
    if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) return PyRef::steal(PySequence_List(value));
    std::vector<PyRef> items;
    if (!own_items(value, items)) return {};
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return {};
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return list;
}

}  // namespace zelk::python
