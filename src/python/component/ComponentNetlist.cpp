// Netlists of components, the ports their references leave open, and the
// module functions that look after the netlist caches.
#include <set>

#include "component/Component.hpp"
#include "component/ComponentObject.hpp"
#include "component/ElementConverters.hpp"
#include "component/ExtractionOptions.hpp"
#include "component/ModelObject.hpp"
#include "component/NetlistBuild.hpp"
#include "component/NetlistCache.hpp"
#include "component/ReferenceObject.hpp"
#include "component/ReferencePorts.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/Port3DObject.hpp"
#include "port/PortObject.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Turns one port of an instance into an (instance, name, modes) tuple, so port "P0" with one mode
// on instance 2 becomes (2, "P0", 1). All members are hashable, which lets netlist_to_python use
// the result as a dictionary key.
PyObject* instance_port_to_python(const InstancePort& port) {
    PyRef index = PyRef::steal(PyLong_FromUnsignedLongLong(port.instance));
    PyRef name = PyRef::steal(name_to_python(port.port_name));
    PyRef modes = PyRef::steal(PyLong_FromUnsignedLong(port.num_modes));
    // One check covers the three conversions. PyTuple_Pack takes references of its own, so the
    // PyRefs can drop theirs on either path.
    if (!index || !name || !modes) return nullptr;
    return PyTuple_Pack(3, index.get(), name.get(), modes.get());
}

// Gives (instance, name), where the name is itself a tuple when the terminal belongs to a port.
// Terminal "T1" of port "E0" on instance 1 becomes (1, ("E0", "T1")), and a terminal "T1" of the
// component itself becomes (None, "T1").
PyObject* instance_terminal_to_python(const InstanceTerminal& terminal) {
    // boundary_instance is a sentinel and not an index, so it must be tested before the number is
    // converted. Both branches have to yield a new reference because steal takes one over, hence
    // Py_NewRef on None.
    PyRef index = PyRef::steal(terminal.instance == boundary_instance
                                   ? Py_NewRef(Py_None)
                                   : PyLong_FromUnsignedLongLong(terminal.instance));
    PyRef name = PyRef::steal(name_to_python(terminal.terminal));
    if (!index || !name) return nullptr;
    if (terminal.from_port) {
        PyRef port = PyRef::steal(name_to_python(terminal.port));
        if (!port) return nullptr;
        // The new tuple is built while name still holds the plain string, and it keeps its own
        // reference to it. Only then is name replaced, so the final pack below serves both shapes.
        name = PyRef::steal(PyTuple_Pack(2, port.get(), name.get()));
        if (!name) return nullptr;
    }
    return PyTuple_Pack(2, index.get(), name.get());
}

// Keeps the order of the vector and any repeated pairs. An empty vector gives an empty list, not
// None.
PyObject* pair_list_to_python(const std::vector<InstancePortPair>& pairs) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [first, second] : pairs) {
        PyRef a = PyRef::steal(instance_port_to_python(first));
        PyRef b = PyRef::steal(instance_port_to_python(second));
        if (!a || !b) return nullptr;
        PyRef pair = PyRef::steal(PyTuple_Pack(2, a.get(), b.get()));
        // PyList_Append adds a reference instead of stealing one, so pair stays owned by its
        // PyRef. Returning early also drops the partly filled list.
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
}

// Produces a list of lists with one inner list per net, in the order of the core. Nets can have
// any number of members, which is why they are not tuples of two like the connections.
PyObject* net_list_to_python(const std::vector<InstanceNet>& nets) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const InstanceNet& net : nets) {
        PyRef members = PyRef::steal(PyList_New(0));
        if (!members) return nullptr;
        for (const InstanceTerminal& member : net) {
            PyRef item = PyRef::steal(instance_terminal_to_python(member));
            if (!item || PyList_Append(members.get(), item.get()) < 0) return nullptr;
        }
        if (PyList_Append(list.get(), members.get()) < 0) return nullptr;
    }
    return list.release();
}

