/*
 * Supplies the finite-number check and the docstrings that the method templates in the header
 * share between adapters.
 */
#include "geometry/TransformMethods.hpp"

#include <cmath>

namespace zelk::python {

// NaN and both infinities are refused, including a Python literal such as 1e400, which is already
// infinite when it arrives. On false a ValueError naming the argument is pending, and the caller
// must return nullptr.
bool finite_argument(double value, const char* name) {
    if (std::isfinite(value)) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite number.", name);
    return false;
}

// The order must match the indexes docs[0] to docs[4] in transform_methods, which keeps the array
// in a static because the method table stores bare pointers into these strings. The noun must not
// be null; "label" yields "Translate this label."
std::array<std::string, 5> transform_docs(const char* noun) {
    const std::string n = noun;
    const std::string self = "Returns:\n    This " + n + ".";
    return {
        "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"
        "Apply a transformation to this " + n + ": \n"
        "self = translate(rotate(mirror(scale(self))))\n\n"
        "Args:\n"
        "    translation (Sequence[float]): Translation vector.\n"
        "    rotation (float): Rotation angle (in degrees) about the origin.\n"
        "    scaling (float): Magnification factor.\n"
        "    x_reflection (bool): Reflect across the x axis.\n\n" + self,
        "translate(self, translation)\n--\n\nTranslate this " + n + ".\n\n"
        "Args:\n    translation (Sequence[float]): Translation vector.\n\n" + self,
        "rotate(self, rotation, center=(0, 0))\n--\n\nRotate this " + n + " around a specific center.\n\n"
        "Args:\n    rotation (float): Rotation angle (in degrees).\n"
        "    center (Sequence[float]): Center of rotation.\n\n" + self,
        "scale(self, scaling, center=(0, 0))\n--\n\nScale this " + n + ".\n\n"
        "Args:\n    scaling (float): Magnification factor.\n"
        "    center (Sequence[float]): Center of scaling.\n\n" + self,
        "mirror(self, axis_endpoint=(1, 0), axis_origin=(0, 0))\n--\n\nMirror this " + n + ".\n\n"
        "Args:\n    axis_endpoint (Sequence[float]): Second point of the mirror axis.\n"
        "    axis_origin (Sequence[float]): First point of the mirror axis.\n\n" + self,
    };
}

}  // namespace zelk::python
