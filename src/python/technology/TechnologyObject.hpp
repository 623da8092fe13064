#pragma once
#include <memory>
#include <vector>

#include "object/StructureBinding.hpp"
#include "technology/Technology.hpp"

namespace zelk::python {

extern PyTypeObject technology_type;

// The technology's bound Python object, or a new one that is then bound.
PyObject* technology_to_python(const std::shared_ptr<zelk::Technology>& technology);

inline bool is_technology(PyObject* object) { return PyObject_TypeCheck(object, &technology_type); }

// The editing methods, update, the queries and the HTML display
// (TechnologyMethods.cpp).
std::vector<PyMethodDef> technology_methods();
// repr(): the report built from the package's table views.
PyObject* technology_report(PyObject* self);

}  // namespace zelk::python
