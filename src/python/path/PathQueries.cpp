// Read-only geometry queries of the Python Path type. Results are NumPy
// float64 arrays in user units, filled directly from the core vectors.
#include <cstdint>
#include <cstring>
#include <vector>

#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/NumpyApi.hpp"
#include "path/PathObject.hpp"

namespace zelk::python {

using zelk::Path;

namespace {

// Replaces whatever error NumPy raised when an allocation fails, so a caller sees one MemoryError
// with this text.
constexpr const char* query_array_error = "Unable to create return array.";
// The words listed here must stay in step with the `words` table in `output_from_text`, which
// decides what is accepted.
constexpr const char* output_error =
    "Argument 'output' must be one of 'all', 'position', 'width', 'offset', or 'gradient'.";

// New float64 array of shape (n,) or (n, 2) whose data the caller fills.
PyObject* new_array(size_t rows, int columns, double*& data) {
    // Both extents are written even for a single column, since NumPy reads only as many as the
    // dimension count passed below. The cast is needed because brace initialization rejects
    // narrowing an unsigned `size_t` to the signed `npy_intp`.
    npy_intp shape[2] = {static_cast<npy_intp>(rows), columns};
    PyObject* array = PyArray_SimpleNew(columns == 1 ? 1 : 2, shape, NPY_DOUBLE);
    if (!array) {
        // The NumPy error is dropped first and a MemoryError set in its place. `data` is left
        // unchanged on this path, so the caller must test the returned array before writing.
        PyErr_Clear();
        PyErr_SetString(PyExc_MemoryError, query_array_error);
        return nullptr;
    }
    // `PyArray_SimpleNew` does not initialize the memory, so every element has to be written
    // before the array reaches Python. For two columns the order is row by row: x0, y0, x1, y1.
    data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
    return array;
}

// Single values divide by the unit, as the scalar results do.
PyObject* database_values_to_array(const std::vector<int64_t>& values) {
    double* data = nullptr;
    PyObject* array = new_array(values.size(), 1, data);
    if (!array) return nullptr;
    // Only the local pointer advances; the array object keeps its own start address. An empty
    // vector skips the loop and yields an array of shape (0,).
    for (int64_t value : values) *data++ = to_user_units(value);
    return array;
}

// Writes each vector as one row of an (n, 2) array. `V` needs only indexes 0 and 1, and `convert`
// decides the scaling of a component, so integer points and floating-point vectors share this
// loop.
template <typename V, typename Convert>
PyObject* vectors_to_array(const std::vector<V>& vectors, Convert convert) {
    double* data = nullptr;
    PyObject* array = new_array(vectors.size(), 2, data);
    if (!array) return nullptr;
    for (const V& v : vectors) {
        *data++ = convert(v[0]);
        *data++ = convert(v[1]);
    }
    return array;
}

// Missing or one of the known words; -1 raises the output error.
enum Output { all = 0, position = 1, width = 2, offset = 3, gradient = 4 };

// Matching is exact and case-sensitive: "width" gives 2, while "Width" raises ValueError. The
// index in `words` is returned as the `Output` value, so table and enum must keep the same order.
// A null pointer means the argument was omitted and selects `all`.
int output_from_text(const char* text) {
    if (!text) return all;
    static const char* words[] = {"all", "position", "width", "offset", "gradient"};
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(text, words[i]) == 0) return i;
    PyErr_SetString(PyExc_ValueError, output_error);
    return -1;
}

// Tuple of the four results, or the one selected; the items are new references.
PyObject* select_output(int output, PyObject* items[4]) {
    // Ownership of all four items is taken before any check, so an early return or a single
    // selection releases the items that are not handed out. Null entries are allowed here and are
    // caught by the loop below.
    PyRef owned[4] = {PyRef::steal(items[0]), PyRef::steal(items[1]), PyRef::steal(items[2]),
                      PyRef::steal(items[3])};
    for (const PyRef& item : owned)
        if (!item) return nullptr;
    // Item indexes are one less than the enum values because `all` takes 0: `width` is 2 and
    // selects `owned[1]`. `release` passes the reference to the caller, whereas `PyTuple_Pack`
    // takes references of its own and the `PyRef` objects then drop theirs.
    switch (output) {
        case position: return owned[0].release();
        case width: return owned[1].release();
        case offset: return owned[2].release();
        case gradient: return owned[3].release();
        default: return PyTuple_Pack(4, owned[0].get(), owned[1].get(), owned[2].get(), owned[3].get());
    }
}

// Common body of the four vertex queries, which differ only in the two factors. An `offset_factor`
// of 0 leaves the path's offset out and 1 applies it; a `width_fraction` of 0 stays on the middle
// line, while 0.5 and -0.5 select the left and right sides.
PyObject* vertices(PyObject* self, double width_fraction, double offset_factor) {
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    Contour points;
    const Settings settings = current_settings();
    // A false result returns null at once, which relies on `run_core` having set the Python error,
    // as a null return without one is invalid in CPython. The same pattern is used by the other
    // queries.
    if (!run_core([&](ErrorHandler& error) {
            path->side_vertices(points, true, settings, error, width_fraction, offset_factor);
        }))
        return nullptr;
    return contour_to_numpy(points);
}

// These wrappers ignore their second parameter, which CPython passes as null for `METH_NOARGS`
// methods.
PyObject* path_spine(PyObject* self, PyObject*) { return vertices(self, 0.0, 0.0); }
PyObject* path_center(PyObject* self, PyObject*) { return vertices(self, 0.0, 1.0); }
PyObject* path_left_vertices(PyObject* self, PyObject*) { return vertices(self, 0.5, 1.0); }
PyObject* path_right_vertices(PyObject* self, PyObject*) { return vertices(self, -0.5, 1.0); }

PyObject* path_at(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"u", "output", nullptr};
    double u = 0.0;
    // Stays null when the argument is omitted, which later means "all". The `s` format takes only
    // a string, so an explicit None raises TypeError instead of selecting the default.
    const char* output_text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|s:at", const_cast<char**>(keywords), &u, &output_text))
        return nullptr;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    Point position{0, 0};
    Vec2 gradient{0.0, 0.0};
    int64_t width = 0, offset = 0;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) { path->at(u, position, gradient, width, offset, settings, error); }))
        return nullptr;
    // The word is checked after the core call, so a core failure is reported ahead of a bad word.
    // It must still come before the items are built, because nothing would release them if this
    // returned early.
    int output = output_from_text(output_text);
    if (output < 0) return nullptr;
    PyObject* items[4] = {
        point_to_numpy(position),
        PyFloat_FromDouble(to_user_units(width)),
        PyFloat_FromDouble(to_user_units(offset)),
        vector2_to_numpy({to_user_units(gradient[0]), to_user_units(gradient[1])}),
    };
    return select_output(output, items);
}