// Wraps a separate copy of every instance, so changing a returned Reference does not alter the
// netlist it came from. List positions are those of netlist.instances.
PyObject* instance_list_to_python(const std::vector<Reference>& instances) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const Reference& instance : instances) {
        std::shared_ptr<Reference> copy;
        // The allocation and the copy constructor may throw, and a C++ exception must not travel
        // through the interpreter's C frames. guarded stops it here and reports failure as false.
        if (!guarded([&] { copy = std::make_shared<Reference>(instance); })) return nullptr;
        PyRef item = PyRef::steal(reference_to_python(copy));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// Builds the dictionary that get_netlist returns, going through the helpers above for every entry.
// A failure at any point abandons the whole dictionary, so callers never receive a partial
// netlist.
PyObject* netlist_to_python(const Netlist& netlist) {
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    PyRef instances = PyRef::steal(instance_list_to_python(netlist.instances));
    if (!instances) {
        // A MemoryError stays as it is, so that running out of memory remains recognisable. Any
        // other exception from the list conversion is replaced by the RuntimeError.
        if (!PyErr_ExceptionMatches(PyExc_MemoryError))
            PyErr_SetString(PyExc_RuntimeError, "Unable to 'instances' list.");
        return nullptr;
    }
    // PyDict_SetItemString does not steal the value, so instances keeps its reference until the
    // function returns.
    if (PyDict_SetItemString(result.get(), "instances", instances.get()) < 0) return nullptr;

    PyRef ports = PyRef::steal(PyDict_New());
    if (!ports) return nullptr;
    // The instance port is the key and the component's own name the value. With port "P0" of
    // instance 2 exposed as "in", the entry is {(2, "P0", 1): "in"}. Keys that compare equal would
    // leave just the last name.
    for (const auto& [port, name] : netlist.ports) {
        PyRef key = PyRef::steal(instance_port_to_python(port));
        PyRef value = PyRef::steal(name_to_python(name));
        if (!key || !value || PyDict_SetItem(ports.get(), key.get(), value.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(result.get(), "ports", ports.get()) < 0) return nullptr;

    PyRef terminals = PyRef::steal(PyDict_New());
    if (!terminals) return nullptr;
    // Keys may hold a nested (port, terminal) tuple. It is still hashable, as it consists of
    // strings.
    for (const auto& [terminal, name] : netlist.terminals) {
        PyRef key = PyRef::steal(instance_terminal_to_python(terminal));
        PyRef value = PyRef::steal(name_to_python(name));
        if (!key || !value || PyDict_SetItem(terminals.get(), key.get(), value.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(result.get(), "terminals", terminals.get()) < 0) return nullptr;

    // The || chain stops at the first failure, so no later conversion runs with a Python exception
    // already pending. Each conversion returns a new reference that is handed straight to
    // set_owned_item.
    if (!set_owned_item(result.get(), "connections", pair_list_to_python(netlist.connections)) ||
        !set_owned_item(result.get(), "butt couplings", pair_list_to_python(netlist.butt_couplings)) ||
        !set_owned_item(result.get(), "virtual connections", pair_list_to_python(netlist.virtual_connections)) ||
        !set_owned_item(result.get(), "nets", net_list_to_python(netlist.nets)) ||
        !set_owned_item(result.get(), "virtual nets", net_list_to_python(netlist.virtual_nets)))
        return nullptr;
    return result.release();
}

// Parses the arguments, computes the netlist in the core, settles which error counts, and only
// then creates Python objects. The extractor and get_netlist share the options, the settings and
// the bypassed flag.
PyObject* component_get_netlist(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_virtual_connections",
                                     "conductive_layers",
                                     "connected_layers",
                                     "device_layers",
                                     "excluded_layers",
                                     "excluded_layer_connections",
                                     "connect_by_abutment",
                                     "black_boxes",
                                     "conductive_components",
                                     "suppress_warnings",
                                     nullptr};
    // The "p" format code writes a C int, so these cannot be bool variables.
    int include_virtual = 1, suppress_warnings = 0;
    ExtractionArguments arguments;
    // The ten format codes must stay in the order of the keywords array and of the pointers
    // passed. Everything after "$" is keyword-only, which leaves include_virtual_connections as
    // the one positional argument. "O" yields borrowed references, valid while args and kwargs
    // live.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p$OOOOOpOOp:get_netlist", const_cast<char**>(keywords),
                                     &include_virtual, &arguments.conductive_layers, &arguments.connected_layers,
                                     &arguments.device_layers, &arguments.excluded_layers,
                                     &arguments.excluded_layer_connections, &arguments.connect_by_abutment,
                                     &arguments.black_boxes, &arguments.conductive_components, &suppress_warnings))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    ExtractionOptions options;
    if (!parse_extraction_options(*component, arguments, options)) return nullptr;
    // Taken once, so that the extractor and the netlist are computed under the same settings even
    // if the current ones change in between.
    const Settings settings = current_settings();
    const bool warn = !suppress_warnings;
    ErrorHandler error;
    bool bypassed = false;
    // Declared outside the lambda because the result has to outlive it for the conversion at the
    // end.
    Netlist netlist;
    // Uses guarded with an ErrorHandler of its own, not run_core, because the handler's state has
    // to be examined together with bypassed before an error is reported.
    if (!guarded([&] {
            const NetlistExtractor extractor = netlist_extractor(*component, options, settings, warn, &bypassed);
            netlist = get_netlist(*component, error, warn, include_virtual != 0, extractor, &bypassed, settings);
        }))
        return nullptr;
    // When the calls set bypassed and the core reports no error, a Python exception left pending
    // is discarded. CPython raises SystemError if a function returns a value while an exception is
    // set, so this must precede the conversion.
    if (bypassed && error.ok() && PyErr_Occurred()) PyErr_Clear();
    if (error_handler_to_python(error)) return nullptr;
    return netlist_to_python(netlist);
}

PyObject* component_disconnected_reference_ports(PyObject* self, PyObject*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    std::vector<std::shared_ptr<Port>> planar;
    std::vector<std::shared_ptr<Port3D>> spatial;
    const Settings settings = current_settings();
    // The core fills two vectors because planar and 3D ports are different types. Python objects
    // are created after the call has succeeded, so a failing core call leaves nothing to undo
    // here.
    if (!run_core([&](ErrorHandler& error) {
            disconnected_reference_ports(*component, planar, spatial, settings, error);
        }))
        return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    // Planar ports go in first, and the documented order of the result depends on these two loops
    // staying in this sequence.
    for (const auto& port : planar) {
        PyRef item = PyRef::steal(port_to_python(port));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    for (const auto& port : spatial) {
        PyRef item = PyRef::steal(port3d_to_python(port));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// Checks the optional model, lets the core add the ports to this component, and returns the names
// it reports. The component itself is modified, so an error while the list is being built does not
// take the added ports back.
PyObject* component_add_reference_ports(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"include_dependencies", "add_model", nullptr};
    int include_dependencies = 0;
    PyObject* add_model = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pO:add_reference_ports", const_cast<char**>(keywords),
                                     &include_dependencies, &add_model))
        return nullptr;
    // Stays null when add_model is omitted or None, which is how the core call is told that there
    // is no model to add.
    std::shared_ptr<zelk::Model> model;
    if (add_model != Py_None) {
        // The type has to be checked before the object is read as a model object, since any Python
        // object can arrive through "O".
        if (!PyObject_TypeCheck(add_model, &model_type)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'add_model' must be a Model instance.");
            return nullptr;
        }
        model = model_object_get_model(add_model);
        // PyErr_Format returns null in every case, so this sets the exception and leaves the
        // function in one statement.
        if (!model) return PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, "add_reference_ports");
    }
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    std::vector<std::string> names;
    // Starts empty on each call, so components handled by an earlier call count as new. Entries
    // are addresses without ownership, and two distinct components with equal content are separate
    // entries.
    std::set<const Component*> visited;
    const Settings settings = current_settings();
    if (!run_core([&](ErrorHandler& error) {
            names = add_reference_ports(*component, include_dependencies != 0, model, visited, settings, error);
        }))
        return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& name : names) {
        PyRef item = PyRef::steal(name_to_python(name));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// --- Module functions of the netlist caches

PyObject* netlist_cache_sizes_function(PyObject*, PyObject*) {
    std::pair<uint64_t, uint64_t> sizes;
    if (!guarded([&] { sizes = netlist_cache_sizes(); })) return nullptr;
    // "K" reads an unsigned long long from variable arguments, where no conversion takes place.
    // uint64_t can be a different type of the same size, so the casts make the types match.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(sizes.first),
                         static_cast<unsigned long long>(sizes.second));
}

PyObject* set_netlist_cache_capacity_function(PyObject*, PyObject* args) {
    // Signed, because zero and negative values are meaningful here as "no limit". An integer too
    // large for a long long raises OverflowError while the arguments are parsed.
    long long capacity = 0;
    if (!PyArg_ParseTuple(args, "L:_set_netlist_cache_capacity", &capacity)) return nullptr;
    if (!guarded([&] { set_netlist_cache_capacity(capacity); })) return nullptr;
    Py_RETURN_NONE;
}

PyObject* clear_netlist_caches_function(PyObject*, PyObject*) {
    if (!guarded([&] { clear_netlist_caches(); })) return nullptr;
    Py_RETURN_NONE;
}

// Function objects keep pointers to their PyMethodDef, so this array needs static lifetime. The
// null entry marks its end. CPython takes the text before "--" in a docstring as the signature.
PyMethodDef netlist_cache_methods[] = {
    {"_netlist_cache_sizes", netlist_cache_sizes_function, METH_NOARGS,
     "_netlist_cache_sizes()\n--\n\nNumbers of entries of the extraction and port-connectivity caches."},
    {"_set_netlist_cache_capacity", set_netlist_cache_capacity_function, METH_VARARGS,
     "_set_netlist_cache_capacity(capacity, /)\n--\n\n"
     "Set the largest number of entries of both netlist caches (0 or less: no limit)."},
    {"_clear_netlist_caches", clear_netlist_caches_function, METH_NOARGS,
     "_clear_netlist_caches()\n--\n\nEmpty both netlist caches."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialization, which hands the table over for registration without
// any explicit call in this code.
RegisterFunctions netlist_cache_registration(netlist_cache_methods);

}  // namespace

// These entries are copied into the method list of the Component type, so unlike the table above
// they carry no terminating null entry. method_cast is needed for functions taking kwargs, and
// their flags must include METH_KEYWORDS to match the three-parameter signature.
std::vector<PyMethodDef> component_netlist_methods() {
    return {
        {"get_netlist", method_cast(component_get_netlist), METH_VARARGS | METH_KEYWORDS,
         "get_netlist(self, include_virtual_connections=True, *, conductive_layers=None, connected_layers=None, "
         "device_layers=None, excluded_layers=(), excluded_layer_connections=(), connect_by_abutment=True, "
         "black_boxes=(), conductive_components=(), suppress_warnings=False)\n--\n\n"
         "This component's references as a circuit. The extraction keywords are\n"
         "those of extract_connectivity; they decide the physical 'nets'.\n\n"
         "Returns:\n"
         "    dict: 'instances' (one new Reference per placed instance), 'ports'\n"
         "    and 'terminals' (instance port or terminal to the component's own\n"
         "    name), 'connections', 'nets', 'virtual nets', 'virtual connections'\n"
         "    and 'butt couplings'. An instance port is (instance, name,\n"
         "    num_modes); an instance terminal is (instance or None for the\n"
         "    component itself, name or (port name, terminal name))."},
        {"disconnected_reference_ports", component_disconnected_reference_ports, METH_NOARGS,
         "disconnected_reference_ports(self)\n--\n\n"
         "Ports of the references that nothing connects to.\n\n"
         "Returns:\n"
         "    list[Port | FiberPort | GaussianPort]: New ports in this\n"
         "    component's frame, planar ports first."},
        {"add_reference_ports", method_cast(component_add_reference_ports), METH_VARARGS | METH_KEYWORDS,
         "add_reference_ports(self, include_dependencies=False, add_model=None)\n--\n\n"
         "Make the disconnected ports of the references ports of this component.\n\n"
         "Args:\n"
         "    include_dependencies (bool): Do the same in every placed component\n"
         "      first.\n"
         "    add_model (Model | None): Model copied into every component\n"
         "      processed that has no active model, active for both ranges.\n\n"
         "Returns:\n"
         "    list[str]: Names of the ports added, in order of position."},
    };
}

}  // namespace zelk::python
