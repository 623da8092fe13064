#pragma once
#include <memory>

#include "StructureBinding.hpp"
#include "component/Reference.hpp"

namespace zelk::python {

extern PyTypeObject reference_type;

// The reference's bound Python object, or a new one that is then bound.
PyObject* reference_to_python(const std::shared_ptr<zelk::Reference>& reference);

inline bool is_reference(PyObject* object) { return PyObject_TypeCheck(object, &reference_type); }

}  // namespace zelk::python
