// Temporary: replaced as the bridge, configuration and simulation-package files land.
#include "ModuleState.hpp"

namespace zelk::python {
bool create_prototypes() { return true; }
PyObject* create_config_object() { Py_RETURN_NONE; }
bool init_config_dicts() { return true; }
bool fill_orthovex_classes() { return true; }
}  // namespace zelk::python
