#pragma once
#include "object/PyRef.hpp"

namespace zelk::python {

// basic_technology() with every keyword at its default: a new Technology, or
// null with a Python error.
PyObject* basic_technology_with_defaults();

}  // namespace zelk::python
