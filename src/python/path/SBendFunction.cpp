// The module function s_bend_length: the length an S bend of circular arcs
// needs for a lateral offset.
#include <cmath>

#include "geometry/GeometryConverters.hpp"
#include "geometry/Transform.hpp"
#include "object/ConfigObject.hpp"
#include "object/Converters.hpp"
#include "object/Registry.hpp"
#include "path/SBendLength.hpp"

namespace zelk::python {

namespace {

// Converts the arguments to database units, runs the integer calculation in the s_bend_length
// overload called below, and converts the result back to user units. Only the magnitude of the
// offset is used, so -3 and 3 give the same length. On failure it returns nullptr with a Python
// error set.
PyObject* s_bend_length_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"offset", "radius", "meander", nullptr};
    double offset = 0;
    PyObject* radius_arg = nullptr;
    int meander = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|Op:s_bend_length", const_cast<char**>(keywords), &offset,
                                     &radius_arg, &meander))
        return nullptr;
    // Offsets past the 64-bit range saturate: they are far beyond four radii.
    const int64_t a = round_to_int64(std::fabs(offset) * user_to_database);
    // One PyRef serves both branches: an argument is borrowed from the caller, while the
    // configured default arrives as a new reference that must be released here.
    PyRef radius;
    if (radius_arg && radius_arg != Py_None) {
        radius = PyRef::borrow(radius_arg);
    } else {
        radius = PyRef::steal(config_default_kwarg("radius", nullptr, true));
        if (!radius) return nullptr;
    }
    const double radius_value = PyFloat_AsDouble(radius.get());
    // -1.0 is also a legal float, so PyErr_Occurred decides whether the conversion failed. A real
    // radius of -1.0 goes on to the sign test.
    if (radius_value == -1.0 && PyErr_Occurred()) return nullptr;
    // NaN rounds to 0 and is refused with the non-positive radii.
    if (round_to_int64(radius_value * user_to_database) <= 0) {
        PyErr_SetString(PyExc_ValueError, "Arc radius must be positive.");
        return nullptr;
    }
    int64_t b = 0;
    // A huge radius passes the test above, because rounding saturates; this conversion can still
    // refuse it.
    if (!to_database_units(radius_value, "radius", b)) return nullptr;
    const int64_t length = s_bend_length(a, b, meander != 0, current_settings().grid);
    return PyFloat_FromDouble(to_user_units(length));
}

// A function with keywords has three parameters, one more than PyCFunction, hence the casts;
// METH_KEYWORDS makes Python pass the third. The row of null pointers ends the table.
PyMethodDef s_bend_methods[] = {
    {"s_bend_length", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(s_bend_length_function)),
     METH_VARARGS | METH_KEYWORDS,
     "s_bend_length(offset, radius=None, meander=True)\n--\n\n"
     "Length of an S bend of circular arcs for a lateral offset.\n\n"
     "Args:\n"
     "    offset (float): Lateral offset; its sign does not matter.\n"
     "    radius (float | None): Arc radius; None takes\n"
     "      'config.default_kwargs[\"radius\"]'.\n"
     "    meander (bool): Whether offsets between 2 and 4 radii use arcs\n"
     "      turning more than 90 degrees instead of the full 2 radii.\n\n"
     "Returns:\n"
     "    float: Length along the bend's axis, rounded up to the grid."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions s_bend_registration(s_bend_methods);

}  // namespace

}  // namespace zelk::python
