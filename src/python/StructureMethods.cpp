#include "StructureMethods.hpp"

#include <cmath>
#include <limits>

#include "ErrorConversion.hpp"
#include "GeometryConverters.hpp"
#include "Registry.hpp"
#include "files/ClassRecord.hpp"
#include "geometry/Polygon.hpp"

namespace zelk::python {

namespace {

constexpr const char* unrecognized_message = "Unrecognized structure type.";

// The binding of a planar structure class; null for any other.
const TypeBinding* planar_binding(const TypeBinding* binding) {
    if (!binding) return nullptr;
    const ClassRecord* record = find_class_record(static_cast<uint8_t>(binding->core_type));
    return record && record->category == ClassCategory::planar_structure ? binding : nullptr;
}

std::shared_ptr<Structure> structure_or_raise(PyObject* self) {
    std::shared_ptr<Structure> structure = structure_from_python(self);
    if (!structure) PyErr_SetString(PyExc_RuntimeError, unrecognized_message);
    return structure;
}

// Angles and factors reach trigonometry and integer rounding in the core.
bool finite_argument(double value, const char* name) {
    if (std::isfinite(value)) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite number.", name);
    return false;
}

// Runs a core call that reports through a fresh handler; true when it
// finished without leaving a Python exception.
template <typename F>
bool run_core(F&& call) {
    ErrorHandler error;
    if (!guarded([&] { call(error); })) return false;
    return !error_handler_to_python(error);
}

PyObject* return_self(PyObject* self) { return Py_NewRef(self); }

PyObject* structure_copy(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    std::shared_ptr<Structure> copy;
    if (!guarded([&] { copy = structure->copy(); })) return nullptr;
    return structure_to_python(copy);
}

PyObject* structure_deepcopy(PyObject* self, PyObject*, PyObject*) { return structure_copy(self, nullptr); }

PyObject* structure_area(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    Int128 area;
    if (!run_core([&](ErrorHandler& error) { area = structure->area(error); })) return nullptr;
    double magnitude = static_cast<double>(area.magnitude());
    return PyFloat_FromDouble((area.negative() ? -magnitude : magnitude) / 1e10);
}

PyObject* structure_perimeter(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    int64_t perimeter = 0;
    if (!run_core([&](ErrorHandler& error) { perimeter = structure->perimeter(error); })) return nullptr;
    return PyFloat_FromDouble(static_cast<double>(perimeter) / 1e5);
}

PyObject* structure_bounds(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    Bounds bounds{};
    if (!run_core([&](ErrorHandler& error) { bounds = structure->bounds(error); })) return nullptr;
    return bounds_to_python(bounds);
}

PyObject* structure_to_polygon(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    std::shared_ptr<Polygon> polygon;
    if (!run_core([&](ErrorHandler& error) { polygon = std::make_shared<Polygon>(structure->to_polygon(error)); }))
        return nullptr;
    return structure_to_python(polygon);
}

PyObject* structure_transform(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"translation", "rotation", "scaling", "x_reflection", nullptr};
    PyObject* translation_arg = nullptr;
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Oddp:transform", const_cast<char**>(keywords),
                                     &translation_arg, &rotation, &scaling, &x_reflection))
        return nullptr;
    Point translation{0, 0};
    if (!point_from_python(translation_arg, "translation", false, translation)) return nullptr;
    if (!finite_argument(rotation, "rotation") || !finite_argument(scaling, "scaling")) return nullptr;
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    if (!run_core([&](ErrorHandler& error) {
            structure->transform(translation, rotation, scaling, x_reflection != 0, error);
        }))
        return nullptr;
    return return_self(self);
}

PyObject* structure_translate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"translation", nullptr};
    PyObject* translation_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:translate", const_cast<char**>(keywords), &translation_arg))
        return nullptr;
    Point translation{0, 0};
    if (!point_from_python(translation_arg, "translation", true, translation)) return nullptr;
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    if (!run_core([&](ErrorHandler& error) { structure->translate(translation, error); })) return nullptr;
    return return_self(self);
}

PyObject* structure_rotate(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"rotation", "center", nullptr};
    double rotation = 0.0;
    PyObject* center_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|O:rotate", const_cast<char**>(keywords), &rotation,
                                     &center_arg))
        return nullptr;
    Point center{0, 0};
    if (!point_from_python(center_arg, "center", false, center)) return nullptr;
    if (!finite_argument(rotation, "rotation")) return nullptr;
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    if (!run_core([&](ErrorHandler& error) { structure->rotate(rotation, center, error); })) return nullptr;
    return return_self(self);
}

