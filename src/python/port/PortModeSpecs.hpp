#pragma once
#include <memory>
#include <vector>

#include "object/PyRef.hpp"
#include "port/Port.hpp"

namespace zelk::python {

// The simulation package's mode specification of a planar port at
// `frequencies` (Hz); `plane` receives the port's axis-aligned plane. New
// reference, or null with a Python error.
PyObject* orthovex_mode_spec(const zelk::Port& port, const std::vector<double>& frequencies, PyObject* technology,
                             bool group_index, bool use_angle_rotation, zelk::AxisAlignedProperties& plane);

// The package's mode sort specification for a polarization code (TE and TM
// filter on their field fraction; any other code sorts without a filter).
// New reference, or null with a Python error.
PyObject* orthovex_mode_sort_spec(int32_t polarization);

}  // namespace zelk::python
