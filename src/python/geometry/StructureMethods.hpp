#pragma once
// Methods and attributes shared by the planar structure types (Rectangle,
// Circle, Polygon, Path), written once against zelk::Structure, and the
// dispatch between Python planar structures and core structures (through the
// type bindings of the classes whose record is of the planar category).
#include <memory>
#include <vector>

#include "geometry/Structure.hpp"
#include "object/PyRef.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

// The core structure of an object of a planar structure type (one more
// owner); empty for anything else, with no Python error.
std::shared_ptr<Structure> structure_from_python(PyObject* object);

// The structure's Python object (the bound one, else a new one); RuntimeError
// "Unrecognized structure type." for a class without a Python type.
PyObject* structure_to_python(const std::shared_ptr<Structure>& structure);
// As above, taking over the owner in `structure` (left empty once converted).
PyObject* structure_to_python(std::shared_ptr<Structure>&& structure);

// Where the shared members find the structure they work on: the object
// itself for the structure types, the structure it holds for a type that
// holds one (a terminal). Empty with a Python error.
using StructureSource = std::shared_ptr<Structure> (*)(PyObject* self);

// The structure's bounds with the settings of the call; false with a Python
// error.
bool structure_bounds_now(const std::shared_ptr<Structure>& structure, Bounds& bounds);

// The moves of TransformMethods.hpp applied to a planar structure through the
// core, which snaps it with the settings of the call; each false with a
// Python error. An adapter adds its noun and target.
struct StructureMoves {
    static constexpr bool axis_origin_required = true;
    static bool transform(const std::shared_ptr<Structure>& structure, const Point& translation, double rotation,
                          double scaling, bool x_reflection);
    static bool translate(const std::shared_ptr<Structure>& structure, const Point& translation);
    static bool rotate(const std::shared_ptr<Structure>& structure, double rotation, const Point& center);
    static bool scale(const std::shared_ptr<Structure>& structure, double scaling, const Point& center);
    static bool mirror(const std::shared_ptr<Structure>& structure, const Point& axis_end, const Point& axis_origin);
};

// copy, __copy__, __deepcopy__, area, perimeter, bounds, to_polygon,
// transform, translate, rotate, scale, mirror and _repr_svg_, in that order.
std::vector<PyMethodDef> structure_methods();

// x_min, y_min, x_max and y_max from the structure's bounds; the setters move
// the structure. Without a source, the object is the structure.
std::vector<PyGetSetDef> structure_bounds_getset(StructureSource source = nullptr);
// x_mid and y_mid as the middle of the bounds (Polygon, Path).
std::vector<PyGetSetDef> structure_mid_getset(StructureSource source = nullptr);

}  // namespace zelk::python