PyObject* structure_scale(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"scaling", "center", nullptr};
    double scaling = 1.0;
    PyObject* center_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|O:scale", const_cast<char**>(keywords), &scaling,
                                     &center_arg))
        return nullptr;
    Point center{0, 0};
    if (!point_from_python(center_arg, "center", false, center)) return nullptr;
    if (!finite_argument(scaling, "scaling")) return nullptr;
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    if (!run_core([&](ErrorHandler& error) { structure->scale(scaling, center, error); })) return nullptr;
    return return_self(self);
}

PyObject* structure_mirror(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"axis_endpoint", "axis_origin", nullptr};
    PyObject* endpoint_arg = nullptr;
    PyObject* origin_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:mirror", const_cast<char**>(keywords), &endpoint_arg,
                                     &origin_arg))
        return nullptr;
    // The default axis is horizontal through the origin point: one database
    // unit along +x fixes its direction.
    Point endpoint{1, 0};
    Point origin{0, 0};
    if (endpoint_arg && !point_from_python(endpoint_arg, "axis_endpoint", true, endpoint)) return nullptr;
    if (origin_arg && !point_from_python(origin_arg, "axis_origin", true, origin)) return nullptr;
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    if (!run_core([&](ErrorHandler& error) { structure->mirror(endpoint, origin, error); })) return nullptr;
    return return_self(self);
}

PyObject* structure_repr_svg(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    std::string svg;
    if (!run_core([&](ErrorHandler& error) { svg = structure->svg("", false, error); })) return nullptr;
    return utf8_to_python(svg);
}

// Bounds attributes: the closure holds the index into (min x, min y, max x,
// max y) or, for the middles, the axis.
constexpr const char* bound_names[] = {"x_min", "y_min", "x_max", "y_max"};
constexpr const char* mid_names[] = {"x_mid", "y_mid"};

int index_of(void* closure) { return static_cast<int>(reinterpret_cast<intptr_t>(closure)); }

void* closure_of(int index) { return reinterpret_cast<void*>(static_cast<intptr_t>(index)); }

bool structure_bounds_of(const std::shared_ptr<Structure>& structure, Bounds& bounds) {
    return run_core([&](ErrorHandler& error) { bounds = structure->bounds(error); });
}

int64_t bound_value(const Bounds& bounds, int index) {
    const Point& corner = index < 2 ? bounds.min : bounds.max;
    return corner[static_cast<size_t>(index % 2)];
}

// Moves the structure along one axis by target - current, refusing a
// distance that does not fit in 64 bits.
int move_along(const std::shared_ptr<Structure>& structure, int axis, __int128 distance) {
    if (distance > std::numeric_limits<int64_t>::max() || distance < std::numeric_limits<int64_t>::min()) {
        PyErr_SetString(PyExc_ValueError, "Translation exceeds the coordinate range.");
        return -1;
    }
    Point translation{0, 0};
    translation[static_cast<size_t>(axis)] = static_cast<int64_t>(distance);
    return run_core([&](ErrorHandler& error) { structure->translate(translation, error); }) ? 0 : -1;
}

PyObject* structure_get_bound(PyObject* self, void* closure) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    Bounds bounds{};
    if (!structure_bounds_of(structure, bounds)) return nullptr;
    return PyFloat_FromDouble(static_cast<double>(bound_value(bounds, index_of(closure))) / 1e5);
}

int structure_set_bound(PyObject* self, PyObject* value, void* closure) {
    int index = index_of(closure);
    int64_t target;
    if (!coordinate_from_python(value, bound_names[index], target)) return -1;
    auto structure = structure_or_raise(self);
    if (!structure) return -1;
    Bounds bounds{};
    if (!structure_bounds_of(structure, bounds)) return -1;
    return move_along(structure, index % 2, __int128(target) - bound_value(bounds, index));
}

PyObject* structure_get_mid(PyObject* self, void* closure) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    Bounds bounds{};
    if (!structure_bounds_of(structure, bounds)) return nullptr;
    auto axis = static_cast<size_t>(index_of(closure));
    // The sum is formed in integers before halving, so odd spans keep their half unit.
    __int128 sum = __int128(bounds.min[axis]) + bounds.max[axis];
    return PyFloat_FromDouble(static_cast<double>(sum) * 0.5 / 1e5);
}

int structure_set_mid(PyObject* self, PyObject* value, void* closure) {
    int axis = index_of(closure);
    int64_t target;
    if (!coordinate_from_python(value, mid_names[axis], target)) return -1;
    auto structure = structure_or_raise(self);
    if (!structure) return -1;
    Bounds bounds{};
    if (!structure_bounds_of(structure, bounds)) return -1;
    __int128 middle = (__int128(bounds.min[static_cast<size_t>(axis)]) + bounds.max[static_cast<size_t>(axis)]) / 2;
    return move_along(structure, axis, __int128(target) - middle);
}

}  // namespace

std::shared_ptr<Structure> structure_from_python(PyObject* object) {
    if (!object) return nullptr;
    const TypeBinding* binding = planar_binding(find_python_binding(object));
    return binding ? std::static_pointer_cast<Structure>(binding->from_python(object)) : nullptr;
}

