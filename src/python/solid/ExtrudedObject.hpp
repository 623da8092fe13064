#pragma once
#include <memory>

#include "object/StructureBinding.hpp"
#include "solid/Extruded.hpp"

namespace zelk::python {

using ExtrudedObject = CoreObject<zelk::Extruded>;

extern PyTypeObject extruded_type;

// The solid's bound Python object, or a new one that is then bound.
PyObject* extruded_to_python(const std::shared_ptr<zelk::Extruded>& extruded);

// The simulation package's geometry of an extruded solid: a box or a cylinder
// where the face and dilations allow, sloped polygon slabs otherwise, and
// closed triangle meshes for faces with very many holes or when the slabs
// cannot be made. A new reference, or null with a Python error.
PyObject* extruded_to_orthovex_geometry(const zelk::Extruded& extruded);

}  // namespace zelk::python
