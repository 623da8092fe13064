/*
 * Turns Python arguments into vectors, points and contours, and turns such values back into NumPy
 * arrays. Input is first read as doubles in user units; the point, contour and coordinate readers
 * then pass it through to_database_units, which checks the range and rounds to integers. Functions
 * that return a vector signal failure through the pending Python error alone, so the layers above
 * test PyErr_Occurred() before they use the value; those that return bool give false. Output goes
 * the other way: each builder allocates a new float64 array and fills it.
 */
#include "geometry/GeometryConverters.hpp"

#include <algorithm>
#include <cmath>

#include "object/ErrorConversion.hpp"
#include "object/NumpyApi.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// Coordinates stay within 2^61 database units (2.3e13 user units), so sums and
// differences of two of them never overflow 64 bits.
constexpr double max_database_coordinate = 2305843009213693952.0;

constexpr const char* array_error = "Unable to create return array.";

// Array subclasses count too. The scalar-or-vector readers need this test because PyNumber_Check
// also accepts arrays, whose type has number slots; without it an array [x, y] would be taken for
// a single number.
bool is_numpy_array(PyObject* object) { return PyArray_Check(object); }

// Names the item whose conversion failed.
void item_error(const char* name, Py_ssize_t index) {
    // For name 'points' and index 3 the text reads "Error parsing item 'points[3]'."
    raise_conversion_error(PyExc_RuntimeError, "Error parsing item '%s[%zd]'.", name, index);
}

// Returns a new reference to an array whose contents are not initialised, so the caller has to
// write each element before handing it out.
PyObject* new_double_array(int dims, npy_intp* shape) {
    PyObject* array = PyArray_SimpleNew(dims, shape, NPY_DOUBLE);
    if (!array) {
        // NumPy's own error gives way to a MemoryError with the shared text.
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, array_error);
    }
    return array;
}

}  // namespace

// Tries the forms in order: None, complex, an exact pair tuple, then a general sequence. The (0,
// 0) returned on failure looks the same as a real origin or an omitted optional argument, so only
// the pending error tells them apart.
Vec2 vector_from_python(PyObject* object, const char* name, bool required) {
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return {0, 0};
    }
    // 3+4j gives {3, 4}.
    if (PyComplex_Check(object)) {
        Py_complex value = PyComplex_AsCComplex(object);
        return {value.real, value.imag};
    }
    // A pair tuple, the usual form, is read in place: its items live as long
    // as the tuple.
    if (PyTuple_CheckExact(object) && PyTuple_GET_SIZE(object) == 2) {
        Vec2 result{0, 0};
        for (Py_ssize_t i = 0; i < 2; ++i) {
            // An int converts as PyFloat_AsDouble would, without the float
            // object that makes on the way.
            PyObject* item = PyTuple_GET_ITEM(object, i);
            // Only exact ints take the short way, since a subclass of int may define its own
            // __float__. An int too large for a double raises OverflowError in either function.
            double value = PyLong_CheckExact(item) ? PyLong_AsDouble(item) : PyFloat_AsDouble(item);
            // -1.0 is both a legal coordinate and the error marker, so the error state is
            // consulted only when that value appears.
            if (value == -1.0 && PyErr_Occurred()) {
                item_error(name, i);
                return {0, 0};
            }
            result[static_cast<size_t>(i)] = value;
        }
        return result;
    }
    if (PySequence_Check(object)) {
        // A failed size call gives -1, which falls through to the error at the end like any length
        // other than 2.
        Py_ssize_t size = PySequence_Size(object);
        if (size == 2) {
            Vec2 result{0, 0};
            for (Py_ssize_t i = 0; i < 2; ++i) {
                // The item is a new reference and is held while it converts, because its __float__
                // may run code that drops it from the list.
                PyRef item = PyRef::steal(PySequence_GetItem(object, i));
                // The error of the lookup stays as it is, for example an IndexError when
                // converting item 0 has shortened a list to one element.
                if (!item) return {0, 0};
                double value = PyFloat_AsDouble(item.get());
                if (value == -1.0 && PyErr_Occurred()) {
                    item_error(name, i);
                    return {0, 0};
                }
                result[static_cast<size_t>(i)] = value;
            }
            return result;
        }
    }
    raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, size_t{2});
    return {0, 0};
}

