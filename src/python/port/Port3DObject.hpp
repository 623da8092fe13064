#pragma once
// What the two 3D port types share: the object layout (a core Port3D), the
// conversion that picks the type by the mode's kind, the vector converters,
// the centre and direction attributes, comparisons, reflection and copies.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "object/StructureBinding.hpp"
#include "port/Port3D.hpp"

namespace zelk::python {

extern PyTypeObject fiber_port_type;
extern PyTypeObject gaussian_port_type;

// The bound Python object of the port, or a new GaussianPort or FiberPort
// (by the mode's kind) that is then bound.
PyObject* port3d_to_python(const std::shared_ptr<zelk::Port3D>& port);

// A sequence of exactly 3 numbers. None or null: (0, 0, 0), with TypeError
// "'<name>' cannot be 'None'." when `required`.
bool parse_vector3(PyObject* value, const char* name, bool required, std::array<double, 3>& out);
// A centre in user units as database units (not snapped); ValueError for
// values that are not finite or beyond the coordinate range.
bool center_from_python(PyObject* value, std::array<int64_t, 3>& out);
// A direction, normalised; ValueError "Argument 'input_vector' must have
// non-negligible length." for a length below 1e-16 and a ValueError for
// values that are not finite.
bool input_vector_from_python(PyObject* value, std::array<double, 3>& out);

// The planar-port type's objects, found by their binding (so the 3D types
// need not know that type).
bool is_planar_port(PyObject* object);

// A float attribute value: the number conversion's TypeError, ValueError
// "'<name>' must be finite." for NaN and infinities.
bool finite_double(PyObject* value, const char* name, double& out);

// center, input_vector, classification, properties and _id.
std::vector<PyGetSetDef> port3d_getset();
// copy, __copy__, __deepcopy__, matches, is_connected_to and reflected.
std::vector<PyMethodDef> port3d_methods();
// == and != by the full equality, against objects of the same 3D type.
PyObject* port3d_richcompare(PyObject* self, PyObject* other, int op);

}  // namespace zelk::python
