#pragma once
#include <memory>
#include <vector>

#include "StructureBinding.hpp"
#include "component/Component.hpp"

namespace zelk::python {

extern PyTypeObject component_type;

// The component's bound Python object, or a new one that is then bound.
PyObject* component_to_python(const std::shared_ptr<zelk::Component>& component);

inline bool is_component(PyObject* object) { return PyObject_TypeCheck(object, &component_type); }

// The component's technology as the layer converters take it (its Python
// object); null with a Python error.
PyObject* component_technology_object(const zelk::Component& component);

// add, add_reference and remove (ComponentContent.cpp).
std::vector<PyMethodDef> component_content_methods();
// add_port, add_terminal, remove_port, remove_terminal, rename_port and
// rename_terminal (ComponentNamedItems.cpp).
std::vector<PyMethodDef> component_named_item_methods();
// Virtual connections and nets, instance maps and the display hooks
// (ComponentConnections.cpp).
std::vector<PyMethodDef> component_connection_methods();
std::vector<PyGetSetDef> component_connection_getset();
// get_structures, get_labels, bounds, center, size, convex_hull,
// slice_profile and layers (ComponentGeometry.cpp).
std::vector<PyMethodDef> component_geometry_methods();
// copy, __copy__, __deepcopy__, dependencies, detect_dependency_cycle and
// update (ComponentHierarchy.cpp).
std::vector<PyMethodDef> component_hierarchy_methods();
// select_ports (ComponentPortSelection.cpp).
std::vector<PyMethodDef> component_port_selection_methods();
// write_gds and write_oas (ComponentExport.cpp).
std::vector<PyMethodDef> component_export_methods();

}  // namespace zelk::python
