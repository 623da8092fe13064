/*
 * Reads hidden layers, cells and placement paths from Python iterables into C++ vectors, stopping
 * at the first item that is malformed or over a limit. Cells and each path go through the same ID
 * parser, while layers are unpacked as pairs. Results are appended as they are read, so a false
 * return can leave partial output beside the Python exception.
 */
#include "viewport/ViewportHiddenArguments.hpp"

namespace zelk::python {

namespace {

// Caps a single ID list, so it applies to the hidden cells and to each reference path separately;
// the number of paths has its own limit.
constexpr uint64_t max_ids = 1024;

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
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (out.size() >= max_ids) {
            PyErr_Format(PyExc_ValueError, "%s must not contain more than %zu items.", name,
                         static_cast<size_t>(max_ids));
            return false;
        }
        const size_t value = PyLong_AsSize_t(item.get());
        if (value == static_cast<size_t>(-1) && PyErr_Occurred()) return false;
        out.push_back(value);
    }
    return !PyErr_Occurred();
}

}  // namespace

bool parse_hidden_layers(PyObject* object, uint64_t limit, std::vector<zelk::Layer>& out) {
    if (object == Py_None) return true;
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        // A limit of 0 admits only an empty iterable, since the first item already meets the
        // condition.
        if (out.size() >= limit) {
            PyErr_Format(PyExc_ValueError, "Hidden layers must not contain more than %zu items.",
                         static_cast<size_t>(limit));
            return false;
        }
        // PySequence_Fast returns a list or tuple as it is and gathers other iterables into a
        // list, so a generator of two integers is accepted; the unchecked macros below rely on
        // that.
        PyRef pair = PyRef::steal(PySequence_Fast(item.get(), "Each hidden layer must contain 2 integers."));
        if (!pair) return false;
        if (PySequence_Fast_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "Each hidden layer must contain 2 integers.");
            return false;
        }
        uint64_t values[2];
        for (int k = 0; k < 2; ++k) {
            values[k] = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(pair.get(), k));
            if (values[k] == static_cast<uint64_t>(-1) && PyErr_Occurred()) return false;
        }
        // Both halves are checked before narrowing, so (1, 4294967296) is refused rather than
        // stored as (1, 0).
        if (values[0] > 0xFFFFFFFFu || values[1] > 0xFFFFFFFFu) {
            PyErr_SetString(PyExc_ValueError, "Hidden layer values must fit uint32.");
            return false;
        }
        out.push_back({static_cast<uint32_t>(values[0]), static_cast<uint32_t>(values[1])});
    }
    return !PyErr_Occurred();
}

bool parse_hidden_filters(PyObject* cells, PyObject* references, zelk::ViewportVisibilityRequest& out) {
    if (cells != Py_None && !parse_id_sequence(cells, "Hidden cells", out.hidden_cells)) return false;
    if (references == Py_None) return true;
    if (is_text(references)) {
        PyErr_SetString(PyExc_TypeError, "Hidden references must be a sequence of placement paths.");
        return false;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(references));
    if (!iterator) return false;
    uint64_t total = 0;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (out.hidden_references.size() >= zelk::viewport_visibility_max_filters) {
            PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 1024 paths.");
            return false;
        }
        std::vector<uint64_t> path;
        if (!parse_id_sequence(item.get(), "Hidden reference paths", path)) return false;
        // A path is parsed in full before it counts, so total can pass the ceiling by at most
        // 1024. An empty path adds nothing here but still takes up one of the allowed paths.
        total += path.size();
        if (total > zelk::viewport_visibility_max_path_ids) {
            PyErr_SetString(PyExc_ValueError, "Hidden references must not contain more than 65536 total IDs.");
            return false;
        }
        out.hidden_references.push_back(std::move(path));
    }
    // False here means the iterator itself raised, which ends the loop just as running out of
    // items does.
    return !PyErr_Occurred();
}

}  // namespace zelk::python
