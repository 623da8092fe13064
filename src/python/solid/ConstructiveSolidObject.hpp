#pragma once
#include <memory>

#include "object/StructureBinding.hpp"
#include "solid/ConstructiveSolid.hpp"

namespace zelk::python {

using ConstructiveSolidObject = CoreObject<zelk::ConstructiveSolid>;

extern PyTypeObject constructive_solid_type;

// The solid's bound Python object, or a new one that is then bound.
PyObject* constructive_solid_to_python(const std::shared_ptr<zelk::ConstructiveSolid>& solid);

// The simulation package's geometry of the solid: a certainly empty solid
// raises RuntimeError; a union is the group of all members, any other
// operation a `ClipOperation` of the two operands' geometries (or one
// operand's geometry alone when the other is empty). A new reference, or
// null with the error of the failing step.
PyObject* constructive_solid_to_orthovex_geometry(const zelk::ConstructiveSolid& solid);

// Puts the operators +, -, * and ^ of constructive solids into the operator
// slots that every solid type shares.
void install_constructive_solid_operators();

}  // namespace zelk::python
