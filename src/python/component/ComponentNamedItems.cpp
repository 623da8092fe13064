/*
 * Lets Python add, remove and rename the ports and terminals of a component by name. Adding goes
 * through one shared walk, add_named, which takes a single object, a dict or a sequence and hands
 * each checked item to a callback that stores it and returns the name used. Ports and 3D ports sit
 * in separate maps of the component, so removing a port looks in both. Removal makes the Python
 * object before it takes the item out, and renaming returns the component itself. The method table
 * at the end exposes these functions.
 */
#include <string>

#include "component/ComponentObject.hpp"
#include "component/ElementConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "port/Port3DObject.hpp"
#include "port/PortObject.hpp"
#include "port/TerminalObject.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Subclasses of either class pass as well. Both classes keep their core as a Port3D, which is why
// store_port can treat them alike.
bool is_port3d(PyObject* object) {
    return PyObject_TypeCheck(object, &fiber_port_type) || PyObject_TypeCheck(object, &gaussian_port_type);
}

// Must stay in step with store_port, which takes whatever is not is_port to be a Port3D. A further
// port class accepted here would need its own branch there.
bool is_any_port(PyObject* object) { return is_port(object) || is_port3d(object); }

// UTF-8 text of a str key; false with the interpreter's error.
bool key_text(PyObject* key, std::string& out) {
    Py_ssize_t size = 0;
    // The size comes from Python rather than from a search for the end, so a key with an embedded
    // null character is kept whole. The text belongs to the key object and is copied out. Keys
    // that can't be encoded, such as lone surrogates, give null.
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) return false;
    out.assign(text, static_cast<size_t>(size));
    return true;
}

// Stores one port object (checked by the caller) under `name`, or under an
// automatic name when `name` is null; the name used, or null with an error.
PyObject* store_port(Component& component, PyObject* port, const std::string* name) {
    std::string used;
    // The lambda's bool becomes the result of guarded, so ok is false both for an exception and
    // for a port without a core. Either way name_to_python is not reached.
    bool ok = guarded([&] {
        if (is_port(port)) {
            if (!core_of<Port>(port)) return false;
            // Copying the shared pointer and then moving the copy leaves the Python object and the
            // component sharing one port, so a change made through either is seen by both.
            auto core = as_core_object<Port>(port)->core;
            // The assignment inside the argument list records the given name in used while passing
            // it on. With no name, add_port picks one and returns it, so used is filled on both
            // paths.
            if (name)
                component.set_port(std::move(core), used = *name);
            else
                used = component.add_port(std::move(core));
        } else {
            if (!core_of<Port3D>(port)) return false;
            auto core = as_core_object<Port3D>(port)->core;
            if (name)
                component.set_port3d(std::move(core), used = *name);
            else
                used = component.add_port3d(std::move(core));
        }
        return true;
    });
    return ok ? name_to_python(used) : nullptr;
}

// The shared walk of add_port and add_terminal over one object, a dict or a
// sequence; `store` stores one checked item and returns its name.
struct NamedItemRules {
    // Decides which objects count as single items, both at the top level and inside a dict or
    // sequence.
    bool (*accepts)(PyObject*);
    // The key, value and argument messages are used as they stand. Only item_message is a format,
    // and it must hold exactly one %zd for the index.
    const char* key_message;
    const char* value_message;
    const char* item_message;     // takes the item's index
    const char* argument_message;
};

