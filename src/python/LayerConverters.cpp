#include "LayerConverters.hpp"

#include <cstdint>
#include <string>

#include "ErrorConversion.hpp"
#include "TechnologyAccess.hpp"

namespace zelk::python {

namespace {

// An item of a layer pair; numbers of 2^32 and more are refused rather than
// cut to their low bits.
bool layer_converter_number(PyObject* item, const char* name, size_t index, uint32_t& out) {
    PyRef number = PyRef::steal(PyNumber_Index(item));
    unsigned long long value = number ? PyLong_AsUnsignedLongLong(number.get()) : 0;
    if (!number || PyErr_Occurred() || value > UINT32_MAX) {
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError, "Error converting '%s[%zu]' to positive integer.", name, index);
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

Layer layer_from_object_with_technology(PyObject* value, PyObject* technology, const char* name, bool required) {
    Layer layer;
    if (!value || value == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return layer;
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &size);
        if (text) guarded([&] { technology_layer(technology, std::string(text, static_cast<size_t>(size)), layer); });
        return layer;
    }
    if (PySequence_Check(value) && PySequence_Size(value) == 2) {
        // A snapshot, so that conversions run by the items cannot change it.
        PyRef items = PyRef::steal(PySequence_Tuple(value));
        if (!items) return layer;
        if (PyTuple_GET_SIZE(items.get()) == 2) {
            Layer read;
            if (layer_converter_number(PyTuple_GET_ITEM(items.get(), 0), name, 0, read.layer) &&
                layer_converter_number(PyTuple_GET_ITEM(items.get(), 1), name, 1, read.datatype))
                layer = read;
            return layer;
        }
    }
    PyErr_Clear();  // of a size query that failed
    PyErr_Format(PyExc_TypeError, "'%s' must be a sequence of 2 non-negative integers or layer name.", name);
    return layer;
}

PyObject* layer_to_tuple(const Layer& layer) { return Py_BuildValue("(II)", layer.layer, layer.datatype); }

}  // namespace zelk::python
