#pragma once
#include "object/PyRef.hpp"

#include "component/LumpedPort.hpp"

namespace zelk::python {

// Fills the (empty) `ports` from a dict of port name -> (signal, impedance)
// or (signal, reference, impedance); None leaves it empty. False with a
// Python exception at the first bad entry; the caller then drops the map.
bool port_map_from_python(PyObject* value, LumpedPortMap& ports);

// (signal, impedance) for a ground-referenced port, else (signal, reference,
// impedance); the impedance a float when its imaginary part is 0.
PyObject* port_map_entry_to_python(const LumpedPort& port);
// A new dict in port-name order.
PyObject* port_map_to_python(const LumpedPortMap& ports);

}  // namespace zelk::python