PyObject* path_length(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_offset", nullptr};
    // An int rather than a bool because the `p` format writes its result through an `int*`.
    int include_offset = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:length", const_cast<char**>(keywords), &include_offset))
        return nullptr;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    double length = 0.0;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) { length = path->length(include_offset != 0, settings, error); }))
        return nullptr;
    return PyFloat_FromDouble(to_user_units(length));
}

// One number or a sequence of numbers.
bool distances_from_python(PyObject* object, std::vector<double>& out) {
    // NumPy arrays also pass `PyNumber_Check`, so they are excluded here; otherwise an array of
    // several distances would be sent to the scalar conversion and fail.
    if (object && object != Py_None && PyNumber_Check(object) && !PyArray_Check(object)) {
        double value = PyFloat_AsDouble(object);
        // -1.0 is both the failure value of `PyFloat_AsDouble` and an ordinary number, so only a
        // pending error marks a failure. A distance of -1.0 is accepted here.
        if (value == -1.0 && PyErr_Occurred()) return false;
        out.assign(1, value);
        return true;
    }
    // A zero-dimensional array holds one value but is not a sequence, so it is converted like a
    // plain number.
    if (object && PyArray_Check(object) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) == 0) {
        double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return false;
        out.assign(1, value);
        return true;
    }
    out = parse_double_vector(object, "distances", true);
    // The parser's result alone does not show a failure, so the pending Python error decides. No
    // error may therefore be pending when this function is entered.
    return !PyErr_Occurred();
}

PyObject* path_interpolate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"distances", "include_offset", "output", nullptr};
    PyObject* distances_arg = nullptr;
    int include_offset = 1;
    const char* output_text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ps:interpolate", const_cast<char**>(keywords),
                                     &distances_arg, &include_offset, &output_text))
        return nullptr;
    std::vector<double> distances;
    if (!distances_from_python(distances_arg, distances)) return nullptr;
    // The core receives distances in database units. Scaling changes only the local copy, not the
    // caller's object.
    for (double& d : distances) d *= user_to_database;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    std::vector<Point> positions;
    std::vector<Vec2> gradients;
    std::vector<int64_t> widths, offsets;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) {
            path->interpolate(distances, include_offset != 0, positions, gradients, widths, offsets, settings,
                              error);
        }))
        return nullptr;
    int output = output_from_text(output_text);
    if (output < 0) return nullptr;
    // A single distance has become a one-element vector by now, so the results are built as arrays
    // for a scalar argument too.
    PyObject* items[4] = {
        vectors_to_array(positions, [](int64_t v) { return to_user_units(v); }),
        database_values_to_array(widths),
        database_values_to_array(offsets),
        vectors_to_array(gradients, [](double v) { return v; }),
    };
    return select_output(output, items);
}

