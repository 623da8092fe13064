// Module functions over the vector-font text and the validated ring
// triangulation.
#include <string>
#include <vector>

#include "object/CoreCall.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/NumpyApi.hpp"
#include "geometry/PolygonObject.hpp"
#include "object/Registry.hpp"
#include "geometry/RingTriangulation.hpp"
#include "geometry/Typeface.hpp"

namespace zelk::python {

namespace {

// Parsing, range checks and the conversion of the origin come first, so the core draws only from
// C++ values. The resulting polygons are then wrapped one by one into a new Python list. A nullptr
// return means that a Python exception is set.
PyObject* text_function(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"text_string", "size", "origin", "rotation", "x_reflection", "typeface", nullptr};
    // With format "s" this points into the UTF-8 buffer of the caller's str, so it is borrowed and
    // never freed here. A str holding a null character is refused during parsing.
    const char* text_string = nullptr;
    double size = 0, rotation = 0;
    PyObject* origin_arg = nullptr;
    int x_reflection = 0, typeface = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "sd|Odpi:text", const_cast<char**>(keywords), &text_string, &size,
                                     &origin_arg, &rotation, &x_reflection, &typeface))
        return nullptr;
    Point origin;
    if (!point_from_python(origin_arg, "origin", false, origin)) return nullptr;
    // The size is the height of a glyph cell in user units; bounded like a
    // coordinate, one glyph fits in 64 bits (a long text may still run past).
    int64_t cell_height = 0;
    if (!to_database_units(size, "size", cell_height)) return nullptr;
    // The value indexes typefaces directly below, so -1 or 2 has to be stopped here with a
    // ValueError.
    if (typeface < 0 || typeface > 1) {
        PyErr_Format(PyExc_ValueError, "'typeface' must be in range 0 to %d.", 1);
        return nullptr;
    }
    const Settings settings = current_settings();
    std::vector<std::shared_ptr<Polygon>> polygons;
    if (!run_core([&](ErrorHandler& error) {
            polygons = text(typefaces[typeface], text_string, origin[0], origin[1], x_reflection != 0, rotation,
                            size, settings, error);
        }))
        return nullptr;
    // PyList_New fills the list with null slots. If wrapping a later polygon fails, dropping the
    // half-filled list is still valid and releases the items already stored.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(polygons.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < polygons.size(); ++i) {
        PyObject* item = polygon_to_python(polygons[i]);
        if (!item) return nullptr;
        // PyList_SET_ITEM steals the reference to item, so there is no matching decrement.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Both arguments are copied into C++ vectors before the triangulation, which then runs without the
// interpreter lock and must not touch a Python object.
PyObject* triangulate_function(PyObject*, PyObject* args) {
    PyObject* vertices_arg = nullptr;
    PyObject* ring_ends_arg = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_triangulate", &vertices_arg, &ring_ends_arg)) return nullptr;

    // FORCECAST permits lossy conversions, so a ring end given as 2.7 becomes 2 instead of
    // raising. The contiguous and aligned flags allow the data to be read through a plain pointer.
    const int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST;
    std::vector<Vec2> vertices;
    std::vector<uint64_t> ring_ends;
    {
        // PyArray_FromAny steals the descriptor reference. The two zeros set no limit on
        // dimensions, which is why the shape is checked by hand afterwards.
        PyRef array = PyRef::steal(PyArray_FromAny(vertices_arg, PyArray_DescrFromType(NPY_FLOAT64), 0, 0, flags, nullptr));
        if (!array) return nullptr;
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 2) {
            PyErr_SetString(PyExc_ValueError, "'vertices' must have shape (N, 2).");
            return nullptr;
        }
        const auto* data = static_cast<const double*>(PyArray_DATA(a));
        const npy_intp n = PyArray_DIM(a, 0);
        if (!reserve_items(vertices, n, "vertices")) return nullptr;
        // Rows lie back to back, so row 3 is read from data[6] and data[7]. The capacity reserved
        // above keeps push_back from allocating, and so from throwing outside a guard.
        for (npy_intp i = 0; i < n; ++i) vertices.push_back(Vec2{{data[2 * i], data[2 * i + 1]}});
    }
    {
        PyRef array = PyRef::steal(PyArray_FromAny(ring_ends_arg, PyArray_DescrFromType(NPY_UINT64), 0, 0, flags, nullptr));
        if (!array) return nullptr;
        auto* a = reinterpret_cast<PyArrayObject*>(array.get());
        if (PyArray_NDIM(a) != 1) {
            PyErr_SetString(PyExc_ValueError, "'ring_ends' must be one-dimensional.");
            return nullptr;
        }
        const auto* data = static_cast<const npy_uint64*>(PyArray_DATA(a));
        // The copy may throw when memory runs out, and a C++ exception must not pass through the
        // interpreter's C frames.
        if (!guarded([&] { ring_ends.assign(data, data + PyArray_DIM(a, 0)); })) return nullptr;
    }

    std::vector<Vec2> triangles;
    ErrorHandler error;
    if (!without_interpreter([&] { triangulate(vertices, ring_ends, triangles, error); })) return nullptr;
    // Raising needs the interpreter lock, so the handler is read only after the unlocked call has
    // ended.
    if (error_handler_to_python(error)) return nullptr;

    // Three consecutive points form one triangle: 6 points give shape (2, 3, 2), and none give (0,
    // 3, 2). The point count must be a multiple of three, because the loop below writes all of
    // them into this array.
    npy_intp dims[3] = {static_cast<npy_intp>(triangles.size() / 3), 3, 2};
    PyObject* result = PyArray_SimpleNew(3, dims, NPY_FLOAT64);
    if (!result) return nullptr;
    auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
    for (size_t i = 0; i < triangles.size(); ++i) {
        out[2 * i] = triangles[i][0];
        out[2 * i + 1] = triangles[i][1];
    }
    return result;
}

// Python keeps pointers to these entries, so the table needs static storage, and the null entry
// marks its end. METH_KEYWORDS makes Python call text_function with three arguments despite the
// cast to PyCFunction.
PyMethodDef text_methods[] = {
    {"text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(text_function)), METH_VARARGS | METH_KEYWORDS,
     "text(text_string, size, origin=(0, 0), rotation=0, x_reflection=False, typeface=0)\n--\n\n"
     "Polygons of a text drawn with a built-in vector typeface."},
    {"_triangulate", triangulate_function, METH_VARARGS,
     "_triangulate(vertices, ring_ends, /)\n--\n\nTriangles of a polygon given as vertices and cumulative ring ends."},
    {nullptr, nullptr, 0, nullptr},
};

// Its constructor runs during static initialisation, in order of definition within this source, so
// the table has to stay above it.
RegisterFunctions text_registration(text_methods);

}  // namespace

}  // namespace zelk::python
