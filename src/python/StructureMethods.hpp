#pragma once
// Methods and attributes shared by the planar structure types (Rectangle,
// Circle, Polygon, Path), written once against zelk::Structure, and the
// dispatch between Python planar structures and core structures (through the
// type bindings of the classes whose record is of the planar category).
#include <memory>
#include <vector>

#include "PyRef.hpp"
#include "StructureBinding.hpp"
#include "geometry/Structure.hpp"

namespace zelk::python {

// The core structure of an object of a planar structure type (one more
// owner); empty for anything else, with no Python error.
std::shared_ptr<Structure> structure_from_python(PyObject* object);

// The structure's Python object (the bound one, else a new one); RuntimeError
// "Unrecognized structure type." for a class without a Python type.
PyObject* structure_to_python(const std::shared_ptr<Structure>& structure);

// copy, __copy__, __deepcopy__, area, perimeter, bounds, to_polygon,
// transform, translate, rotate, scale, mirror and _repr_svg_, in that order.
std::vector<PyMethodDef> structure_methods();

// x_min, y_min, x_max and y_max from the structure's bounds; the setters move
// the structure.
std::vector<PyGetSetDef> structure_bounds_getset();
// x_mid and y_mid as the middle of the bounds (Polygon, Path).
std::vector<PyGetSetDef> structure_mid_getset();

}  // namespace zelk::python