Vec2 scalar_or_vector_from_python(PyObject* object, const char* name, bool required) {
    // None and null go to the vector reader so that `required` is handled in one place.
    if (!object || object == Py_None) return vector_from_python(object, name, required);
    if (PyNumber_Check(object) && !is_numpy_array(object)) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) {
            raise_conversion_error(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return {0, 0};
        }
        // 5 gives {5, 5}.
        return {value, value};
    }
    return vector_from_python(object, name, required);
}

// Same scheme as vector_from_python without the complex form and without the tuple shortcut; again
// the pending error is the only sign of failure.
std::array<int64_t, 2> int_vector_from_python(PyObject* object, const char* name, bool required) {
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return {0, 0};
    }
    if (PySequence_Check(object)) {
        Py_ssize_t size = PySequence_Size(object);
        if (size == 2) {
            std::array<int64_t, 2> result{0, 0};
            for (Py_ssize_t i = 0; i < 2; ++i) {
                PyRef item = PyRef::steal(PySequence_GetItem(object, i));
                if (!item) return {0, 0};
                long long value = PyLong_AsLongLong(item.get());
                // -1 is a valid integer as well as the error marker. An int beyond 64 bits raises
                // OverflowError here and is then reported with its index.
                if (value == -1 && PyErr_Occurred()) {
                    item_error(name, i);
                    return {0, 0};
                }
                result[static_cast<size_t>(i)] = value;
            }
            return result;
        }
    }
    raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence of %zu numbers.", name, size_t{2});
    return {0, 0};
}

std::array<int64_t, 2> int_scalar_or_vector_from_python(PyObject* object, const char* name, bool required) {
    if (!object || object == Py_None) return int_vector_from_python(object, name, required);
    if (PyNumber_Check(object) && !is_numpy_array(object)) {
        long long value = PyLong_AsLongLong(object);
        if (value == -1 && PyErr_Occurred()) {
            raise_conversion_error(PyExc_RuntimeError, "Unable to get value from '%s'.", name);
            return {0, 0};
        }
        // 3 gives {3, 3}.
        return {value, value};
    }
    return int_vector_from_python(object, name, required);
}

bool to_database_units(double value, const char* name, int64_t& out) {
    double scaled = value * user_to_database;
    // The test is on the scaled value and comes before llround, whose result is unspecified when
    // it does not fit. A finite input such as 1e305 that becomes infinite through the
    // multiplication is caught as well. Exactly 2^61 still passes.
    if (!std::isfinite(scaled) || std::fabs(scaled) > max_database_coordinate) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' must be finite and within the coordinate range.", name);
        return false;
    }
    // 1.5 user units become 150000.
    out = static_cast<int64_t>(std::llround(scaled));
    return true;
}

bool to_database_units(const Vec2& value, const char* name, Point& out) {
    // Both components go into a local first, so `out` keeps its old value when the second one is
    // out of range.
    Point result;
    if (!to_database_units(value[0], name, result[0]) || !to_database_units(value[1], name, result[1]))
        return false;
    out = result;
    return true;
}

bool point_from_python(PyObject* object, const char* name, bool required, Point& out) {
    Vec2 value = vector_from_python(object, name, required);
    // Must come before the conversion: a failed read returns (0, 0), which would pass the range
    // check and be stored as a real point. An optional None has no error pending and does yield
    // the origin.
    if (PyErr_Occurred()) return false;
    return to_database_units(value, name, out);
}

bool scalar_or_point_from_python(PyObject* object, const char* name, bool required, Point& out) {
    Vec2 value = scalar_or_vector_from_python(object, name, required);
    if (PyErr_Occurred()) return false;
    return to_database_units(value, name, out);
}

