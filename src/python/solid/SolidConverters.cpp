/*
 * Turns Python sequences and NumPy arrays into vertices and triangles of solids, and such lists
 * back into new NumPy arrays. The list converters first try to read a 2-D array in one go through
 * read_array; what that leaves unread goes through read_items, which applies the single-item
 * converter to each element. Coordinates arrive in user units and are scaled and range-checked on
 * the way to 64-bit database units, while triangle indices are copied unchanged. An output vector
 * is replaced after the whole input has converted, so a failed call leaves the caller's vector as
 * it was.
 */
#include "solid/SolidConverters.hpp"

#include <cmath>
#include <cstring>

#include "object/ErrorConversion.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/NumpyApi.hpp"
#include "object/Units.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

constexpr const char* array_error = "Unable to create return array.";
constexpr double max_coordinate = static_cast<double>(Structure3D::max_coordinate);

void item_error(const char* name, Py_ssize_t index) {
    raise_conversion_error(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, index);
}

void three_numbers_error(const char* name) {
    raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, size_t{3});
}

// The items of a sequence of exactly three, or null with TypeError.
PyRef three_items(PyObject* object, const char* name) {
    if (PySequence_Check(object)) {
        Py_ssize_t size = PySequence_Size(object);
        if (size == 3) {
            PyRef items = sequence_tuple(object);
            // The tuple's length is tested again because a sequence's reported length and the
            // items it yields may differ, and callers read items 0 to 2 with the unchecked
            // PyTuple_GET_ITEM.
            if (items && PyTuple_GET_SIZE(items.get()) == 3) return items;
        }
    }
    three_numbers_error(name);
    return {};
}

PyArrayObject* as_array(PyObject* object) { return reinterpret_cast<PyArrayObject*>(object); }

// A 2-D NumPy array whose rows `read_rows` takes when they have three columns
// (true, `read` set); any other object, or an array that cannot be read that
// way, is left to the item path (false, no error). `cast` gives the array as
// the element type to read, or null when it cannot.
template <typename Cast, typename ReadRows>
bool read_array(PyObject* object, bool& read, Cast&& cast, ReadRows&& read_rows) {
    // The result and `read` answer different questions: false means a Python error ends the
    // conversion, while true with `read` still false sends the caller on to the item path.
    read = false;
    if (!PyArray_Check(object) || PyArray_NDIM(as_array(object)) != 2) return true;
    PyRef array = cast(PyArray_TYPE(as_array(object)));
    if (!array) return clear_conversion_failure();
    // An array of another width is not refused here. With shape (5, 4) the item path fails on row
    // 0 and so names the bad item, and with shape (0, 4) it finds no items and gives an empty
    // list.
    if (PyArray_DIM(as_array(array.get()), 1) != 3) return true;
    read = true;
    return read_rows(as_array(array.get()), static_cast<size_t>(PyArray_DIM(as_array(array.get()), 0)));
}

// Item by item from a snapshot of the sequence: converting an item runs
// Python code that may change a list while it is read.
template <typename T, typename Convert>
bool read_items(PyObject* object, const char* name, std::vector<T>& out, Convert&& convert) {
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return false;
    }
    PyRef items = sequence_tuple(object);
    if (!items) {
        raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence.", name);
        return false;
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(items.get());
    std::vector<T> result;
    if (!reserve_items(result, size, name)) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        T value = convert(PyTuple_GET_ITEM(items.get(), i));
        // The converters return (0, 0, 0) on failure, which is also a valid value, so the pending
        // error is the one sign that tells the two apart.
        if (PyErr_Occurred()) {
            item_error(name, i);
            return false;
        }
        result.push_back(value);
    }
    out = std::move(result);
    return true;
}

// A null object, as left by an omitted argument, counts as None. The result is true even when the
// error has been raised, so a caller that passes `required` must still report failure.
bool none_given(PyObject* object, const char* name, bool required) {
    if (object && object != Py_None) return false;
    if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
    return true;
}

