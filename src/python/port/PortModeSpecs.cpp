/*
 * Turns a planar port into the simulation package's mode specification. orthovex_mode_spec takes
 * the port's axis-aligned plane, works out the mode count, target index, sort specification and
 * signed bend radius, gathers them as keyword arguments and calls the package's class with them.
 * The values are made one after another, and a Python error on the way ends the call with null.
 * The port must have a specification, as one from port_snapshot does.
 */
#include "port/PortModeSpecs.hpp"

#include <cmath>
#include <numbers>

#include "geometry/Transform.hpp"
#include "object/Converters.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/Units.hpp"
#include "technology/PortSpecObject.hpp"

namespace zelk::python {

namespace {

// The bend radius in the frame of the plane's normal axis and direction.
PyObject* signed_bend_radius(const zelk::Port& port, const zelk::AxisAlignedProperties& plane) {
    if (port.bend_radius == 0) Py_RETURN_NONE;
    const double radius = to_user_units(port.bend_radius);
    // A radius of 5 on a '+' plane becomes -5 for axis 0 and stays 5 for axis 1; on a '-' plane it
    // is the other way round.
    const bool negated = (plane.axis == 0) == (plane.direction == '+');
    return PyFloat_FromDouble(negated ? -radius : radius);
}

}  // namespace

PyObject* orthovex_mode_sort_spec(int32_t polarization) {
    const OrthovexClasses& c = orthovex_classes();
    const char* key = polarization == zelk::PortSpec::polarization_te   ? "TE_fraction"
                      : polarization == zelk::PortSpec::polarization_tm ? "TM_fraction"
                                                                        : nullptr;
    if (!key) {
        if (PyErr_Occurred()) return nullptr;
        return PyObject_CallNoArgs(c.mode_sort_spec.get());
    }
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs || !set_owned_item(kwargs.get(), "filter_key", PyUnicode_FromString(key)) ||
        !set_owned_item(kwargs.get(), "filter_reference", PyFloat_FromDouble(0.5)))
        return nullptr;
    return call_with_keywords(c.mode_sort_spec.get(), kwargs.get());
}

PyObject* orthovex_mode_spec(const zelk::Port& port, const std::vector<double>& frequencies, PyObject* technology,
                             bool group_index, bool use_angle_rotation, zelk::AxisAlignedProperties& plane) {
    // Held: the target index and the package calls run Python code.
    const std::shared_ptr<zelk::PortSpec> held = port.spec;
    const zelk::PortSpec& spec = *held;
    plane = port.axis_aligned_properties();
    // Two modes with one added solver mode ask the solver for three.
    const unsigned long modes = static_cast<unsigned long>(spec.num_modes) + spec.added_solver_modes;
    const double target = port_spec_target_neff(spec, frequencies, technology);
    // The target comes back as a plain double, so a failure shows only as a pending Python error.
    if (PyErr_Occurred()) return nullptr;
    PyRef sort_spec = PyRef::steal(orthovex_mode_sort_spec(spec.polarization));
    if (!sort_spec) return nullptr;
    PyRef radius = PyRef::steal(signed_bend_radius(port, plane));
    if (!radius) return nullptr;
    // With use_angle_rotation set, theta 10 and phi 90 turn rotation on; theta 0 or 360 needs
    // none, and phi 45 keeps it off.
    const bool rotation = use_angle_rotation && !is_multiple_of(plane.theta, 0.0, 360.0) &&
                          is_multiple_of(plane.phi, 0.0, 90.0);
    const int pml = port.bend_radius != 0 ? 12 : 0;

    // Angles go in as radians, so theta 90 becomes about 1.571. PyDict_SetItemString adds its own
    // reference, which leaves sort_spec and radius owned by their PyRefs.
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs || !set_owned_item(kwargs.get(), "num_modes", PyLong_FromUnsignedLong(modes)) ||
        !set_owned_item(kwargs.get(), "target_neff", PyFloat_FromDouble(target)) ||
        PyDict_SetItemString(kwargs.get(), "sort_spec", sort_spec.get()) != 0 ||
        !set_owned_item(kwargs.get(), "angle_theta", PyFloat_FromDouble(plane.theta / 180.0 * std::numbers::pi)) ||
        !set_owned_item(kwargs.get(), "angle_phi", PyFloat_FromDouble(plane.phi / 180.0 * std::numbers::pi)) ||
        !set_owned_item(kwargs.get(), "bend_axis", PyLong_FromLong(1)) ||
        PyDict_SetItemString(kwargs.get(), "bend_radius", radius.get()) != 0 ||
        !set_owned_item(kwargs.get(), "num_pml", Py_BuildValue("(ii)", pml, pml)) ||
        !set_owned_item(kwargs.get(), "group_index_step", PyBool_FromLong(group_index)) ||
        !set_owned_item(kwargs.get(), "angle_rotation", PyBool_FromLong(rotation)) ||
        !set_owned_item(kwargs.get(), "precision", PyUnicode_FromString("double")))
        return nullptr;
    return call_with_keywords(orthovex_classes().mode_spec.get(), kwargs.get());
}

}  // namespace zelk::python
