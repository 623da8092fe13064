/*
 * Converts layers between Python values and the C++ Layer, in both directions. Input is tried in a
 * fixed order: None or null, then a string looked up in the technology's layer table, then a pair
 * of integers that both go through the same number conversion. Output builds tuples, and the set
 * conversion reuses the tuple conversion for its elements.
 */
#include "geometry/LayerConverters.hpp"

#include <string_view>

#include "object/ErrorConversion.hpp"
#include "technology/TechnologyAccess.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

bool layer_number_from_python(PyObject* value, uint32_t& out) {
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) return false;
    // Negative numbers and numbers from 2^64 up raise OverflowError here, while 2^32 to 2^64 - 1
    // convert and are then refused by the range test without an error being set.
    unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
    if (PyErr_Occurred()) return false;
    if (number > UINT32_MAX) return false;
    out = static_cast<uint32_t>(number);
    return true;
}

bool layer_from_object_with_technology(PyObject* value, PyObject* technology, const char* name, bool refuse_none,
                                       Layer& out) {
    if (!value || value == Py_None) {
        if (!refuse_none) {
            out = Layer{};
            return true;
        }
        PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return false;
    }
    // Strings must be handled before the sequence branch: a str is a sequence too, so a
    // two-character name would otherwise be taken for a pair.
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (!text) return false;
        auto table = technology_layer_table(technology);
        if (!table) return false;
        const Layer* found = table->find(std::string_view(text, static_cast<size_t>(size)));
        if (!found) {
            PyErr_SetString(PyExc_ValueError, "Layer name not found in technology.");
            return false;
        }
        out = *found;
        return true;
    }
    // The items as they are now: converting one runs Python code that may
    // change the sequence.
    PyRef items = PySequence_Check(value) ? sequence_tuple(value) : PyRef();
    if (!items || PyTuple_GET_SIZE(items.get()) != 2) {
        raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence of 2 non-negative integers or layer name.",
                               name);
        return false;
    }
    // Both numbers are converted before out is written, so a bad second item leaves the caller's
    // layer unchanged.
    uint32_t numbers[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        if (!layer_number_from_python(PyTuple_GET_ITEM(items.get(), i), numbers[i])) {
            raise_conversion_error(PyExc_RuntimeError, "Error converting '%s[%zd]' to positive integer.", name, i);
            return false;
        }
    }
    out = Layer{numbers[0], numbers[1]};
    return true;
}

PyObject* layer_to_tuple(const Layer& layer) {
    // The k format reads an unsigned long from the variable arguments, so the casts have to match
    // it.
    return Py_BuildValue("(kk)", static_cast<unsigned long>(layer.layer), static_cast<unsigned long>(layer.datatype));
}

PyObject* layer_set_to_python(const std::unordered_set<Layer>& layers) {
    PyRef set = PyRef::steal(PySet_New(nullptr));
    if (!set) return nullptr;
    for (const Layer& layer : layers) {
        PyRef item = PyRef::steal(layer_to_tuple(layer));
        // PySet_Add takes its own reference, so item still drops the one it holds.
        if (!item || PySet_Add(set.get(), item.get()) < 0) return nullptr;
    }
    return set.release();
}

}  // namespace zelk::python
