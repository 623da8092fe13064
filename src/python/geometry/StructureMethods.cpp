/*
 * Implements the Python members that planar structure types share, written once against a shared
 * Structure pointer. A call first resolves the Python object to a structure, then takes the
 * current settings and runs the core operation through a wrapper whose false result becomes a null
 * or -1 return. The bound and middle setters do not reshape anything: they measure the bounds,
 * work out a distance and translate the structure. Conversion in both directions goes through the
 * type bindings, filtered to classes of the planar category.
 */
#include "geometry/StructureMethods.hpp"

#include <array>
#include <cmath>
#include <deque>
#include <limits>

#include "files/ClassRecord.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/TransformMethods.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"

namespace zelk::python {

namespace {

// Used in both directions: for a Python object without a planar binding and for a core structure
// whose class has none.
constexpr const char* unrecognized_message = "Unrecognized structure type.";

// The binding of a planar structure class; null for any other.
const TypeBinding* planar_binding(const TypeBinding* binding) {
    // Null is let through so that the result of a failed lookup can be passed straight in.
    if (!binding) return nullptr;
    const ClassRecord* record = find_class_record(static_cast<uint8_t>(binding->core_type));
    return record && record->category == ClassCategory::planar_structure ? binding : nullptr;
}

// The binding of the planar structure class of a core type id, from a table
// made once (the bindings and class records are fixed by then).
const TypeBinding* planar_core_binding(uint8_t type_id) {
    // The first call fills the table, so a binding registered after it would not be seen. The 256
    // entries cover the whole uint8_t range, which is why the index needs no range check.
    static const std::array<const TypeBinding*, 256> table = [] {
        std::array<const TypeBinding*, 256> made{};
        for (size_t id = 0; id < made.size(); ++id)
            made[id] = planar_binding(find_core_binding(static_cast<uint8_t>(id)));
        return made;
    }();
    return table[type_id];
}

// structure_from_python stays silent on a foreign object; this wrapper adds the Python error, so
// callers can simply return their failure value.
std::shared_ptr<Structure> structure_or_raise(PyObject* self) {
    std::shared_ptr<Structure> structure = structure_from_python(self);
    if (!structure) PyErr_SetString(PyExc_RuntimeError, unrecognized_message);
    return structure;
}

PyObject* structure_copy(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    const Settings settings = current_settings();
    std::shared_ptr<Structure> copy;
    // copy takes no ErrorHandler, so it runs under guarded and not under run_core like the other
    // core calls here.
    if (!guarded([&] { copy = structure->copy(settings); })) return nullptr;
    return structure_to_python(copy);
}

// The memo argument is ignored, so the result is the same as that of copy.
PyObject* structure_deepcopy(PyObject* self, PyObject*, PyObject*) { return structure_copy(self, nullptr); }

PyObject* structure_area(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    Int128 area;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) { area = structure->area(settings, error); })) return nullptr;
    // The 128-bit area is converted as magnitude and sign separately. A magnitude above 2^53 may
    // be rounded, since a double holds no more exact integer digits.
    double magnitude = static_cast<double>(area.magnitude());
    return PyFloat_FromDouble(to_user_area(area.negative() ? -magnitude : magnitude));
}

PyObject* structure_perimeter(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    // The core measures in whole coordinate units; the conversion to user units happens once, on
    // the finished sum.
    int64_t perimeter = 0;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) { perimeter = structure->perimeter(settings, error); })) return nullptr;
    return PyFloat_FromDouble(to_user_units(perimeter));
}

PyObject* structure_bounds(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    Bounds bounds{};
    if (!structure_bounds_now(structure, bounds)) return nullptr;
    return bounds_to_python(bounds);
}

PyObject* structure_to_polygon(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    std::shared_ptr<Polygon> polygon;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) {
            polygon = std::make_shared<Polygon>(structure->to_polygon(settings, error));
        }))
        return nullptr;
    // The pointer to Polygon converts to a temporary pointer to Structure, so the rvalue overload
    // is chosen. The local variable remains an owner until this function returns.
    return structure_to_python(polygon);
}

// Adapter for transform_methods: it inherits the moves and adds the noun and the way to reach the
// structure from a Python object. Since target raises on failure, an empty result already has its
// Python error.
struct StructureTransforms : StructureMoves {
    static constexpr const char* noun = "structure";
    static std::shared_ptr<Structure> target(PyObject* self) { return structure_or_raise(self); }
};

// Jupyter calls a method of this name to display an object as an image.
PyObject* structure_repr_svg(PyObject* self, PyObject*) {
    auto structure = structure_or_raise(self);
    if (!structure) return nullptr;
    std::string svg;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) { svg = structure->svg("", false, settings, error); })) return nullptr;
    return utf8_to_python(svg);
}

// Bounds attributes: the closure says which value (the index into (min x,
// min y, max x, max y), or the axis of a middle) and where the structure is.
constexpr const char* bound_names[] = {"x_min", "y_min", "x_max", "y_max"};
// Indexed by axis, while bound_names is indexed by bound; both serve the conversion errors of the
// setters.
constexpr const char* mid_names[] = {"x_mid", "y_mid"};

