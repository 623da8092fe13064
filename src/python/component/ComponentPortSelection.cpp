// Ports of a component picked by classification.
#include "object/CoreCall.hpp"

#include <cstring>

#include "component/ComponentObject.hpp"
#include "component/ElementConverters.hpp"
#include "object/CopiedItems.hpp"
#include "port/Port.hpp"
#include "port/PortObject.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// The classification is reduced to one flag that each planar port is compared with, so a planar
// port appears in exactly one of the two results.
PyObject* component_select_ports(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"classification", nullptr};
    const char* classification = nullptr;
    // The "s" format takes only a str without embedded null characters. The pointer it stores
    // belongs to that str, so it is valid while the arguments live and must not be freed.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:select_ports", const_cast<char**>(keywords), &classification))
        return nullptr;
    const bool electrical = std::strcmp(classification, "electrical") == 0;
    if (!electrical && std::strcmp(classification, "optical") != 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // Both kinds as they are now, before any Python object is made.
    const auto ports = copied_items(component->ports);
    // One check covers both copies: if the first fails, the second is never tried and this is
    // nullopt as well.
    const auto ports3d = ports ? copied_items(component->ports3d) : std::nullopt;
    if (!ports3d) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, port] : *ports) {
        // The test on the pointer guards the call, so a null entry compares as not electrical.
        if ((port && port->is_electrical()) != electrical) continue;
        PyRef key = PyRef::steal(name_to_python(name));
        PyRef value = PyRef::steal(port_to_python(port));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    // For "optical" the dict's only reference is handed to port3d_map_to_python, which releases it
    // on failure, so it must not be used here afterwards. A 3D port with the name of a planar one
    // replaces that entry.
    if (electrical) return dict.release();
    // 3D ports carry no electrical specification: they are always optical.
    return port3d_map_to_python(*ports3d, dict.release());
}

}  // namespace

std::vector<PyMethodDef> component_port_selection_methods() {
    return {
        {"select_ports", method_cast(component_select_ports), METH_VARARGS | METH_KEYWORDS,
         "select_ports(self, classification)\n--\n\n"
         "Ports of this component of one classification.\n\n"
         "Args:\n"
         "    classification (str): \"electrical\" or \"optical\".\n\n"
         "Returns:\n"
         "    dict: The component's own port objects by name: planar ports, then,\n"
         "    for \"optical\", the 3D ports."},
    };
}

}  // namespace zelk::python
