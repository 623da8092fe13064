// The module function _pack_rectangles: the rectangle packing behind the
// package's placement helpers.
#include <vector>

#include "geometry/Contour.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/RectanglePacking.hpp"
#include "geometry/Transform.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

namespace {

constexpr const char* method_message = "Argument 'method' must be one of 'blsf', 'bssf', 'baf', 'bl', or 'cp'.";

// The methods by name; the packer's own numbering differs.
bool packing_method_from_python(PyObject* object, PackingMethod& out) {
    struct Named {
        const char* name;
        PackingMethod method;
    };
    // These are the spellings accepted from Python, matched exactly and with case, so 'BL' is
    // refused. A new method needs an entry here and a mention in method_message.
    static const Named methods[] = {
        {"blsf", PackingMethod::best_long_side_fit}, {"bssf", PackingMethod::best_short_side_fit},
        {"baf", PackingMethod::best_area_fit},       {"bl", PackingMethod::bottom_left},
        {"cp", PackingMethod::contact_point},
    };
    // A non-string skips the search and ends in the same TypeError as an unknown name, with out
    // left unwritten.
    if (PyUnicode_Check(object)) {
        for (const Named& named : methods) {
            if (PyUnicode_CompareWithASCIIString(object, named.name) == 0) {
                out = named.method;
                return true;
            }
        }
    }
    PyErr_SetString(PyExc_TypeError, method_message);
    return false;
}

PyObject* pack_rectangles_function(PyObject*, PyObject* args) {
    // METH_VARARGS guarantees a tuple but not its length, and the unchecked PyTuple_GET_ITEM calls
    // below rely on this test.
    if (PyTuple_GET_SIZE(args) != 7) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 7 positional arguments.");
        return nullptr;
    }
    // The result is returned by value, so a failure shows only as a pending Python error, not as a
    // special vector.
    const std::vector<Vec2> user_sizes = parse_point_vector(PyTuple_GET_ITEM(args, 0), "sizes", true);
    if (PyErr_Occurred()) return nullptr;
    // Saturating: sizes past the 64-bit range stay too large for any bin.
    std::vector<Point> sizes;
    if (!guarded([&] { sizes = points_to_grid(user_sizes, user_to_database); })) return nullptr;
    PackingMethod method;
    if (!packing_method_from_python(PyTuple_GET_ITEM(args, 1), method)) return nullptr;
    const Vec2 max_size = vector_from_python(PyTuple_GET_ITEM(args, 2), "max_size", true);
    if (PyErr_Occurred()) return nullptr;
    const double aspect = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 3));
    // -1.0 is also a valid input, so it means failure only together with a pending error.
    if (aspect == -1.0 && PyErr_Occurred()) return nullptr;
    const double growth = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 4));
    if (growth == -1.0 && PyErr_Occurred()) return nullptr;
    const int in_order = PyObject_IsTrue(PyTuple_GET_ITEM(args, 5));
    if (in_order < 0) return nullptr;
    const int rotation = PyObject_IsTrue(PyTuple_GET_ITEM(args, 6));
    if (rotation < 0) return nullptr;

    std::vector<PackedRectangle> placements;
    if (!run_core([&](ErrorHandler& error) {
            // The argument order differs from the Python one: in_order comes before aspect and
            // growth here, but after them in args. bool and double convert to each other silently,
            // so the compiler would not catch a swap.
            placements = pack_rectangles(sizes, method, round_to_int64(max_size[0] * user_to_database),
                                         round_to_int64(max_size[1] * user_to_database), in_order != 0, aspect,
                                         growth, rotation != 0, error);
        }))
        return nullptr;

    // The slots start out null and are filled in order. An early return drops the list, which
    // copes with slots that are still null.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(placements.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < placements.size(); ++i) {
        const PackedRectangle& placed = placements[i];
        PyRef index = PyRef::steal(PyLong_FromUnsignedLongLong(placed.index));
        if (!index) return nullptr;
        PyRef position = PyRef::steal(vector2_to_numpy({to_user_units(placed.x), to_user_units(placed.y)}));
        // Whatever error the array creation left is replaced, so callers see MemoryError for this
        // step.
        if (!position) {
            PyErr_Clear();
            PyErr_SetString(PyExc_MemoryError, "Unable to create return array.");
            return nullptr;
        }
        // PyTuple_Pack takes its own references, which lets index and position release theirs at
        // the end of the pass and lets Py_True and Py_False be passed as borrowed.
        PyObject* item = PyTuple_Pack(3, index.get(), position.get(), placed.rotated ? Py_True : Py_False);
        if (!item) return nullptr;
        // The list takes over the reference to item, so item is not released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyMethodDef packing_methods[] = {
    {"_pack_rectangles", pack_rectangles_function, METH_VARARGS,
     "_pack_rectangles(sizes, method, max_size, aspect, growth, in_order, rotation)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions packing_registration(packing_methods);

}  // namespace

}  // namespace zelk::python
