#pragma once
#include <memory>

#include "object/RandomVariable.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

using RandomVariableObject = CoreObject<zelk::RandomVariable>;

extern PyTypeObject random_variable_type;

// The variable's bound Python object, or a new one that is then bound.
PyObject* get_random_variable_object(const std::shared_ptr<zelk::RandomVariable>& variable);

// Whether `object` is a RandomVariable (or subclass) instance.
inline bool is_random_variable(PyObject* object) { return PyObject_TypeCheck(object, &random_variable_type); }

}  // namespace zelk::python
