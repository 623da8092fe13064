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

// The owned items moved into a new tuple or list; null with MemoryError.
PyRef packed(std::vector<PyRef>& items, bool as_list) {
    const auto size = static_cast<Py_ssize_t>(items.size());
    PyRef packed = PyRef::steal(as_list ? PyList_New(size) : PyTuple_New(size));
    if (!packed) return {};
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = items[static_cast<size_t>(i)].release();
        if (as_list)
            PyList_SET_ITEM(packed.get(), i, item);
        else
            PyTuple_SET_ITEM(packed.get(), i, item);
    }
    return packed;
}

}  // namespace

PyRef list_items_tuple(PyObject* list) {
    std::vector<PyRef> items;
    return own_items(list, items) ? packed(items, false) : PyRef();
}

PyRef sequence_tuple(PyObject* value) {
    if (PyTuple_CheckExact(value)) return PyRef::borrow(value);
    if (PyList_CheckExact(value)) return list_items_tuple(value);
    return PyRef::steal(PySequence_Tuple(value));
}

PyRef sequence_list(PyObject* value) {
    if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) return PyRef::steal(PySequence_List(value));
    std::vector<PyRef> items;
    return own_items(value, items) ? packed(items, true) : PyRef();
}

}  // namespace zelk::python
