#pragma once
#include <memory>
#include <vector>

#include "component/Component.hpp"
#include "component/ExtractionOptions.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

extern PyTypeObject component_type;

// The refusal of an item of a 'layers' argument.
inline constexpr const char* layer_item_message =
    "All items in 'layers' must be sequences of 2 non-negative integers or existing layer names.";

// The component's bound Python object, or a new one that is then bound.
PyObject* component_to_python(const std::shared_ptr<zelk::Component>& component);

inline bool is_component(PyObject* object) { return PyObject_TypeCheck(object, &component_type); }

// The component's technology as the layer converters take it (its Python
// object); null with a Python error.
PyObject* component_technology_object(const zelk::Component& component);

// _repr_svg_ (ComponentSvg.cpp).
std::vector<PyMethodDef> component_svg_methods();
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
// models, active_model, active_model_name, select_active_model,
// activate_model, add_model, remove_model, rename_model and s_matrix
// (ComponentModelMethods.cpp).
std::vector<PyMethodDef> component_model_methods();
std::vector<PyGetSetDef> component_model_getset();
// select_ports (ComponentPortSelection.cpp).
std::vector<PyMethodDef> component_port_selection_methods();
// write_gds and write_oas (ComponentExport.cpp).
std::vector<PyMethodDef> component_export_methods();
// flatten, set_bounds, remap_layers, remap_label_layers, filter_layers and
// filter_label_layers (ComponentEdits.cpp).
std::vector<PyMethodDef> component_edit_methods();
// get_netlist, disconnected_reference_ports and add_reference_ports
// (ComponentNetlist.cpp).
std::vector<PyMethodDef> component_netlist_methods();
// build_mask (ComponentMask.cpp).
std::vector<PyMethodDef> component_mask_methods();
// detect_ports and extrude (ComponentDerivations.cpp).
std::vector<PyMethodDef> component_derivation_methods();
// query (ComponentQuery.cpp).
std::vector<PyMethodDef> component_query_methods();

// Whether a fresh call of the component's parametric function (with `args`
// and the stored keyword dict itself) equals the component, its active model
// names given to the result first (ComponentUpdateMatch.cpp). False without
// usable parametric data or registered function; false with the Python error
// left set when the call raises.
bool component_update_matches(const std::shared_ptr<zelk::Component>& component, PyObject* args);
// extract_connectivity and _extract_net_conductors (ComponentExtraction.cpp).
std::vector<PyMethodDef> component_extraction_methods();

// New (reference or None, terminal name or (port, terminal), repetition index).
PyObject* net_member_to_python(const VirtualNetMember& member);

// The eight extraction keywords (absent: null), in the order conductive_layers,
// connected_layers, device_layers, excluded_layers, excluded_layer_connections,
// connect_by_abutment (a truth value), black_boxes, conductive_components.
struct ExtractionArguments {
    PyObject* conductive_layers = nullptr;
    PyObject* connected_layers = nullptr;
    PyObject* device_layers = nullptr;
    PyObject* excluded_layers = nullptr;
    PyObject* excluded_layer_connections = nullptr;
    int connect_by_abutment = 1;
    PyObject* black_boxes = nullptr;
    PyObject* conductive_components = nullptr;
};
// Fills `options` from the keywords; false with a Python error.
bool parse_extraction_options(const zelk::Component& component, const ExtractionArguments& arguments,
                              zelk::ExtractionOptions& options);

}  // namespace zelk::python