// The index runs from 0 to 3 for the bound members and from 0 to 1 for the middles. The source is
// never null in entries made by closure_of.
struct BoundAccess {
    int index;
    StructureSource source;
};

// Closures live as long as the module (the type tables point at them); a
// deque keeps earlier entries in place as it grows.
void* closure_of(int index, StructureSource source) {
    static std::deque<BoundAccess> closures;
    // A missing source is replaced here once, so the getters and setters can call it without a
    // test. Entries are never removed, which keeps the returned address valid.
    return &closures.emplace_back(BoundAccess{index, source ? source : structure_or_raise});
}

// The pointer must come from closure_of; a closure with another meaning, such as the axis flag of
// Rectangle's own x_mid and y_mid, must not be paired with these accessors.
const BoundAccess& access_of(void* closure) { return *static_cast<const BoundAccess*>(closure); }

// Indexes 0 and 1 pick the lower corner, 2 and 3 the upper one, and the remainder by 2 is the
// axis. For y_max, index 3 gives the upper corner and 3 % 2 = 1, its y value.
int64_t bound_value(const Bounds& bounds, int index) {
    const Point& corner = index < 2 ? bounds.min : bounds.max;
    return corner[static_cast<size_t>(index % 2)];
}

// Moves the structure along one axis by target - current, refusing a
// distance that does not fit in 64 bits.
int move_along(const std::shared_ptr<Structure>& structure, int axis, __int128 distance) {
    // The distance arrives in 128 bits because the difference of two 64-bit coordinates can need
    // 65. It is narrowed only after this test.
    if (distance > std::numeric_limits<int64_t>::max() || distance < std::numeric_limits<int64_t>::min()) {
        PyErr_SetString(PyExc_ValueError, "Translation exceeds the coordinate range.");
        return -1;
    }
    Point translation{0, 0};
    translation[static_cast<size_t>(axis)] = static_cast<int64_t>(distance);
    return StructureMoves::translate(structure, translation) ? 0 : -1;
}

PyObject* structure_get_bound(PyObject* self, void* closure) {
    const BoundAccess& access = access_of(closure);
    auto structure = access.source(self);
    if (!structure) return nullptr;
    Bounds bounds{};
    // The bounds are computed anew on every read, so they follow earlier moves and the settings
    // now in force.
    if (!structure_bounds_now(structure, bounds)) return nullptr;
    return PyFloat_FromDouble(to_user_units(bound_value(bounds, access.index)));
}

// Setting one bound shifts the whole structure along that axis, so the opposite bound moves too.
// With x from 2 to 6, setting x_max to 10 asks for a translation of 10 - 6 = 4, which brings x_min
// to 6 unless the core's snapping adjusts it.
int structure_set_bound(PyObject* self, PyObject* value, void* closure) {
    const BoundAccess& access = access_of(closure);
    int64_t target;
    if (!coordinate_from_python(value, bound_names[access.index], target)) return -1;
    auto structure = access.source(self);
    if (!structure) return -1;
    Bounds bounds{};
    if (!structure_bounds_now(structure, bounds)) return -1;
    // Widening the target first makes the whole subtraction run in 128 bits.
    return move_along(structure, access.index % 2, __int128(target) - bound_value(bounds, access.index));
}

PyObject* structure_get_mid(PyObject* self, void* closure) {
    const BoundAccess& access = access_of(closure);
    auto structure = access.source(self);
    if (!structure) return nullptr;
    Bounds bounds{};
    if (!structure_bounds_now(structure, bounds)) return nullptr;
    auto axis = static_cast<size_t>(access.index);
    // The sum is formed in integers before halving, so odd spans keep their half unit.
    __int128 sum = __int128(bounds.min[axis]) + bounds.max[axis];
    // Bounds 1 and 4 give the sum 5 and the middle 2.5. Adding in 128 bits also keeps two large
    // coordinates from overflowing.
    return PyFloat_FromDouble(to_user_units(static_cast<double>(sum) * 0.5));
}

int structure_set_mid(PyObject* self, PyObject* value, void* closure) {
    const BoundAccess& access = access_of(closure);
    const int axis = access.index;
    int64_t target;
    if (!coordinate_from_python(value, mid_names[axis], target)) return -1;
    auto structure = access.source(self);
    if (!structure) return -1;
    Bounds bounds{};
    if (!structure_bounds_now(structure, bounds)) return -1;
    // Moves are whole units, so here the half is dropped toward zero, unlike in the getter: bounds
    // 1 and 4 give 2, and setting the middle to 10 asks for a move of 8.
    __int128 middle = (__int128(bounds.min[static_cast<size_t>(axis)]) + bounds.max[static_cast<size_t>(axis)]) / 2;
    return move_along(structure, axis, __int128(target) - middle);
}

}  // namespace

