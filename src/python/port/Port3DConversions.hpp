#pragma once
#include <vector>

#include "object/PyRef.hpp"

namespace zelk::python {

// The methods that turn 3D ports into objects of the simulation package.
// _axis_aligned_properties, to_orthovex_structures, to_orthovex_monitor,
// to_orthovex_source and to_orthovex_mode_solver.
std::vector<PyMethodDef> fiber_port_conversion_methods();
// _axis_aligned_properties, to_orthovex_monitor and to_orthovex_source.
std::vector<PyMethodDef> gaussian_port_conversion_methods();

}  // namespace zelk::python
