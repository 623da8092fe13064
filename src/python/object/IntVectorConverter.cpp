/*
 * Reads a Python object into signed 64-bit integers: a one-dimensional numeric array is copied in
 * one block when NumPy can cast it safely, and anything else, a refused array included, goes
 * through the sequence protocol item by item. Errors are reported through the Python error state,
 * which callers must test.
 */
#include "object/IntVectorConverter.hpp"

#include <cstring>

#include "object/ErrorConversion.hpp"
#include "object/NumpyApi.hpp"

namespace zelk::python {

namespace {

// Boolean, integer, floating and complex arrays (half included) are offered to
// the safe conversion; a refused one is read item by item instead.
bool numeric_array(PyObject* object) {
    if (!PyArray_Check(object)) return false;
    auto array = reinterpret_cast<PyArrayObject*>(object);
    const int type = PyArray_TYPE(array);
    // NPY_HALF is tested apart because its type number lies outside the range from NPY_BOOL to
    // NPY_CLONGDOUBLE.
    return PyArray_NDIM(array) == 1 && ((type >= NPY_BOOL && type <= NPY_CLONGDOUBLE) || type == NPY_HALF);
}

void read_int_vector(PyObject* object, const char* name, bool required, std::vector<int64_t>& result) {
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return;
    }
    if (numeric_array(object)) {
        // Without a force-cast flag NumPy accepts safe casts only: int32 is widened here, while
        // uint64 is refused and read below, where 5 passes and 2**63 fails.
        PyRef converted = PyRef::steal(
            PyArray_FromAny(object, PyArray_DescrFromType(NPY_INT64), 1, 1, NPY_ARRAY_IN_ARRAY, nullptr));
        if (converted) {
            auto values = reinterpret_cast<PyArrayObject*>(converted.get());
            const npy_intp size = PyArray_SIZE(values);
            if (!reserve_items(result, size, name)) return;
            result.resize(static_cast<size_t>(size));
            if (size > 0) std::memcpy(result.data(), PyArray_DATA(values), static_cast<size_t>(size) * sizeof(int64_t));
            return;
        }
        if (!clear_conversion_failure()) return;
    }
    // -1 stands for both a non-sequence and a failing length.
    const Py_ssize_t size = PySequence_Check(object) ? PySequence_Size(object) : -1;
    if (size < 0) {
        raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence of numbers.", name);
        return;
    }
    if (!reserve_items(result, size, name)) return;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(object, i));
        if (item && PyArray_Check(item.get()) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(item.get())) >= 1) {
            raise_conversion_error(PyExc_RuntimeError, "Cannot convert array '%s[%zd]' to number.", name, i);
            return;
        }
        const long long value = item ? PyLong_AsLongLong(item.get()) : -1;
        // A real -1 leaves no error set and is stored; a failed item fetch also arrives here as
        // -1, with its error set.
        if (value == -1 && PyErr_Occurred()) {
            raise_conversion_error(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, i);
            return;
        }
        result.push_back(value);
    }
}

}  // namespace

std::vector<int64_t> parse_int_vector(PyObject* object, const char* name, bool required) {
    std::vector<int64_t> result;
    guarded([&] { read_int_vector(object, name, required, result); });
    return result;
}

}  // namespace zelk::python