// The callback must return a new reference to the name used, or null with a Python error set. The
// name pointer it gets is valid only during the call, and a null one asks for an automatic name.
template <typename Store>
PyObject* add_named(PyObject* item, const char* base_name, const NamedItemRules& rules, Store&& store) {
    // Tested before the containers, so an accepted object is stored as one item even if its class
    // also behaves as a sequence.
    if (rules.accepts(item)) {
        if (!base_name) return store(item, nullptr);
        std::string name(base_name);
        return store(item, &name);
    }
    // The names come from the keys, so base_name plays no part for a dict.
    if (PyDict_Check(item)) {
        // The items as they are now: storing runs no Python code, but the
        // dict must not change under the walk.
        PyRef pairs = PyRef::steal(PyDict_Items(item));
        if (!pairs) return nullptr;
        PyRef names = PyRef::steal(PyList_New(0));
        if (!names) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
            // The pair, key and value are borrowed. The pairs list keeps them alive, even if the
            // dict itself loses them.
            PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
            PyObject* key = PyTuple_GET_ITEM(pair, 0);
            PyObject* value = PyTuple_GET_ITEM(pair, 1);
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, rules.key_message);
                return nullptr;
            }
            if (!rules.accepts(value)) {
                PyErr_SetString(PyExc_TypeError, rules.value_message);
                return nullptr;
            }
            std::string name;
            if (!key_text(key, name)) return nullptr;
            PyRef stored = PyRef::steal(store(value, &name));
            // The result list gets the key object itself. The name returned by the callback serves
            // only to show that the item was stored.
            if (!stored || PyList_Append(names.get(), key) < 0) return nullptr;
        }
        return names.release();
    }
    if (PySequence_Check(item)) {
        // The walk runs over a tuple of the items, so its length and contents are fixed even if
        // the caller's sequence changes later. An empty sequence gives an empty list.
        PyRef items = sequence_tuple(item);
        if (!items) return nullptr;
        PyRef names = PyRef::steal(PyList_New(0));
        if (!names) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            PyObject* value = PyTuple_GET_ITEM(items.get(), i);
            if (!rules.accepts(value)) {
                PyErr_Format(PyExc_TypeError, rules.item_message, i);
                return nullptr;
            }
            PyRef stored;
            if (base_name) {
                // The index is appended even for a sequence of one: the prefix "in" with two ports
                // gives "in0" and "in1", and with one port it gives "in0", not "in".
                std::string name = std::string(base_name) + std::to_string(i);
                stored = PyRef::steal(store(value, &name));
            } else {
                stored = PyRef::steal(store(value, nullptr));
            }
            // The name is taken from the callback here, since an automatic name is known only
            // after the item has been stored.
            if (!stored || PyList_Append(names.get(), stored.get()) < 0) return nullptr;
        }
        return names.release();
    }
    PyErr_SetString(PyExc_TypeError, rules.argument_message);
    return nullptr;
}

PyObject* component_add_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port", "port_name", nullptr};
    PyObject* port = nullptr;
    const char* port_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|z:add_port", const_cast<char**>(keywords), &port, &port_name))
        return nullptr;
    if (!core_of<Component>(self)) return nullptr;
    // A copy of the shared pointer keeps this core alive for the whole call. Reading a sequence
    // argument can run Python code, which might give self another core.
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    // Static, so it is built once. It holds only a function pointer and string literals, which
    // live as long as the program.
    static const NamedItemRules rules{
        is_any_port, "Dictionary keys must be strings, because they will be used as port names.",
        "Dictionary values must be instances of one of the port classes.",
        "Object 'port[%zd]' is not an instance of a port class.",
        "Argument 'port' must be an instance of one of the port classes, or a sequence or dictionary of ports."};
    // The lambda captures component by reference, which is sound because add_named calls it before
    // returning and doesn't keep it.
    return add_named(port, port_name, rules,
                     [&](PyObject* item, const std::string* name) { return store_port(*component, item, name); });
}

