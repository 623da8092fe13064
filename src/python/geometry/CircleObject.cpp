/*
 * Exposes the core Circle to Python as a type with a constructor, properties and the methods
 * shared by structures. Incoming values are converted to database-unit points or finite angles and
 * checked before the core shape is touched, and getters turn lengths back into user units. The
 * constructor and both radius setters keep one rule: the inner radius stays strictly below the
 * outer one on each axis. At load the type is registered together with its conversion functions,
 * and prepare_circle fills in its slots, methods and properties.
 */
#include "geometry/CircleObject.hpp"

#include <cmath>
#include <cstdint>

#include "geometry/GeometryConverters.hpp"
#include "geometry/StructureDispatch.hpp"
#include "geometry/StructureMethods.hpp"
#include "object/Converters.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

using zelk::Circle;

namespace {

constexpr const char* radius_order_message = "Inner radius larger or equal to outer radius.";

// A named function for exactly two Circles, because prepare_circle passes it to core_type_spec as
// a template argument.
bool circle_equal(const Circle& a, const Circle& b) { return structures_equal(a, b); }

// Compares in database units, strictly and on both axes. Inner (8, 5) with outer (10, 5) is
// refused because 5 is not below 5, and an inner radius of 0 still needs an outer one above 0.
bool inner_below(const Point& inner, const Point& radius) {
    if (inner[0] < radius[0] && inner[1] < radius[1]) return true;
    PyErr_SetString(PyExc_ValueError, radius_order_message);
    return false;
}

// Angles feed the discretisation; infinite or NaN ones have no shape.
bool finite_angles(const Vec2& angles, const char* name) {
    if (std::isfinite(angles[0]) && std::isfinite(angles[1])) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite number.", name);
    return false;
}

// The vector is returned by value, so a pending error is the only sign of a failed read, and none
// may be pending on entry. out is written only when both angles are finite.
bool sector_from_python(PyObject* object, bool required, Vec2& out) {
    Vec2 sector = vector_from_python(object, "sector", required);
    if (PyErr_Occurred() || !finite_angles(sector, "sector")) return false;
    out = sector;
    return true;
}

int circle_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"radius", "center", "inner_radius", "sector", "rotation", "min_evals", nullptr};
    PyObject* radius_arg = nullptr;
    PyObject* center_arg = nullptr;
    PyObject* inner_arg = nullptr;
    PyObject* sector_arg = nullptr;
    double rotation = 0.0;
    int min_evals = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOdi:Circle", const_cast<char**>(keywords), &radius_arg,
                                     &center_arg, &inner_arg, &sector_arg, &rotation, &min_evals))
        return -1;
    Point radius, center, inner;
    Vec2 sector;
    // inner_below comes last because it needs both radii converted. The rotation is a single
    // number, passed twice to reuse the check for pairs.
    if (!scalar_or_point_from_python(radius_arg, "radius", true, radius) ||
        !point_from_python(center_arg, "center", false, center) ||
        !scalar_or_point_from_python(inner_arg, "inner_radius", false, inner) ||
        !sector_from_python(sector_arg, false, sector) || !finite_angles({rotation, rotation}, "rotation") ||
        !inner_below(inner, radius))
        return -1;
    std::shared_ptr<Circle> circle;
    if (!guarded([&] {
            // A negative min_evals becomes 0. A bare cast to unsigned would wrap instead, turning
            // -5 into 4294967291 points.
            circle = std::make_shared<Circle>(center, radius, inner, sector, rotation,
                                              static_cast<uint32_t>(min_evals < 0 ? 0 : min_evals));
        }))
        return -1;
    // Reached only once the core shape exists, so a failed call returns before it changes self.
    install_core<Circle>(self, std::move(circle));
    return 0;
}

// Equal semi-axes read as one number.
PyObject* semi_axes_to_python(const Point& axes) {
    // The comparison is exact, in database units: a radius given as (10, 10) reads back as the
    // number 10.0, while (10, 5) reads back as an array.
    if (axes[0] == axes[1]) return PyFloat_FromDouble(to_user_units(axes[0]));
    return point_to_numpy(axes);
}

PyObject* circle_get_radius(PyObject* self, void*) {
    const auto circle = core_of<Circle>(self);
    return circle ? semi_axes_to_python(circle->radius()) : nullptr;
}

