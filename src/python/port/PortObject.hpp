#pragma once
#include <memory>

#include "object/StructureBinding.hpp"
#include "port/Port.hpp"

namespace zelk::python {

extern PyTypeObject port_type;

// The bound Python object of the core port, or a new one that is then bound.
PyObject* port_to_python(const std::shared_ptr<zelk::Port>& port);

inline bool is_port(PyObject* object) { return PyObject_TypeCheck(object, &port_type); }

// A copy of the port of `self` with a copy of its specification, for a
// conversion that calls into the simulation package: that code (or a
// finaliser) may change the port or its specification while the conversion
// reads them. Null with RuntimeError for a port without a specification.
std::shared_ptr<zelk::Port> port_snapshot(PyObject* self);

// to_orthovex_source, to_orthovex_monitor and
// to_orthovex_impedance_calculator (PortConversions.cpp).
std::vector<PyMethodDef> port_conversion_methods();
// to_orthovex_mode_solver (PortModeSolver.cpp).
std::vector<PyMethodDef> port_mode_solver_methods();

}  // namespace zelk::python
