// Conversions of planar ports to the simulation package.
#include "PortObject.hpp"

namespace zelk::python {

std::vector<PyMethodDef> port_conversion_methods() { return {}; }

}  // namespace zelk::python