PyObject* path_integration_points(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"width_rtol", "offset_rtol", "curvature_rtol", "include_offset", nullptr};
    double width_rtol = 0.0, offset_rtol = 0.0, curvature_rtol = 0.0;
    int include_offset = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|dddp:integration_points", const_cast<char**>(keywords),
                                     &width_rtol, &offset_rtol, &curvature_rtol, &include_offset))
        return nullptr;
    const auto path = core_of<Path>(self);
    if (!path) return nullptr;
    std::vector<PathIntegrationPoint> records;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) {
            records = path->integration_points(include_offset != 0, width_rtol, offset_rtol, curvature_rtol,
                                               settings, error);
        }))
        return nullptr;
    size_t n = records.size();
    // Write positions for the six arrays, set by `new_array` through its reference parameter. They
    // must be declared before `arrays`, whose initializer fills them.
    double *lengths = nullptr, *positions = nullptr, *directions = nullptr, *curvatures = nullptr, *widths = nullptr,
           *offsets = nullptr;
    PyRef arrays[6] = {
        PyRef::steal(new_array(n, 1, lengths)),    PyRef::steal(new_array(n, 2, positions)),
        PyRef::steal(new_array(n, 2, directions)), PyRef::steal(new_array(n, 1, curvatures)),
        PyRef::steal(new_array(n, 1, widths)),     PyRef::steal(new_array(n, 1, offsets)),
    };
    // All six arrays are checked before the loop, since a failed allocation leaves its write
    // pointer null. With no records the loop is skipped and the arrays come back empty, with
    // shapes (0,) and (0, 2).
    for (const PyRef& array : arrays)
        if (!array) return nullptr;
    // The bindings follow the field order of the record, which differs from the order of the
    // returned tuple. Lengths are divided by the unit, but curvature is an inverse length and is
    // multiplied: with 1000 database units per user unit, a radius of 5000 has curvature 0.0002,
    // which becomes 0.2, or 1/5. Directions are copied unscaled.
    for (const auto& [position, direction, arc_length, width, offset, curvature] : records) {
        *lengths++ = to_user_units(arc_length);
        *positions++ = to_user_units(position[0]);
        *positions++ = to_user_units(position[1]);
        *directions++ = direction[0];
        *directions++ = direction[1];
        *curvatures++ = curvature * user_to_database;
        *widths++ = to_user_units(width);
        *offsets++ = to_user_units(offset);
    }
    return PyTuple_Pack(6, arrays[0].get(), arrays[1].get(), arrays[2].get(), arrays[3].get(), arrays[4].get(),
                        arrays[5].get());
}

}  // namespace

// The list has no terminating null entry, which CPython requires at the end of a type's method
// table, so it has to be added when the final table is assembled. That table must also outlive the
// type, because method descriptors keep pointers to its entries. In each docstring, the text
// before `--` is read by CPython as the signature, so it should match the keyword list and
// defaults of the function.
std::vector<PyMethodDef> path_query_methods() {
    return {
        {"spine", path_spine, METH_NOARGS,
         "spine(self)\n--\n\nGet the central vertices of the path, not taking offsets into account.\n\n"
         "Returns:\n    ndarray: Array of shape (N, 2)."},
        {"center", path_center, METH_NOARGS,
         "center(self)\n--\n\nGet the central vertices of the path, accounting for offsets.\n\n"
         "Returns:\n    ndarray: Array of shape (N, 2)."},
        {"left_vertices", path_left_vertices, METH_NOARGS,
         "left_vertices(self)\n--\n\nGet the left-side vertices of the path.\n\n"
         "Returns:\n    ndarray: Array of shape (N, 2)."},
        {"right_vertices", path_right_vertices, METH_NOARGS,
         "right_vertices(self)\n--\n\nGet the right-side vertices of the path.\n\n"
         "Returns:\n    ndarray: Array of shape (N, 2)."},
        {"at", method_cast(path_at), METH_VARARGS | METH_KEYWORDS,
         "at(self, u, output='all')\n--\n\n"
         "Return position, width, offset and gradient at a specific path location.\n\n"
         "Args:\n"
         "    u (float): Path parameter, from 0 to 'size'.\n"
         "    output (str): One of 'all', 'position', 'width', 'offset' or\n"
         "      'gradient'.\n\n"
         "Returns:\n"
         "    The tuple (position, width, offset, gradient), or the selected item."},
        {"length", method_cast(path_length), METH_VARARGS | METH_KEYWORDS,
         "length(self, include_offset=True)\n--\n\nLength of the path.\n\n"
         "Args:\n"
         "    include_offset (bool): Measure along the offset center line\n"
         "      instead of the spine.\n\n"
         "Returns:\n    float: Path length."},
        {"interpolate", method_cast(path_interpolate), METH_VARARGS | METH_KEYWORDS,
         "interpolate(self, distances, include_offset=True, output='all')\n--\n\n"
         "Path positions at specific distances from the origin along the path.\n\n"
         "Args:\n"
         "    distances (float | Sequence[float]): Distances along the path.\n"
         "    include_offset (bool): Measure along the offset center line.\n"
         "    output (str): One of 'all', 'position', 'width', 'offset' or\n"
         "      'gradient'.\n\n"
         "Returns:\n"
         "    The tuple (positions, widths, offsets, gradients), or the selected\n"
         "    array."},
        {"_integration_points", method_cast(path_integration_points), METH_VARARGS | METH_KEYWORDS,
         "_integration_points(self, width_rtol=0, offset_rtol=0, curvature_rtol=0, include_offset=True)\n--\n\n"
         "Get integration points along the path for numerical integration.\n\n"
         "Returns:\n"
         "    Tuple of arc lengths, positions, directions, curvatures, widths and\n"
         "    offsets."},
    };
}

}  // namespace zelk::python