PyObject* component_add_terminal(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"terminal", "terminal_name", "add_structure", "structure_layer", nullptr};
    PyObject *terminal = nullptr, *layer_arg = Py_None;
    const char* terminal_name = nullptr;
    int add_structure = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|zpO:add_terminal", const_cast<char**>(keywords), &terminal,
                                     &terminal_name, &add_structure, &layer_arg))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    Layer layer{};
    // None selects each terminal's own routing layer, so one call may place structures on several
    // layers. A given layer applies to all the terminals.
    const bool given_layer = layer_arg != Py_None;
    if (given_layer) {
        // The layer is converted once, before any terminal is stored, so a wrong structure_layer
        // leaves the component unchanged.
        PyRef technology = PyRef::steal(component_technology_object(*component));
        if (!technology ||
            !layer_from_object_with_technology(layer_arg, technology.get(), "structure_layer", true, layer))
            return nullptr;
    }
    auto store = [&](PyObject* item, const std::string* name) -> PyObject* {
        if (!core_of<Terminal>(item)) return nullptr;
        auto held = as_core_object<Terminal>(item)->core;
        // The routing layer has to be read before held is moved into the component below, because
        // the moved pointer would be null.
        const Layer target = given_layer ? layer : held->routing_layer;
        std::string used;
        if (!guarded([&] {
                // The target layer is passed on both paths, next to the flag that says whether a
                // structure is wanted at all.
                if (name)
                    component->add_terminal(std::move(held), used = *name, add_structure != 0, target);
                else
                    used = component->add_terminal_auto(std::move(held), add_structure != 0, target);
            }))
            return nullptr;
        return name_to_python(used);
    };
    static const NamedItemRules rules{
        is_terminal, "Dictionary keys must be strings, because they will be used as terminal names.",
        "Dictionary values must be Terminal instances.", "Object 'terminal[%zd]' is not a Terminal instance.",
        "Argument 'terminal' must be a Terminal instance, or a sequence or dictionary of terminals."};
    return add_named(terminal, terminal_name, rules, store);
}

PyObject* component_remove_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_name", nullptr};
    const char* port_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:remove_port", const_cast<char**>(keywords), &port_name))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // Ports are searched before 3D ports, and the first match ends the call. If both maps held the
    // same name, one call would remove the Port and a second call the 3D port.
    if (auto found = component->ports.find(port_name); found != component->ports.end()) {
        PyObject* result = port_to_python(found->second);
        // The entry is erased only once its Python object exists, so a failed conversion leaves
        // the port in the component and returns the error.
        if (result) component->ports.erase(found);
        return result;
    }
    if (auto found = component->ports3d.find(port_name); found != component->ports3d.end()) {
        PyObject* result = port3d_to_python(found->second);
        if (result) component->ports3d.erase(found);
        return result;
    }
    // A name found in neither map is not an error.
    Py_RETURN_NONE;
}

PyObject* component_remove_terminal(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"terminal_name", "remove_structure", nullptr};
    const char* terminal_name = nullptr;
    // The structure is removed by default, whereas add_terminal adds one only on request.
    int remove_structure = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|p:remove_terminal", const_cast<char**>(keywords),
                                     &terminal_name, &remove_structure))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    auto found = component->terminals.find(terminal_name);
    if (found == component->terminals.end()) Py_RETURN_NONE;
    // Made before the removal, which takes away the entry that found refers to.
    PyObject* result = terminal_to_python(found->second);
    if (!result) return nullptr;
    // The removal goes through the component rather than erasing the map entry here, because the
    // terminal's structure may have to leave the layout too.
    if (!guarded([&] { component->remove_terminal(terminal_name, remove_structure != 0); })) {
        // The result is a plain pointer, not a PyRef, so its reference has to be released by hand
        // on this path.
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// The member function is a template argument, so ports and terminals share one body for parsing
// and error handling. The format is passed in because the text after its colon is the function
// name that Python shows in argument errors.
template <void (Component::*rename)(const std::string&, const std::string&)>
PyObject* component_rename(PyObject* self, PyObject* args, PyObject* kwargs, const char* format) {
    static const char* keywords[] = {"old_name", "new_name", nullptr};
    const char *old_name = nullptr, *new_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &old_name, &new_name))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // The plain pointer is taken with get() because a standard smart pointer has no ->* operator.
    // The names become std::string inside the lambda, where an exception is still caught.
    if (!guarded([&] { (component.get()->*rename)(old_name, new_name); })) return nullptr;
    return Py_NewRef(self);
}

