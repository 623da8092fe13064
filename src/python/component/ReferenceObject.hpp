#pragma once
#include <memory>
#include <vector>

#include "component/Reference.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

extern PyTypeObject reference_type;

// The reference's bound Python object, or a new one that is then bound.
PyObject* reference_to_python(const std::shared_ptr<zelk::Reference>& reference);

inline bool is_reference(PyObject* object) { return PyObject_TypeCheck(object, &reference_type); }

// Moving methods, placed contents, extent, single instances and indexing
// (ReferencePlacement.cpp).
std::vector<PyMethodDef> reference_placement_methods();
// x_min, y_min, x_max, y_max, x_mid and y_mid (ReferencePlacement.cpp).
std::vector<PyGetSetDef> reference_placement_getset();
extern PyMappingMethods reference_placement_mapping;
// copy, __copy__ and __deepcopy__ (ReferenceCopies.cpp).
std::vector<PyMethodDef> reference_copy_methods();
// query (ReferenceQuery.cpp).
std::vector<PyMethodDef> reference_query_methods();
// _repr_svg_ (ComponentSvg.cpp).
std::vector<PyMethodDef> reference_svg_methods();
// update (ReferenceUpdate.cpp).
std::vector<PyMethodDef> reference_update_methods();

}  // namespace zelk::python
