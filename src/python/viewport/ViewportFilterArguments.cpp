/*
 * Turns the hidden-layer, hidden-cell and hidden-reference arguments of Python callers into C++
 * vectors. Both entry points walk an iterator, convert one item at a time and append it to the
 * caller's output; None leaves that output as it was. A false return may leave items already
 * appended, so the output is complete only after true. Hidden cells and each reference path share
 * one ID parser.
 */
#include "viewport/ViewportFilterArguments.hpp"

#include <limits>

#include "object/PyRef.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// Byte strings iterate as integers, so without this test b"\x01\x02" would parse as the IDs 1 and
// 2.
bool is_text(PyObject* object) {
    return PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object);
}

bool parse_id_sequence(PyObject* object, const char* name, std::vector<uint64_t>& out) {
    if (is_text(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be a sequence of unsigned integers.", name);
        return false;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    // PyIter_Next gives null both at the end and on an exception, so the loop stops for either and
    // the closing PyErr_Occurred test tells them apart.
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (out.size() >= viewport_visibility_max_filters) {
            PyErr_Format(PyExc_ValueError, "%s must not contain more than %zu items.", name,
                         static_cast<size_t>(viewport_visibility_max_filters));
            return false;
        }
        const size_t value = PyLong_AsSize_t(item.get());
        // The all-ones result can also be a legal ID, so only a pending exception marks failure; a
        // negative integer raises OverflowError here.
        if (value == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
        out.push_back(value);
    }
    return !PyErr_Occurred();
}

bool layer_value(PyObject* object, uint32_t& out) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    // Tested before the cast, which would wrap: 4294967296 would become 0.
    if (value > std::numeric_limits<uint32_t>::max()) {
        PyErr_SetString(PyExc_ValueError, "Hidden layer values must fit uint32.");
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool parse_hidden_layers(PyObject* object, size_t limit, std::vector<Layer>& out) {
    if (object == Py_None) return true;
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        // Checked before the append: starting from an empty out with limit 2, the third item fails
        // and two stay in out.
        if (limit != 0 && out.size() >= limit) {
            PyErr_Format(PyExc_ValueError, "Hidden layers must not contain more than %zu items.", limit);
            return false;
        }
        PyRef pair = sequence_list(item.get());
        if (!pair) return false;
        if (PyList_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "Each hidden layer must contain 2 integers.");
            return false;
        }
        Layer layer;
        if (!layer_value(PyList_GET_ITEM(pair.get(), 0), layer.layer) ||
            !layer_value(PyList_GET_ITEM(pair.get(), 1), layer.datatype))
            return false;
        out.push_back(layer);
    }
    return !PyErr_Occurred();
}

bool parse_hidden_filters(PyObject* cells, PyObject* references, ViewportVisibilityRequest& out) {
    if (cells != Py_None && !parse_id_sequence(cells, "Hidden cells", out.hidden_cells)) return false;
    if (references == Py_None) return true;
    if (is_text(references)) {
        PyErr_SetString(PyExc_TypeError, "Hidden references must be a sequence of placement paths.");
        return false;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(references));
    if (!iterator) return false;
    size_t total = 0;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (out.hidden_references.size() >= viewport_visibility_max_filters) {
            PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 1024 paths.");
            return false;
        }
        std::vector<uint64_t> path;
        if (!parse_id_sequence(item.get(), "Hidden reference paths", path)) return false;
        // Sums the IDs over all paths, repeats included, because the per-path cap alone would
        // allow the product of both limits.
        total += path.size();
        if (total > viewport_visibility_max_path_ids) {
            PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 65536 total IDs.");
            return false;
        }
        out.hidden_references.push_back(std::move(path));
    }
    return !PyErr_Occurred();
}

}  // namespace zelk::python