// Gives the template the three-argument form that CPython calls for a method with keywords, as the
// format argument doesn't fit that form.
PyObject* component_rename_port(PyObject* self, PyObject* args, PyObject* kwargs) {
    return component_rename<&Component::rename_port>(self, args, kwargs, "ss:rename_port");
}

PyObject* component_rename_terminal(PyObject* self, PyObject* args, PyObject* kwargs) {
    return component_rename<&Component::rename_terminal>(self, args, kwargs, "ss:rename_terminal");
}

}  // namespace

// A new method needs an entry here to be visible from Python. The flags must match the
// three-argument functions, and method_cast adapts their type to the one PyMethodDef stores. The
// list has no closing null entry, so it is not a complete method table by itself.
std::vector<PyMethodDef> component_named_item_methods() {
    return {
        {"add_port", method_cast(component_add_port), METH_VARARGS | METH_KEYWORDS,
         "add_port(self, port, port_name=None)\n--\n\n"
         "Add ports to this component.\n\n"
         "Args:\n"
         "    port (Port | FiberPort | GaussianPort | Sequence | dict): Port, ports,\n"
         "      or ports by name. Shared, not copied.\n"
         "    port_name (str | None): Name of a single port (replacing a port of\n"
         "      that name), or the prefix of numbered names for a sequence. None\n"
         "      gives automatic names: 'P<n>' for optical and 3D ports, 'E<n>'\n"
         "      for electrical ones.\n\n"
         "Returns:\n    str | list[str]: Name or names used."},
        {"add_terminal", method_cast(component_add_terminal), METH_VARARGS | METH_KEYWORDS,
         "add_terminal(self, terminal, terminal_name=None, add_structure=False, structure_layer=None)\n--\n\n"
         "Add terminals to this component.\n\n"
         "Args:\n"
         "    terminal (Terminal | Sequence | dict): Terminal, terminals, or\n"
         "      terminals by name. Shared, not copied.\n"
         "    terminal_name (str | None): Name, or prefix for a sequence; None\n"
         "      gives automatic names 'T<n>'.\n"
         "    add_structure (bool): Also add each terminal's structure to the\n"
         "      layout (replacing that of a terminal replaced by name).\n"
         "    structure_layer (str | tuple[int, int] | None): Layer of those\n"
         "      structures; None uses each terminal's routing layer.\n\n"
         "Returns:\n    str | list[str]: Name or names used."},
        {"remove_port", method_cast(component_remove_port), METH_VARARGS | METH_KEYWORDS,
         "remove_port(self, port_name)\n--\n\n"
         "Remove a port.\n\n"
         "Returns:\n    Port | FiberPort | GaussianPort | None: The port removed, if any."},
        {"remove_terminal", method_cast(component_remove_terminal), METH_VARARGS | METH_KEYWORDS,
         "remove_terminal(self, terminal_name, remove_structure=True)\n--\n\n"
         "Remove a terminal.\n\n"
         "Args:\n"
         "    terminal_name (str): Name of the terminal.\n"
         "    remove_structure (bool): Also remove its structure from the layout.\n\n"
         "Returns:\n    Terminal | None: The terminal removed, if any."},
        {"rename_port", method_cast(component_rename_port), METH_VARARGS | METH_KEYWORDS,
         "rename_port(self, old_name, new_name)\n--\n\n"
         "Rename a port; renaming onto a taken name swaps the two names.\n\n"
         "Returns:\n    Component: This component."},
        {"rename_terminal", method_cast(component_rename_terminal), METH_VARARGS | METH_KEYWORDS,
         "rename_terminal(self, old_name, new_name)\n--\n\n"
         "Rename a terminal; renaming onto a taken name swaps the two names,\n"
         "otherwise the virtual nets follow the new name.\n\n"
         "Returns:\n    Component: This component."},
    };
}

}  // namespace zelk::python