// The new radius is checked against the current inner one, so the order of assignments matters. To
// grow a ring from radius 10, inner 8 to radius 20, inner 15, set the radius first; inner 15 would
// be refused against 10.
int circle_set_radius(PyObject* self, PyObject* value, void*) {
    Point radius;
    if (!scalar_or_point_from_python(value, "radius", true, radius)) return -1;
    const auto circle = core_of<Circle>(self);
    if (!circle || !inner_below(circle->inner_radius(), radius)) return -1;
    circle->set_radius(radius);
    return 0;
}

PyObject* circle_get_inner_radius(PyObject* self, void*) {
    const auto circle = core_of<Circle>(self);
    return circle ? semi_axes_to_python(circle->inner_radius()) : nullptr;
}

// The mirror of the radius setter. To shrink a ring from radius 10, inner 8 to radius 5, inner 3,
// set the inner radius first, since radius 5 would be refused against 8.
int circle_set_inner_radius(PyObject* self, PyObject* value, void*) {
    Point inner;
    if (!scalar_or_point_from_python(value, "inner_radius", true, inner)) return -1;
    const auto circle = core_of<Circle>(self);
    if (!circle || !inner_below(inner, circle->radius())) return -1;
    circle->set_inner_radius(inner);
    return 0;
}

PyObject* circle_get_center(PyObject* self, void*) {
    const auto circle = core_of<Circle>(self);
    return circle ? point_to_numpy(circle->center()) : nullptr;
}

int circle_set_center(PyObject* self, PyObject* value, void*) {
    Point center;
    if (!point_from_python(value, "center", true, center)) return -1;
    const auto circle = core_of<Circle>(self);
    if (!circle) return -1;
    circle->set_center(center);
    return 0;
}

PyObject* circle_get_sector(PyObject* self, void*) {
    const auto circle = core_of<Circle>(self);
    return circle ? vector2_to_numpy(circle->sector()) : nullptr;
}

int circle_set_sector(PyObject* self, PyObject* value, void*) {
    Vec2 sector;
    // Required here, whereas the constructor lets the sector be left out.
    if (!sector_from_python(value, true, sector)) return -1;
    const auto circle = core_of<Circle>(self);
    if (!circle) return -1;
    circle->set_sector(sector);
    return 0;
}

PyObject* circle_get_rotation(PyObject* self, void*) {
    const auto circle = core_of<Circle>(self);
    return circle ? PyFloat_FromDouble(circle->rotation()) : nullptr;
}

int circle_set_rotation(PyObject* self, PyObject* value, void*) {
    // CPython calls a setter with a null value for "del circle.rotation", so null is caught before
    // it is used as an object. The number check turns away strings and the like with a message
    // naming the property.
    if (!value || !PyNumber_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "'rotation' must be a number.");
        return -1;
    }
    double rotation = PyFloat_AsDouble(value);
    // -1 is a valid rotation, so the error state is consulted before it is taken for a failure.
    // Infinity and NaN convert without error and are stopped by finite_angles.
    if ((rotation == -1.0 && PyErr_Occurred()) || !finite_angles({rotation, rotation}, "rotation")) return -1;
    const auto circle = core_of<Circle>(self);
    if (!circle) return -1;
    circle->set_rotation(rotation);
    return 0;
}

PyObject* circle_get_min_evals(PyObject* self, void*) {
    const auto circle = core_of<Circle>(self);
    return circle ? PyLong_FromUnsignedLong(circle->min_evals()) : nullptr;
}

int circle_set_min_evals(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "min_evals")) return -1;
    // Takes integers and objects with __index__ but raises TypeError for floats, so 12.5 is
    // refused, not cut to 12.
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) return -1;
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // A value beyond long long also returns -1, but with overflow set and no exception, so it
    // passes this test and is sorted out by its sign below.
    if (count == -1 && PyErr_Occurred()) return -1;
    // The largest value accepted is 4294967295. 2**32 fits in count and fails the comparison,
    // while 2**70 is caught by the overflow flag.
    if (overflow > 0 || count > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "'min_evals' value is out of range.");
        return -1;
    }
    const auto circle = core_of<Circle>(self);
    if (!circle) return -1;
    // Negative values become 0 as in the constructor, even ones too large for long long such as
    // -2**70, for which overflow is -1.
    circle->set_min_evals(overflow < 0 || count < 0 ? 0 : static_cast<uint32_t>(count));
    return 0;
}

