/*
 * Gives Python a Rectangle type backed by a shared core rectangle. The constructor turns corners,
 * center and size into one checked integer box and hands a new core object to the Python instance.
 * The accessors fetch that object through core_of and read or change it in place, converting
 * lengths between user units and integer coordinates. prepare_rectangle joins these accessors with
 * the members shared by planar structures and fills the type object; a static registration passes
 * it to the registry together with the conversion functions.
 */
#include "geometry/RectangleObject.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "geometry/GeometryConverters.hpp"
#include "geometry/StructureMethods.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::Rectangle;

namespace {

bool rectangle_equal(const Rectangle& a, const Rectangle& b) { return a == b; }

// An omitted argument (null) and an explicit None count the same.
bool given(PyObject* object) { return object && object != Py_None; }

// Both ends of the 64-bit range are accepted. The comparison runs in 128 bits, so the value is not
// narrowed before it is tested.
bool fits(__int128 value) {
    return value >= std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max();
}

// Shared by the constructor and the rotation setter, so NaN and infinities get the same ValueError
// on both paths.
bool finite_rotation(double rotation) {
    if (std::isfinite(rotation)) return true;
    PyErr_SetString(PyExc_ValueError, "Argument 'rotation' must be a finite number.");
    return false;
}

int rectangle_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"corner1", "corner2", "center", "size", "rotation", nullptr};
    PyObject* corner1_arg = nullptr;
    PyObject* corner2_arg = nullptr;
    PyObject* center_arg = nullptr;
    PyObject* size_arg = nullptr;
    double rotation = 0.0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOd:Rectangle", const_cast<char**>(keywords), &corner1_arg,
                                     &corner2_arg, &center_arg, &size_arg, &rotation))
        return -1;
    bool has1 = given(corner1_arg), has2 = given(corner2_arg), has_size = given(size_arg);
    // A center alone fixes no extent, so Rectangle(center=(1, 1)) ends here.
    if (!has1 && !has2 && !has_size) {
        PyErr_SetString(PyExc_ValueError,
                        "Not enough arguments for 'Rectangle': please provide at least one corner or 'size'.");
        return -1;
    }
    Point corner1, corner2, center, size;
    if (!point_from_python(corner1_arg, "corner1", false, corner1) ||
        !point_from_python(corner2_arg, "corner2", false, corner2) ||
        !point_from_python(center_arg, "center", false, center) ||
        !point_from_python(size_arg, "size", false, size) || !finite_rotation(rotation))
        return -1;

    // Wide arithmetic: a corner mirrored through a distant center can leave
    // the 64-bit range.
    __int128 c1[2], c2[2];
    // Each axis is worked out by itself, and the order of the tests sets the priority: a size is
    // combined with corner1 if present, then with corner2, then with the center. Without a size,
    // two given corners are used as they are.
    for (size_t i = 0; i < 2; ++i) {
        __int128 w = std::llabs(size[i]);
        if (has_size) {
            if (has1) {
                c1[i] = corner1[i];
                c2[i] = c1[i] + w;
            } else if (has2) {
                c2[i] = corner2[i];
                // corner2 is the upper end here: corner2 = 10 with a size of 3 gives 7 to 10.
                c1[i] = c2[i] - w;
            } else {
                // An odd size cannot be halved in integers, so the extra unit goes to the lower
                // side: size 3 around center 0 gives (3 + 1) >> 1 = 2 below and 3 >> 1 = 1 above,
                // a box from -2 to 1.
                c1[i] = __int128(center[i]) - ((w + 1) >> 1);
                c2[i] = __int128(center[i]) + (w >> 1);
            }
        } else {
            // Corner 0 with center 2 mirrors to 2 * 2 - 0 = 4. At most one of the two lines
            // mirrors, because at least one corner is known here.
            c1[i] = has1 ? __int128(corner1[i]) : 2 * __int128(center[i]) - corner2[i];
            c2[i] = has2 ? __int128(corner2[i]) : 2 * __int128(center[i]) - corner1[i];
        }
    }
    Bounds box{};
    for (size_t i = 0; i < 2; ++i) {
        // Corners may come in any order, so each axis is sorted on its own before it is stored as
        // min and max.
        __int128 low = c1[i] < c2[i] ? c1[i] : c2[i];
        __int128 high = c1[i] < c2[i] ? c2[i] : c1[i];
        // The span is tested as well as the ends: with -6e18 and 6e18 both ends fit in 64 bits,
        // but the width of 1.2e19 does not.
        if (!fits(low) || !fits(high) || !fits(high - low)) {
            PyErr_SetString(PyExc_ValueError, "Rectangle exceeds the coordinate range.");
            return -1;
        }
        box.min[i] = static_cast<int64_t>(low);
        box.max[i] = static_cast<int64_t>(high);
    }
    std::shared_ptr<Rectangle> rectangle;
    // Installing comes last, so a call that fails on its arguments, range or construction returns
    // before touching the instance's core object.
    if (!guarded([&] { rectangle = std::make_shared<Rectangle>(box, rotation); })) return -1;
    install_core<Rectangle>(self, std::move(rectangle));
    return 0;
}

PyObject* rectangle_get_center(PyObject* self, void*) {
    const auto rectangle = core_of<Rectangle>(self);
    return rectangle ? point_to_numpy(rectangle->center()) : nullptr;
}

// The value is converted before the core object is fetched, so one that fails to convert leaves
// the rectangle unchanged. The other setters keep this order.
int rectangle_set_center(PyObject* self, PyObject* value, void*) {
    Point center;
    if (!point_from_python(value, "center", true, center)) return -1;
    const auto rectangle = core_of<Rectangle>(self);
    if (!rectangle) return -1;
    rectangle->set_center(center);
    return 0;
}

