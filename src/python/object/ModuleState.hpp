#pragma once
#include "object/PyRef.hpp"

namespace zelk::python {

// Objects the module keeps for its whole life. The registries are the dicts
// created at initialisation: rebinding the module attribute does not replace
// them.
struct ModuleState {
    PyObject* module = nullptr;  // borrowed: the module owns itself
    PyRef model_registry;
    PyRef time_stepper_registry;
    PyRef component_registry;
    PyRef technology_registry;
    PyRef re_pattern;
    PyRef re_compile;
};

ModuleState& module_state();

// Initialisation steps owned by the bridge files.
bool create_prototypes();
PyObject* create_config_object();  // new reference
bool init_config_dicts();
bool fill_orthovex_classes();

}  // namespace zelk::python