// One user-unit coordinate in database units: the rule of to_database_units,
// which raises its error for the value that fails.
inline bool coordinate_to_database(double value, const char* name, int64_t& out) {
    const double scaled = value * user_to_database;
    // The comparison is negated so that NaN, for which every comparison is false, also goes to
    // to_database_units instead of reaching llround.
    if (!(std::fabs(scaled) <= max_coordinate)) return to_database_units(value, name, out);
    // llround takes halves away from zero, so a scaled value of 2.5 gives 3 and -2.5 gives -3.
    out = static_cast<int64_t>(std::llround(scaled));
    return true;
}

// Coordinate k of point i is value(i, k).
template <typename Value>
bool points_from_values(size_t rows, Value&& value, const char* name, std::vector<Point3>& out) {
    std::vector<Point3> result;
    // The full size is allocated up front inside guarded, so running out of memory becomes a
    // Python error and no exception leaves through the interpreter.
    if (!guarded([&] { result.resize(rows); })) return false;
    for (size_t i = 0; i < rows; ++i)
        for (size_t k = 0; k < 3; ++k)
            if (!coordinate_to_database(value(i, k), name, result[i][k])) return false;
    out = std::move(result);
    return true;
}

// The new array's contents are uninitialised, so the caller must write all rows × 3 elements
// before handing it out. Zero rows give a valid array of shape (0, 3).
PyObject* new_array(size_t rows, int type) {
    npy_intp shape[2] = {static_cast<npy_intp>(rows), 3};
    PyObject* array = PyArray_SimpleNew(2, shape, type);
    if (!array) {
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, array_error);
    }
    return array;
}

}  // namespace

Vec3 vector3_from_python(PyObject* object, const char* name, bool required) {
    if (none_given(object, name, required)) return {0, 0, 0};
    PyRef items = three_items(object, name);
    if (!items) return {0, 0, 0};
    Vec3 result{0, 0, 0};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        const double value = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), i));
        // -1.0 is both PyFloat_AsDouble's error value and an ordinary coordinate, so the error
        // state is looked up just for that value.
        if (value == -1.0 && PyErr_Occurred()) {
            item_error(name, i);
            return {0, 0, 0};
        }
        result[static_cast<size_t>(i)] = value;
    }
    return result;
}

Triangle index3_from_python(PyObject* object, const char* name, bool required) {
    if (none_given(object, name, required)) return {0, 0, 0};
    PyRef items = three_items(object, name);
    if (!items) return {0, 0, 0};
    Triangle result{0, 0, 0};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // PyNumber_Index refuses floats, even 2.0, and accepts True as 1. The conversion that
        // follows raises for negative values and for those above 2^64 - 1.
        PyRef index = PyRef::steal(PyNumber_Index(PyTuple_GET_ITEM(items.get(), i)));
        const unsigned long long value = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
        if (!index || (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            item_error(name, i);
            return {0, 0, 0};
        }
        result[static_cast<size_t>(i)] = value;
    }
    return result;
}

