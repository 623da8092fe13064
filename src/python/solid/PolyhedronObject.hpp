#pragma once
#include <memory>

#include "object/StructureBinding.hpp"
#include "solid/Polyhedron.hpp"

namespace zelk::python {

using PolyhedronObject = CoreObject<zelk::Polyhedron>;

extern PyTypeObject polyhedron_type;

// The polyhedron's bound Python object, or a new one that is then bound.
PyObject* polyhedron_to_python(const std::shared_ptr<zelk::Polyhedron>& polyhedron);

// The simulation package's `TriangleMesh` of a mesh, built from the corners
// of the faces of a `trimesh.Trimesh`; when the package refuses them, once
// more after the mesh library has dropped the faces that are degenerate
// within the configured tolerance. A new reference, or null with the error of
// the failing step.
PyObject* polyhedron_to_orthovex_geometry(const zelk::Polyhedron& polyhedron);

}  // namespace zelk::python