// The result is written inside the core call, so the caller may use bounds only when this returns
// true.
bool structure_bounds_now(const std::shared_ptr<Structure>& structure, Bounds& bounds) {
    const Settings settings = current_settings();
    return run_core([&](ErrorHandler& error) { bounds = structure->bounds(settings, error); });
}

// Passes all parts of the transformation to the core in one call, so the order in which they
// combine is decided there.
bool StructureMoves::transform(const std::shared_ptr<Structure>& structure, const Point& translation,
                               double rotation, double scaling, bool x_reflection) {
    const Settings settings = current_settings();
    return run_core([&](ErrorHandler& error) {
        structure->transform(translation, rotation, scaling, x_reflection, settings, error);
    });
}

// Serves both the translate method and the bound and middle setters through move_along, so both
// apply the settings in the same way.
bool StructureMoves::translate(const std::shared_ptr<Structure>& structure, const Point& translation) {
    const Settings settings = current_settings();
    return run_core([&](ErrorHandler& error) { structure->translate(translation, settings, error); });
}

bool StructureMoves::rotate(const std::shared_ptr<Structure>& structure, double rotation, const Point& center) {
    const Settings settings = current_settings();
    return run_core([&](ErrorHandler& error) { structure->rotate(rotation, center, settings, error); });
}

bool StructureMoves::scale(const std::shared_ptr<Structure>& structure, double scaling, const Point& center) {
    const Settings settings = current_settings();
    return run_core([&](ErrorHandler& error) { structure->scale(scaling, center, settings, error); });
}

// The end of the axis comes before its origin. Both are Points, so swapped arguments would still
// compile.
bool StructureMoves::mirror(const std::shared_ptr<Structure>& structure, const Point& axis_end,
                            const Point& axis_origin) {
    const Settings settings = current_settings();
    return run_core([&](ErrorHandler& error) { structure->mirror(axis_end, axis_origin, settings, error); });
}

std::shared_ptr<Structure> structure_from_python(PyObject* object) {
    if (!object) return nullptr;
    const TypeBinding* binding = planar_binding(find_python_binding(object));
    // The cast is unchecked and relies on the category filter above it: a class outside the planar
    // category must not reach this line.
    return binding ? std::static_pointer_cast<Structure>(binding->from_python(object)) : nullptr;
}

PyObject* structure_to_python(const std::shared_ptr<Structure>& structure) {
    // A null structure and a class without a planar binding end in the same RuntimeError.
    if (structure)
        if (const TypeBinding* binding = planar_core_binding(structure->type_id()))
            return binding->to_python(structure);
    PyErr_SetString(PyExc_RuntimeError, unrecognized_message);
    return nullptr;
}

PyObject* structure_to_python(std::shared_ptr<Structure>&& structure) {
    // The type id is read before the pointer is moved from. take_to_python is optional in a
    // binding; without it the ordinary to_python does the conversion.
    if (structure)
        if (const TypeBinding* binding = planar_core_binding(structure->type_id()))
            return binding->take_to_python ? binding->take_to_python(std::move(structure))
                                           : binding->to_python(structure);
    PyErr_SetString(PyExc_RuntimeError, unrecognized_message);
    return nullptr;
}

std::vector<PyMethodDef> structure_methods() {
    // The entries point at string literals and functions, so they stay valid when the vector is
    // copied into a type's own table. __deepcopy__ needs the cast because its function takes a
    // third argument for keywords.
    std::vector<PyMethodDef> methods = {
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
    };
    for (const PyMethodDef& method : transform_methods<StructureTransforms>()) methods.push_back(method);
    methods.push_back({"_repr_svg_", structure_repr_svg, METH_NOARGS,
                       "_repr_svg_(self)\n--\n\nSVG representation of this structure.\n\nReturns:\n    str"});
    return methods;
}

// The closure index must match the attribute: bound_value and bound_names both depend on the order
// x_min, y_min, x_max, y_max. Each call creates its own four closures, so types with different
// sources do not affect each other.
std::vector<PyGetSetDef> structure_bounds_getset(StructureSource source) {
    return {
        {"x_min", structure_get_bound, structure_set_bound, "float: Lower bound in the x axis.",
         closure_of(0, source)},
        {"y_min", structure_get_bound, structure_set_bound, "float: Lower bound in the y axis.",
         closure_of(1, source)},
        {"x_max", structure_get_bound, structure_set_bound, "float: Upper bound in the x axis.",
         closure_of(2, source)},
        {"y_max", structure_get_bound, structure_set_bound, "float: Upper bound in the y axis.",
         closure_of(3, source)},
    };
}

// Here the index is an axis, not a bound, so these closures belong with the middle accessors only.
// Rectangle does not use this list; it answers x_mid and y_mid from its own center.
std::vector<PyGetSetDef> structure_mid_getset(StructureSource source) {
    return {
        {"x_mid", structure_get_mid, structure_set_mid, "float: Bounding box center in the x axis.",
         closure_of(0, source)},
        {"y_mid", structure_get_mid, structure_set_mid, "float: Bounding box center in the y axis.",
         closure_of(1, source)},
    };
}

}  // namespace zelk::python