bool vertex3_list_from_python(PyObject* object, const char* name, bool required, std::vector<Point3>& out) {
    if (none_given(object, name, required)) {
        // With `required` set, none_given has already raised the TypeError, so this only passes
        // the failure on.
        if (required) return false;
        out.clear();
        return true;
    }
    bool read = false;
    auto cast = [&](int type) -> PyRef {
        // Complex values are not coordinates; they take the item path.
        if (!(PyTypeNum_ISBOOL(type) || PyTypeNum_ISNUMBER(type)) || PyTypeNum_ISCOMPLEX(type)) return {};
        // No forced cast is requested, so NumPy refuses types it does not rank as safely
        // convertible to double. The flags ask for a contiguous array in row order, on which the
        // indexing 3 * i + k below depends: row 2, column 1 is element 7.
        return PyRef::steal(PyArray_FROM_OTF(object, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
    };
    auto rows = [&](PyArrayObject* array, size_t count) {
        const double* values = static_cast<const double*>(PyArray_DATA(array));
        return points_from_values(count, [values](size_t i, size_t k) { return values[3 * i + k]; }, name, out);
    };
    if (!read_array(object, read, cast, rows)) return false;
    if (read) return true;
    std::vector<Vec3> points;
    // Items are converted under an empty name because read_items then reports the list's name and
    // the item's index. Scaling waits until all items are read, so a range error carries the
    // list's name without an index.
    if (!read_items(object, name, points, [](PyObject* item) { return vector3_from_python(item, "", true); }))
        return false;
    return points_from_values(points.size(), [&points](size_t i, size_t k) { return points[i][k]; }, name, out);
}

bool index3_list_from_python(PyObject* object, const char* name, bool required, std::vector<Triangle>& out) {
    if (none_given(object, name, required)) {
        if (required) return false;
        out.clear();
        return true;
    }
    bool read = false;
    // Written by `cast` and read by `rows`, which works because read_array calls them in that
    // order.
    bool is_signed = false;
    auto cast = [&](int type) -> PyRef {
        if (!(PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type))) return {};
        // Every integer type converts safely to one of the two 64-bit types.
        is_signed = PyTypeNum_ISSIGNED(type);
        return PyRef::steal(PyArray_FROM_OTF(object, is_signed ? NPY_INT64 : NPY_UINT64, NPY_ARRAY_IN_ARRAY));
    };
    auto rows = [&](PyArrayObject* array, size_t count) {
        std::vector<Triangle> result;
        if (!guarded([&] { result.resize(count); })) return false;
        // Rows are copied as raw bytes, so a triangle must be exactly three packed 64-bit
        // integers. The memcpy in triangles_to_numpy relies on the same layout.
        static_assert(sizeof(Triangle) == 3 * sizeof(uint64_t));
        if (count) std::memcpy(result.data(), PyArray_DATA(array), count * sizeof(Triangle));
        if (is_signed) {
            // A negative index fails as it does read from a list.
            for (size_t i = 0; i < count; ++i) {
                const Triangle& t = result[i];
                // The copy keeps the bits of a signed index, so -1 arrives as 2^64 - 1. The OR of
                // the three has its top bit set when any of them has, so one test covers the row:
                // (0, -1, 5) fails. Unsigned arrays skip this, since there the top bit is part of
                // the value.
                if (static_cast<int64_t>(t[0] | t[1] | t[2]) < 0) {
                    item_error(name, static_cast<Py_ssize_t>(i));
                    return false;
                }
            }
        }
        out = std::move(result);
        return true;
    };
    if (!read_array(object, read, cast, rows)) return false;
    if (read) return true;
    return read_items(object, name, out, [](PyObject* item) { return index3_from_python(item, "", true); });
}

bool indices_within(const std::vector<Triangle>& triangles, size_t vertex_count, const char* name) {
    for (size_t i = 0; i < triangles.size(); ++i) {
        for (size_t k = 0; k < 3; ++k) {
            // Indices count from zero: with 4 vertices, 3 passes and 4 fails. With no vertices any
            // triangle fails, while an empty triangle list passes.
            if (triangles[i][k] >= vertex_count) {
                PyErr_Format(PyExc_ValueError, "Index %llu in '%s[%zu]' is beyond the %zu vertices.",
                             static_cast<unsigned long long>(triangles[i][k]), name, i, vertex_count);
                return false;
            }
        }
    }
    return true;
}

PyObject* points3_to_numpy(const std::vector<Point3>& points) {
    PyObject* array = new_array(points.size(), NPY_DOUBLE);
    if (!array) return nullptr;
    double* data = static_cast<double*>(PyArray_DATA(as_array(array)));
    // The new array is contiguous in row order, so one running pointer fills x, y and z of each
    // point in turn.
    for (const Point3& p : points)
        for (size_t k = 0; k < 3; ++k) *data++ = to_user_units(p[k]);
    return array;
}

PyObject* triangles_to_numpy(const std::vector<Triangle>& triangles) {
    PyObject* array = new_array(triangles.size(), NPY_UINT64);
    if (!array) return nullptr;
    // An empty vector's data pointer may be null, which memcpy must not be given even for zero
    // bytes.
    if (!triangles.empty())
        std::memcpy(PyArray_DATA(as_array(array)), triangles.data(), triangles.size() * sizeof(Triangle));
    return array;
}

}  // namespace zelk::python