bool coordinate_from_python(PyObject* value, const char* name, int64_t& out) {
    if (!value || !PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a number.", name);
        return false;
    }
    double number = PyFloat_AsDouble(value);
    // The error from the conversion itself is passed on, without the argument name.
    if (number == -1.0 && PyErr_Occurred()) return false;
    return to_database_units(number, name, out);
}

namespace {

// Appends to `result` and reports only through the pending error. After a failure `result` may
// hold the points read so far, so callers must not use it before they check.
void read_point_vector(PyObject* object, const char* name, bool required, std::vector<Vec2>& result) {
    if (!object || object == Py_None) {
        if (required) PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
        return;
    }
    if (is_numpy_array(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == 2) {
        int type = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(object));
        // Complex values are not coordinates; they take the item reading below.
        if ((PyTypeNum_ISBOOL(type) || PyTypeNum_ISNUMBER(type)) && !PyTypeNum_ISCOMPLEX(type)) {
            // Yields an aligned, C-contiguous double array, converting or copying when the input
            // is transposed, strided or of another type. The plain indexing below relies on this:
            // row 3 is data[6] and data[7].
            PyRef array = PyRef::steal(PyArray_FROM_OTF(object, NPY_DOUBLE, NPY_ARRAY_IN_ARRAY));
            if (array && PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), 1) == 2) {
                auto values = reinterpret_cast<PyArrayObject*>(array.get());
                npy_intp rows = PyArray_DIM(values, 0);
                const double* data = static_cast<const double*>(PyArray_DATA(values));
                if (!reserve_items(result, rows, name)) return;
                for (npy_intp i = 0; i < rows; ++i) result.push_back({data[2 * i], data[2 * i + 1]});
                return;
            }
            // Reached when the array conversion failed or the column count is not 2. A pending
            // error has to go before the items are tried, because the loop below reads any pending
            // error as its own. A (5, 3) array then fails at row 0, whose length is 3.
            if (!clear_conversion_failure()) return;
        }
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return;
    }
    // A tuple of the items as they are now: converting an item runs Python
    // code (__float__, __len__) that may change a list while it is read.
    PyRef items = sequence_tuple(object);
    if (!items) {
        raise_conversion_error(PyExc_TypeError, "'%s' must be a sequence.", name);
        return;
    }
    Py_ssize_t size = PyTuple_GET_SIZE(items.get());
    if (!reserve_items(result, size, name)) return;
    for (Py_ssize_t i = 0; i < size; ++i) {
        // The name is empty because the caller's name and index are added below. `required` is
        // true so that None inside the list is an error instead of a silent (0, 0).
        Vec2 point = vector_from_python(PyTuple_GET_ITEM(items.get(), i), "", true);
        if (PyErr_Occurred()) {
            item_error(name, i);
            return;
        }
        result.push_back(point);
    }
}

// Builds into a local contour, so `out` changes only when all points are in range.
bool points_to_database_units(const std::vector<Vec2>& points, const char* name, Contour& out) {
    Contour contour;
    // resize can throw, and a C++ exception must not travel through Python's C frames.
    if (!guarded([&] { contour.resize(points.size()); })) return false;
    for (size_t i = 0; i < points.size(); ++i)
        if (!to_database_units(points[i], name, contour[i])) return false;
    out = std::move(contour);
    return true;
}