PyObject* rectangle_get_size(PyObject* self, void*) {
    const auto rectangle = core_of<Rectangle>(self);
    return rectangle ? point_to_numpy(rectangle->size()) : nullptr;
}

int rectangle_set_size(PyObject* self, PyObject* value, void*) {
    Point size;
    if (!point_from_python(value, "size", true, size)) return -1;
    const auto rectangle = core_of<Rectangle>(self);
    if (!rectangle) return -1;
    // The sign is dropped as in the constructor, so a width of -4 acts as 4.
    rectangle->set_size({std::llabs(size[0]), std::llabs(size[1])});
    return 0;
}

PyObject* rectangle_get_rotation(PyObject* self, void*) {
    const auto rectangle = core_of<Rectangle>(self);
    return rectangle ? PyFloat_FromDouble(rectangle->rotation()) : nullptr;
}

int rectangle_set_rotation(PyObject* self, PyObject* value, void*) {
    // Python passes a null value when the attribute is deleted, so null is refused before the
    // number check.
    if (!value || !PyNumber_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'rotation' must be a number.");
        return -1;
    }
    double rotation = PyFloat_AsDouble(value);
    // -1.0 is both a legal angle and the error result of PyFloat_AsDouble; the pending-error check
    // tells them apart.
    if ((rotation == -1.0 && PyErr_Occurred()) || !finite_rotation(rotation)) return -1;
    const auto rectangle = core_of<Rectangle>(self);
    if (!rectangle) return -1;
    rectangle->set_rotation(rotation);
    return 0;
}

// The closure is the axis.
PyObject* rectangle_get_mid(PyObject* self, void* closure) {
    const auto rectangle = core_of<Rectangle>(self);
    if (!rectangle) return nullptr;
    return PyFloat_FromDouble(to_user_units(rectangle->center()[closure ? 1 : 0]));
}

int rectangle_set_mid(PyObject* self, PyObject* value, void* closure) {
    size_t axis = closure ? 1 : 0;
    int64_t coordinate;
    if (!coordinate_from_python(value, axis ? "y_mid" : "x_mid", coordinate)) return -1;
    const auto rectangle = core_of<Rectangle>(self);
    if (!rectangle) return -1;
    // set_center takes both coordinates, so the current center is read first and one axis
    // replaced; the other keeps its value.
    Point center = rectangle->center();
    center[axis] = coordinate;
    rectangle->set_center(center);
    return 0;
}

constexpr const char* rectangle_doc =
    "Rectangle(corner1=None, corner2=None, center=None, size=None, rotation=0)\n--\n\n"
    "Rectangular geometric object.\n\n"
    "Args:\n"
    "    corner1 (Sequence[float]): First corner.\n"
    "    corner2 (Sequence[float]): Second corner, opposite to the first.\n"
    "    center (Sequence[float]): Center of the rectangle.\n"
    "    size (Sequence[float]): Width and height of the rectangle.\n"
    "    rotation (float): Rotation angle around the center (in degrees).\n\n"
    "At least one corner or the size must be given. With a single corner,\n"
    "the other is its mirror image through the center; with a size, the\n"
    "rectangle extends from the given corner or around the center.\n\n"
    "Example:\n"
    "    >>> rectangle = Rectangle((0, 0), (2, 1))\n"
    "    >>> rectangle.center\n"
    "    array([1. , 0.5])";

int prepare_rectangle() {
    CoreTypeSpec spec =
        core_type_spec<Rectangle, rectangle_equal>("zelphane.Rectangle", rectangle_doc, rectangle_init);
    spec.methods = {add_gds_property_method<Rectangle>()};
    for (const PyMethodDef& method : structure_methods()) spec.methods.push_back(method);
    // x_mid and y_mid share one getter and setter: a null closure means x, a non-null one y. The
    // pointer value 1 is a flag and must not be dereferenced.
    spec.getset = {
        {"center", rectangle_get_center, rectangle_set_center, "ndarray: Center of the rectangle.", nullptr},
        {"size", rectangle_get_size, rectangle_set_size, "ndarray: Size of the rectangle.", nullptr},
        {"rotation", rectangle_get_rotation, rectangle_set_rotation,
         "float: Rotation angle of rectangle (in degrees).", nullptr},
        {"x_mid", rectangle_get_mid, rectangle_set_mid, "float: Bounding box center in the x axis.", nullptr},
        {"y_mid", rectangle_get_mid, rectangle_set_mid, "float: Bounding box center in the y axis.",
         reinterpret_cast<void*>(1)},
        properties_getset<Rectangle>(),
        id_getset<Rectangle>(),
    };
    // With no source given, these members treat the Python object itself as the structure.
    for (const PyGetSetDef& entry : structure_bounds_getset()) spec.getset.push_back(entry);
    fill_core_type(rectangle_type, std::move(spec));
    return 0;
}

RegisterType register_rectangle(
    core_binding_taking<Rectangle, rectangle_to_python, core_take_to_python<Rectangle, &rectangle_type>>(
        &rectangle_type, "Rectangle", prepare_rectangle, TypeId::Rectangle));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here; the remaining fields start at zero until prepare_rectangle
// fills them.
PyTypeObject rectangle_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

PyObject* rectangle_to_python(const std::shared_ptr<Rectangle>& rectangle) {
    return core_to_python<Rectangle>(&rectangle_type, rectangle);
}

}  // namespace zelk::python
