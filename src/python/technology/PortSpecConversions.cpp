/*
 * Turns a port specification into objects of the simulation package by way of a temporary port.
 * Both Python methods hand their arguments unparsed to through_port, which builds the port, wraps
 * it for Python and calls the port's method of the given name. Argument checks and defaults
 * therefore lie with the port's methods, and a change there has to be matched in the signatures
 * written in the table below.
 */
#include <memory>

#include "object/CoreCall.hpp"
#include "port/Port.hpp"
#include "port/PortObject.hpp"
#include "technology/PortSpecObject.hpp"

namespace zelk::python {

namespace {

// Calls `method` of the port that the Port constructor makes from (0, 0),
// direction 0 and this port specification (shared, not copied), with the
// arguments passed on as given.
PyObject* through_port(PyObject* self, const char* method, PyObject* args, PyObject* kwargs) {
    if (!core_of<PortSpec>(self)) return nullptr;
    // A reference of its own, moved into the port below: `self` keeps its core, and the port works
    // on the same specification object.
    std::shared_ptr<PortSpec> spec = as_core_object<PortSpec>(self)->core;
    // Read on each call, so a changed grid setting takes effect with the next conversion.
    const int64_t grid = current_settings().grid;
    std::shared_ptr<Port> port;
    if (!guarded([&] { port = std::make_shared<Port>(Point{0, 0}, 0.0, 0, std::move(spec), true, false, grid); }))
        return nullptr;
    PyRef object = PyRef::steal(port_to_python(port));
    if (!object) return nullptr;
    PyRef bound = PyRef::steal(PyObject_GetAttrString(object.get(), method));
    if (!bound) return nullptr;
    // `kwargs` is null when the call had no keywords, which PyObject_Call accepts. An exception of
    // the port's method reaches the caller unchanged.
    return PyObject_Call(bound.get(), args, kwargs);
}

PyObject* port_spec_to_mode_solver(PyObject* self, PyObject* args, PyObject* kwargs) {
    return through_port(self, "to_orthovex_mode_solver", args, kwargs);
}

PyObject* port_spec_to_impedance_calculator(PyObject* self, PyObject* args, PyObject* kwargs) {
    return through_port(self, "to_orthovex_impedance_calculator", args, kwargs);
}

}  // namespace

// prepare_port_spec appends these entries to the type's own. Their names and texts are string
// literals, so copied entries remain valid after this vector is gone.
std::vector<PyMethodDef> port_spec_conversion_methods() {
    return {
        {"to_orthovex", method_cast(port_spec_to_mode_solver), METH_VARARGS | METH_KEYWORDS,
         "to_orthovex(self, frequencies, mesh_refinement=None, group_index=False, technology=None)\n--\n\n"
         "Mode solver of the simulation package for a port of this\n"
         "specification at the origin, facing direction 0.\n\n"
         "Args:\n"
         "    frequencies (Sequence[float]): Frequencies in Hz.\n"
         "    mesh_refinement (float | None): Grid steps per wavelength.\n"
         "    group_index (bool): Compute group indices too.\n"
         "    technology (Technology | None): Technology for the extrusion and\n"
         "      the background medium.\n\n"
         "Returns:\n    ModeSolver"},
        {"to_orthovex_impedance_calculator", method_cast(port_spec_to_impedance_calculator),
         METH_VARARGS | METH_KEYWORDS,
         "to_orthovex_impedance_calculator(self, extrapolate_to_endpoints=True, snap_to_grid=True)\n--\n\n"
         "Impedance calculator of the simulation package for a port of this\n"
         "electrical specification at the origin, facing direction 0.\n\n"
         "Args:\n"
         "    extrapolate_to_endpoints (bool): Extend the voltage integral to the\n"
         "      ends of its path.\n"
         "    snap_to_grid (bool): Snap the integration paths to the grid.\n\n"
         "Returns:\n    ImpedanceCalculator"},
    };
}

}  // namespace zelk::python