// `out` is replaced on success, emptied for an optional None and left alone on failure.
bool read_contour_list(PyObject* object, const char* name, bool required, std::vector<Contour>& out) {
    std::vector<Contour> result;
    if (!object || object == Py_None) {
        if (required) {
            PyErr_Format(PyExc_TypeError, "'%s' cannot be 'None'.", name);
            return false;
        }
        out.clear();
        return true;
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence type object.", name);
        return false;
    }
    // Read from a tuple of the items as they are now, as the point lists are.
    PyRef items = sequence_tuple(object);
    if (!items) return false;
    Py_ssize_t size = PyTuple_GET_SIZE(items.get());
    if (!reserve_items(result, size, name)) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        std::vector<Vec2> points = parse_point_vector(PyTuple_GET_ITEM(items.get(), i), "", true);
        // parse_point_vector may return a partial list, so the error is checked before the points
        // are used. A bad item is named by its position in the outer list.
        if (PyErr_Occurred()) {
            item_error(name, i);
            return false;
        }
        Contour contour;
        // A range error names the whole argument, without the index of the contour.
        if (!points_to_database_units(points, name, contour)) return false;
        result.push_back(std::move(contour));
    }
    out = std::move(result);
    return true;
}

}  // namespace

// The outcome of guarded is not returned; the vector may be empty or partial after a failure, and
// the pending error is what callers test.
std::vector<Vec2> parse_point_vector(PyObject* object, const char* name, bool required) {
    std::vector<Vec2> result;
    guarded([&] { read_point_vector(object, name, required, result); });
    return result;
}

bool contour_from_python(PyObject* object, const char* name, bool required, Contour& out) {
    std::vector<Vec2> points = parse_point_vector(object, name, required);
    if (PyErr_Occurred()) return false;
    return points_to_database_units(points, name, out);
}

bool contour_list_from_python(PyObject* object, const char* name, bool required, std::vector<Contour>& out) {
    // The vectors inside can throw while they grow, so the whole read runs in guarded, which hands
    // its bool on.
    return guarded([&] { return read_contour_list(object, name, required, out); });
}

PyObject* vector2_to_numpy(const Vec2& point) {
    npy_intp shape[1] = {2};
    PyObject* array = new_double_array(1, shape);
    if (!array) return nullptr;
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    data[0] = point[0];
    data[1] = point[1];
    return array;
}

PyObject* point_to_numpy(const Point& point) {
    return vector2_to_numpy({to_user_units(point[0]), to_user_units(point[1])});
}

PyObject* double_vector_to_array(const std::vector<double>& values) {
    npy_intp shape[1] = {static_cast<npy_intp>(values.size())};
    PyObject* array = new_double_array(1, shape);
    if (!array) return nullptr;
    std::copy(values.begin(), values.end(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

// Rows are written one after the other as x0, y0, x1, y1. No points give an array of shape (0, 2),
// so indexing by column still works.
PyObject* vectors_to_numpy(const std::vector<Vec2>& points) {
    npy_intp shape[2] = {static_cast<npy_intp>(points.size()), 2};
    PyObject* array = new_double_array(2, shape);
    if (!array) return nullptr;
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (const Vec2& p : points) {
        *data++ = p[0];
        *data++ = p[1];
    }
    return array;
}

// As vectors_to_numpy, with each integer coordinate converted to user units while it is written.
PyObject* contour_to_numpy(const Contour& contour) {
    npy_intp shape[2] = {static_cast<npy_intp>(contour.size()), 2};
    PyObject* array = new_double_array(2, shape);
    if (!array) return nullptr;
    double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    for (const Point& p : contour) {
        *data++ = to_user_units(p[0]);
        *data++ = to_user_units(p[1]);
    }
    return array;
}

PyObject* box_to_python(const Box<double, 2>& box) {
    PyRef low = PyRef::steal(vector2_to_numpy(box.min));
    if (!low) return nullptr;
    PyRef high = PyRef::steal(vector2_to_numpy(box.max));
    if (!high) return nullptr;
    // PyTuple_Pack takes its own references, so `low` and `high` can release theirs on return.
    return PyTuple_Pack(2, low.get(), high.get());
}

PyObject* bounds_to_python(const Bounds& bounds) {
    auto user = [](const Point& p) {
        return Vec2{to_user_units(p[0]), to_user_units(p[1])};
    };
    return box_to_python({user(bounds.min), user(bounds.max)});
}

}  // namespace zelk::python
