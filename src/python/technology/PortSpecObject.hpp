#pragma once
#include <memory>
#include <vector>

#include "object/StructureBinding.hpp"
#include "technology/PortSpec.hpp"

namespace zelk::python {

extern PyTypeObject port_spec_type;

// The bound Python object of the core object, or a new one that is then bound.
PyObject* port_spec_to_python(const std::shared_ptr<zelk::PortSpec>& spec);

inline bool is_port_spec(PyObject* object) { return PyObject_TypeCheck(object, &port_spec_type); }

// New tuple (width, offset, (layer, datatype)), lengths in user units.
PyObject* path_profile_tuple(const zelk::PathProfile& profile);

// The target effective index of `spec` at `frequencies` (Hz): its own when
// set, else the index bound of the technology's media around the port (None:
// the configured default technology). A failure leaves a Python error pending
// (the result is then meaningless).
double port_spec_target_neff(const zelk::PortSpec& spec, const std::vector<double>& frequencies,
                             PyObject* technology);

// The square root of the largest real part of any diagonal permittivity of
// `media` (simulation-package medium objects) at `frequencies`; never below
// 1. A failure leaves a Python error pending.
double max_media_index(const std::vector<PyRef>& media, const std::vector<double>& frequencies);

// symmetric, inverted, combined_with, profile_matches, get_paths and
// _target_neff (PortSpecOperations.cpp).
std::vector<PyMethodDef> port_spec_operation_methods();
// Conversions through a port made from the port specification
// (PortSpecConversions.cpp).
std::vector<PyMethodDef> port_spec_conversion_methods();

}  // namespace zelk::python