PyObject* structure_to_python(const std::shared_ptr<Structure>& structure) {
    if (structure)
        if (const TypeBinding* binding = planar_binding(find_core_binding(structure->type_id())))
            return binding->to_python(structure);
    PyErr_SetString(PyExc_RuntimeError, unrecognized_message);
    return nullptr;
}

std::vector<PyMethodDef> structure_methods() {
    return {
        {"copy", structure_copy, METH_NOARGS, "copy(self)\n--\n\nCreate a copy of this structure."},
        {"__copy__", structure_copy, METH_NOARGS, "__copy__(self)\n--\n\nCreate a copy of this structure."},
        {"__deepcopy__", method_cast(structure_deepcopy), METH_VARARGS | METH_KEYWORDS,
         "__deepcopy__(self, memo)\n--\n\nCreate a copy of this structure."},
        {"area", structure_area, METH_NOARGS, "area(self)\n--\n\nArea of this structure.\n\nReturns:\n    float"},
        {"perimeter", structure_perimeter, METH_NOARGS,
         "perimeter(self)\n--\n\nPerimeter of this structure.\n\nReturns:\n    float"},
        {"bounds", structure_bounds, METH_NOARGS,
         "bounds(self)\n--\n\nBounding box of this structure.\n\n"
         "Returns:\n    tuple[ndarray, ndarray]: Lower and upper corners."},
        {"to_polygon", structure_to_polygon, METH_NOARGS,
         "to_polygon(self)\n--\n\nA new polygon with the shape of this structure.\n\nReturns:\n    Polygon"},
        {"transform", method_cast(structure_transform), METH_VARARGS | METH_KEYWORDS,
         "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"
         "Apply a transformation to this structure:\n"
         "self = translate(rotate(mirror(scale(self))))\n\n"
         "Args:\n"
         "    translation (Sequence[float]): Translation vector.\n"
         "    rotation (float): Rotation angle (in degrees) about the origin.\n"
         "    scaling (float): Magnification factor.\n"
         "    x_reflection (bool): Reflect across the x axis.\n\n"
         "Returns:\n    This structure."},
        {"translate", method_cast(structure_translate), METH_VARARGS | METH_KEYWORDS,
         "translate(self, translation)\n--\n\nTranslate this structure.\n\n"
         "Args:\n    translation (Sequence[float]): Translation vector.\n\nReturns:\n    This structure."},
        {"rotate", method_cast(structure_rotate), METH_VARARGS | METH_KEYWORDS,
         "rotate(self, rotation, center=(0, 0))\n--\n\nRotate this structure around a specific center.\n\n"
         "Args:\n    rotation (float): Rotation angle (in degrees).\n"
         "    center (Sequence[float]): Center of rotation.\n\nReturns:\n    This structure."},
        {"scale", method_cast(structure_scale), METH_VARARGS | METH_KEYWORDS,
         "scale(self, scaling, center=(0, 0))\n--\n\nScale this structure.\n\n"
         "Args:\n    scaling (float): Magnification factor.\n"
         "    center (Sequence[float]): Center of scaling.\n\nReturns:\n    This structure."},
        {"mirror", method_cast(structure_mirror), METH_VARARGS | METH_KEYWORDS,
         "mirror(self, axis_endpoint=(1, 0), axis_origin=(0, 0))\n--\n\nMirror this structure.\n\n"
         "Args:\n    axis_endpoint (Sequence[float]): Second point of the mirror axis.\n"
         "    axis_origin (Sequence[float]): First point of the mirror axis.\n\nReturns:\n    This structure."},
        {"_repr_svg_", structure_repr_svg, METH_NOARGS,
         "_repr_svg_(self)\n--\n\nSVG representation of this structure.\n\nReturns:\n    str"},
    };
}

std::vector<PyGetSetDef> structure_bounds_getset() {
    return {
        {"x_min", structure_get_bound, structure_set_bound, "float: Lower bound in the x axis.", closure_of(0)},
        {"y_min", structure_get_bound, structure_set_bound, "float: Lower bound in the y axis.", closure_of(1)},
        {"x_max", structure_get_bound, structure_set_bound, "float: Upper bound in the x axis.", closure_of(2)},
        {"y_max", structure_get_bound, structure_set_bound, "float: Upper bound in the y axis.", closure_of(3)},
    };
}

std::vector<PyGetSetDef> structure_mid_getset() {
    return {
        {"x_mid", structure_get_mid, structure_set_mid, "float: Bounding box center in the x axis.", closure_of(0)},
        {"y_mid", structure_get_mid, structure_set_mid, "float: Bounding box center in the y axis.", closure_of(1)},
    };
}

}  // namespace zelk::python
