#pragma once
// Copies of the items of a sequence argument, made before the items convert:
// converting them runs Python code that may change the sequence. A list's
// item array is read and every item owned before anything is allocated that
// could start the collector, since a finaliser may empty the list and free
// the array. CPython's own copies (PySequence_Tuple, PyList_AsTuple,
// PySequence_List, list slices) take the array and its size first and then
// allocate the copy, so none of them is a guard.
#include "object/PyRef.hpp"

namespace zelk::python {

// The items of a list (a list subclass's stored items) in a new tuple; null
// with MemoryError.
PyRef list_items_tuple(PyObject* list);

// PySequence_Tuple with an exact list copied as list_items_tuple copies it.
PyRef sequence_tuple(PyObject* value);

// PySequence_List with an exact list or tuple copied the same way.
PyRef sequence_list(PyObject* value);

}  // namespace zelk::python
