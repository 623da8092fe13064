#pragma once
#include <memory>

#include "object/StructureBinding.hpp"
#include "technology/ExtrusionSpec.hpp"

namespace zelk::python {

using ExtrusionSpecObject = CoreObject<zelk::ExtrusionSpec>;

extern PyTypeObject extrusion_spec_type;

// The bound Python object of the core object, or a new one that is then bound.
PyObject* extrusion_spec_to_python(const std::shared_ptr<zelk::ExtrusionSpec>& spec);

inline bool is_extrusion_spec(PyObject* object) { return PyObject_TypeCheck(object, &extrusion_spec_type); }

}  // namespace zelk::python