// The closure is the axis.
PyObject* circle_get_mid(PyObject* self, void* closure) {
    const auto circle = core_of<Circle>(self);
    if (!circle) return nullptr;
    // x_mid is registered with a null closure and y_mid with a non-null one, so the closure serves
    // only as a flag and is never dereferenced.
    return PyFloat_FromDouble(to_user_units(circle->center()[closure ? 1 : 0]));
}

int circle_set_mid(PyObject* self, PyObject* value, void* closure) {
    size_t axis = closure ? 1 : 0;
    int64_t coordinate;
    if (!coordinate_from_python(value, axis ? "y_mid" : "x_mid", coordinate)) return -1;
    const auto circle = core_of<Circle>(self);
    if (!circle) return -1;
    // Works on a copy of the center so that the other coordinate is kept: with center (-3, 4),
    // setting x_mid to 5 gives (5, 4).
    Point center = circle->center();
    center[axis] = coordinate;
    circle->set_center(center);
    return 0;
}

constexpr const char* circle_doc =
    "Circle(radius, center=(0, 0), inner_radius=None, sector=(0, 0), rotation=0, min_evals=0)\n--\n\n"
    "Circular primitives, including circles, ellipses, rings and sectors.\n\n"
    "Args:\n"
    "    radius (float | Sequence[float]): Circle radius, or the two semi-axes\n"
    "      of an ellipse.\n"
    "    center (Sequence[float]): Center of the circle.\n"
    "    inner_radius (float | Sequence[float]): Inner radius of a ring.\n"
    "    sector (Sequence[float]): Initial and final angles (in degrees) of a\n"
    "      circular sector; equal angles give the full shape.\n"
    "    rotation (float): Rotation angle of an elliptical shape (in degrees).\n"
    "    min_evals (int): Minimal number of points used to convert arcs to\n"
    "      polygonal lines.\n\n"
    "Example:\n"
    "    >>> ring = Circle(10, center=(-3, 4), inner_radius=8)\n"
    "    >>> half_ellipse = Circle((10, 5), sector=(0, 180))";

int prepare_circle() {
    CoreTypeSpec spec = core_type_spec<Circle, circle_equal>("zelphane.Circle", circle_doc, circle_init);
    spec.methods = {add_gds_property_method<Circle>()};
    // Appended after the assignment above, which replaces the list as a whole. The bounds
    // properties further down follow the same order for the same reason.
    for (const PyMethodDef& method : structure_methods()) spec.methods.push_back(method);
    spec.getset = {
        {"radius", circle_get_radius, circle_set_radius, "ndarray: Circle radius.", nullptr},
        {"inner_radius", circle_get_inner_radius, circle_set_inner_radius, "ndarray: Inner radius of a ring.",
         nullptr},
        {"center", circle_get_center, circle_set_center, "ndarray: Center of the circle.", nullptr},
        {"sector", circle_get_sector, circle_set_sector, "ndarray: Initial and final angles of a circular sector.",
         nullptr},
        {"rotation", circle_get_rotation, circle_set_rotation,
         "float: Rotation angle of an elliptical shape (in degrees).", nullptr},
        {"min_evals", circle_get_min_evals, circle_set_min_evals,
         "int: Minimal number of points used to convert arcs in this shape to polygonal lines.", nullptr},
        {"x_mid", circle_get_mid, circle_set_mid, "float: Bounding box center in the x axis.", nullptr},
        {"y_mid", circle_get_mid, circle_set_mid, "float: Bounding box center in the y axis.",
         reinterpret_cast<void*>(1)},
        properties_getset<Circle>(),
        id_getset<Circle>(),
    };
    for (const PyGetSetDef& entry : structure_bounds_getset()) spec.getset.push_back(entry);
    // spec is moved from here and must not be used afterwards.
    fill_core_type(circle_type, std::move(spec));
    return 0;
}

// Takes only the address of circle_type, which is why the type can be defined further down.
// prepare_circle is passed as a function for the registry to call, not called in this expression.
RegisterType register_circle(core_binding_taking<Circle, circle_to_python, core_take_to_python<Circle, &circle_type>>(
    &circle_type, "Circle", prepare_circle, TypeId::Circle));

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set and the other slots start as zero, hence the silenced warning. The
// type is not usable until prepare_circle has filled it.
PyTypeObject circle_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Stands outside the unnamed namespace so that other source files can wrap a Circle too; the
// registration above uses the same function.
PyObject* circle_to_python(const std::shared_ptr<Circle>& circle) {
    return core_to_python<Circle>(&circle_type, circle);
}

}  // namespace zelk::python
