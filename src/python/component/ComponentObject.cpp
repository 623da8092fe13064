/*
 * Defines the Python type for components: construction, attributes, indexing by name, and
 * registration of the type. A Python object holds a shared core Component, and the functions here
 * first obtain it through core_of and give up if that yields null. prepare_component gathers the
 * methods and attributes defined here with those supplied by other sources, such as
 * component_netlist_methods, and fills component_type with them. component_binding passes that
 * function on through a static registration object, so the type is filled later than static
 * initialization registers it. Conversions from core to Python go through component_to_python and
 * need the filled type.
 */
#include "object/CoreCall.hpp"
#include "component/ComponentObject.hpp"

#include "component/ElementConverters.hpp"
#include "object/Converters.hpp"
#include "object/CopiedItems.hpp"
#include "object/PyParametricData.hpp"
#include "object/Registry.hpp"
#include "port/Port3DObject.hpp"
#include "port/PortObject.hpp"
#include "port/TerminalObject.hpp"
#include "technology/TechnologyAccess.hpp"
#include "technology/TechnologyObject.hpp"

namespace zelk::python {

using zelk::Component;
using zelk::Technology;

namespace {

// Identity until the core compares components by content.
// Through the whole hierarchy; a reference cycle raises.
bool component_equal(const Component& a, const Component& b) {
    // A bool cannot carry a failure. If the comparison throws, equal keeps its initial false and
    // the problem shows only as the pending Python exception, so a false result alone does not
    // prove that the components differ.
    bool equal = false;
    run_core([&](ErrorHandler& error) { equal = a.equals(b, error); });
    return equal;
}

// Everything that can fail happens before self is touched. Calling __init__ again with bad
// arguments therefore leaves the object with the core it had.
int component_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "technology", nullptr};
    const char* name = "";
    // Null means the argument was omitted, while an explicit None arrives as Py_None. Both values
    // go through the two technology helpers below.
    PyObject* technology_arg = nullptr;
    // "s" lends a pointer into the Python string and rejects embedded null characters with a
    // ValueError. The pointer is valid while args and kwargs live, which covers the construction
    // below.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|sO:Component", const_cast<char**>(keywords), &name,
                                     &technology_arg))
        return -1;
    if (!check_technology_argument(technology_arg)) return -1;
    std::shared_ptr<zelk::Technology> technology = technology_from_object(technology_arg);
    if (!technology) return -1;
    std::shared_ptr<Component> component;
    // Building the component allocates and may throw, so it runs inside guarded. The technology is
    // moved in, leaving the local pointer empty afterwards.
    if (!guarded([&] { component = std::make_shared<Component>(name, std::move(technology)); })) return -1;
    install_core<Component>(self, std::move(component));
    return 0;
}

// --- Attributes

PyObject* component_get_technology(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    // A null component means core_of has failed, and null is passed on to the interpreter as the
    // error result. The other getters here follow the same pattern.
    return component ? component_technology_object(*component) : nullptr;
}

// Changes this component alone. Components reached through its references keep their technology,
// and replace_technology is the method that also covers them.
int component_set_technology(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with a null value for "del component.technology". This must be handled
    // first, before the type check looks at the value.
    if (reject_delete(value, "technology")) return -1;
    if (!is_technology(value)) {
        PyErr_SetString(PyExc_TypeError, "Value must be an instance of Technology.");
        return -1;
    }
    const auto component = core_of<Component>(self);
    const auto technology = core_of<Technology>(value);
    if (!component || !technology) return -1;
    // Assigns the shared pointer held by the Python object, so component and Python object refer
    // to one Technology. Later edits to it are visible from both sides.
    component->technology = as_core_object<Technology>(value)->core;
    return 0;
}

PyObject* component_get_structures(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    return component ? structure_map_to_python(component->structures) : nullptr;
}

PyObject* component_get_labels(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    return component ? label_map_to_python(component->labels) : nullptr;
}

// Planar ports first, then 3D ports, each in name order.
PyObject* component_get_ports(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // Both kinds as they are now, before any Python object is made.
    const auto ports = copied_items(component->ports);
    // The second copy is skipped when the first has failed, and the failure is carried on as an
    // empty optional. The single check of ports3d below thus covers both, and dereferencing ports
    // after it is valid.
    const auto ports3d = ports ? copied_items(component->ports3d) : std::nullopt;
    if (!ports3d) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // Iterates over the copy, so insertion follows the order of the component's port map, and
    // Python dictionaries preserve that order.
    for (const auto& [name, port] : *ports) {
        PyRef key = PyRef::steal(name_to_python(name));
        PyRef value = PyRef::steal(port_to_python(port));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    // release gives up ownership, otherwise the PyRef would drop the dictionary on return. The 3D
    // ports are added to this same dictionary, after the planar ones.
    return port3d_map_to_python(*ports3d, dict.release());
}

PyObject* component_get_terminals(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // Creating Python objects can trigger garbage collection and run finalizers, which may change
    // the component. Looping over a copy keeps the iteration valid even if the map itself is
    // modified meanwhile.
    const auto terminals = copied_items(component->terminals);
    if (!terminals) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, terminal] : *terminals) {
        PyRef key = PyRef::steal(name_to_python(name));
        PyRef value = PyRef::steal(terminal_to_python(terminal));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* component_get_references(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    return component ? shared_reference_list_to_python(component->references) : nullptr;
}

// The parametric getters and setters act on the component's parametric_data through shared
// helpers, so conversion and validation rules belong there and not in these functions.
PyObject* component_get_parametric_function(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    return component ? parametric_function_getter(component->parametric_data) : nullptr;
}

int component_set_parametric_function(PyObject* self, PyObject* value, void*) {
    const auto component = core_of<Component>(self);
    // A setter signals failure with -1 and a pending exception, so a missing core gives -1 where
    // the getters give null. A deletion arrives as a null value and is left to the helper.
    return component ? parametric_function_setter(component->parametric_data, value) : -1;
}

PyObject* component_get_parametric_kwargs(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    return component ? parametric_kwargs_getter(component->parametric_data) : nullptr;
}

int component_set_parametric_kwargs(PyObject* self, PyObject* value, void*) {
    const auto component = core_of<Component>(self);
    return component ? parametric_kwargs_setter(component->parametric_data, value) : -1;
}

PyObject* component_get_random_variables(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // Unlike the two getters above, this one also passes the shared pointer that owns the
    // component, because the helper takes it as a second argument.
    return random_variables_getter(component->parametric_data, as_core_object<Component>(self)->core);
}

int component_set_random_variables(PyObject* self, PyObject* value, void*) {
    const auto component = core_of<Component>(self);
    return component ? random_variables_setter(component->parametric_data, value) : -1;
}

// --- Methods

PyObject* component_structure_count(PyObject* self, PyObject*) {
    const auto component = core_of<Component>(self);
    return component ? PyLong_FromUnsignedLongLong(component->structure_count()) : nullptr;
}

PyObject* component_label_count(PyObject* self, PyObject*) {
    const auto component = core_of<Component>(self);
    return component ? PyLong_FromUnsignedLongLong(component->label_count()) : nullptr;
}

// Validates both arguments before the core is asked to change anything, so a wrong type in either
// leaves every component as it was.
PyObject* component_replace_technology(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"new_technology", "old_technology", nullptr};
    PyObject *new_arg = nullptr, *old_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:replace_technology", const_cast<char**>(keywords), &new_arg,
                                     &old_arg))
        return nullptr;
    if (!is_technology(new_arg)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'new_technology' must be a Technology.");
        return nullptr;
    }
    // The default is Py_None and not null, so an omitted argument and an explicit None take the
    // same path.
    if (old_arg != Py_None && !is_technology(old_arg)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'old_technology' must be a Technology or None.");
        return nullptr;
    }
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    const auto technology = core_of<Technology>(new_arg);
    if (!technology) return nullptr;
    // Stays empty when no old technology is given, and get() then passes null to the core, meaning
    // no filter. Otherwise the condition below assigns it and tests it in one step.
    HeldCore<Technology> old_technology;
    if (old_arg != Py_None && !(old_technology = core_of<Technology>(old_arg))) return nullptr;
    // The new technology is passed as an owner because components will share it. The old one is
    // just an address to compare with, so a different Technology object with equal content does
    // not match.
    if (!guarded([&] { component->replace_technology(technology.owner(), old_technology.get()); })) return nullptr;
    // Returns a new reference to the component itself, which allows calls to be chained.
    return Py_NewRef(self);
}

// component[name]: the port or terminal of that name; a list when several
// hold it (planar port, 3D port, terminal), an empty list when none does.
PyObject* component_subscript(PyObject* self, PyObject* key) {
    // Integers and slices are refused here with a TypeError, so a component cannot be indexed like
    // a sequence.
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Indexing key must be a port or terminal name string.");
        return nullptr;
    }
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    Py_ssize_t size = 0;
    // The UTF-8 text belongs to the key object and is copied into name. Using the size keeps
    // embedded null characters, so such a key is not cut short and matched to another name. A
    // string that cannot be encoded gives null with an exception set.
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) return nullptr;
    const std::string name(text, static_cast<size_t>(size));
    PyRef found = PyRef::steal(PyList_New(0));
    if (!found) return nullptr;
    // Takes ownership of a freshly converted item and tolerates null, so the result of a
    // conversion can be passed in directly. False means that either the conversion or the append
    // failed.
    auto append = [&](PyObject* item) {
        PyRef held = PyRef::steal(item);
        return held && PyList_Append(found.get(), held.get()) == 0;
    };
    // The three lookups are independent because a name may exist in more than one map. Their
    // sequence fixes the order of a returned list: planar port, 3D port, terminal.
    if (auto port = component->ports.find(name); port != component->ports.end())
        if (!append(port_to_python(port->second))) return nullptr;
    if (auto port = component->ports3d.find(name); port != component->ports3d.end())
        if (!append(port3d_to_python(port->second))) return nullptr;
    if (auto terminal = component->terminals.find(name); terminal != component->terminals.end())
        if (!append(terminal_to_python(terminal->second))) return nullptr;
    // With a single planar port "P0" the result is the port itself, with a port and a terminal
    // "P0" it is [port, terminal], and an unknown name gives [] instead of a KeyError.
    // PyList_GET_ITEM borrows, so a new reference is needed before found releases the list.
    if (PyList_GET_SIZE(found.get()) == 1) return Py_NewRef(PyList_GET_ITEM(found.get(), 0));
    return found.release();
}

// The length and assignment slots are null, so this table provides neither len(component) nor
// assignment or deletion by name.
PyMappingMethods component_mapping = {nullptr, component_subscript, nullptr};

constexpr const char* component_doc =
    "Component(name=\"\", technology=None)\n--\n\n"
    "Layout cell: structures and labels on layers, references to other\n"
    "components, ports, terminals and models.\n\n"
    "Args:\n"
    "    name (str): Component name.\n"
    "    technology (Technology | None): Technology of the component; None\n"
    "      uses config.default_technology. Shared, not copied.\n\n"
    "Indexing a component with a name gives the port or terminal of that\n"
    "name (a list when both exist, an empty list when none does).";

// Collects everything in a local spec and hands it over in one step near the end. A method or
// attribute has to be in the spec by then to be part of the type.
int prepare_component() {
    CoreTypeSpec spec = core_type_spec<Component, component_equal>("zelphane.Component", component_doc,
                                                                   component_init);
    // Assigning a list replaces whatever spec.methods held, so this has to come before the loops
    // that append the methods from other sources.
    spec.methods = {
        {"structure_count", component_structure_count, METH_NOARGS,
         "structure_count(self)\n--\n\nNumber of structures in this component (dependencies excluded).\n\n"
         "Returns:\n    int"},
        {"label_count", component_label_count, METH_NOARGS,
         "label_count(self)\n--\n\nNumber of labels in this component (dependencies excluded).\n\nReturns:\n    int"},
        {"replace_technology", method_cast(component_replace_technology), METH_VARARGS | METH_KEYWORDS,
         "replace_technology(self, new_technology, old_technology=None)\n--\n\n"
         "Give this component and its dependencies a new technology.\n\n"
         "Args:\n"
         "    new_technology (Technology): Technology to set.\n"
         "    old_technology (Technology | None): When given, only components\n"
         "      holding this very technology change.\n\n"
         "Returns:\n    Component: This component."},
    };
    // Each call returns a temporary vector that lives until its loop ends. Copying an entry copies
    // pointers only, so the functions, names and docstrings it refers to must have static
    // lifetime.
    for (const PyMethodDef& method : component_content_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_named_item_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_model_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_connection_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_geometry_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_hierarchy_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_port_selection_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_export_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_edit_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_netlist_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_mask_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_query_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_derivation_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_svg_methods()) spec.methods.push_back(method);
    for (const PyMethodDef& method : component_extraction_methods()) spec.methods.push_back(method);
    // Entries with a null setter are read-only, and assigning to them from Python raises
    // AttributeError. Like the methods, this assignment must precede the loops that append further
    // attributes.
    spec.getset = {
        text_member_getset<Component, &Component::name>("name", "str: Component name."),
        text_member_getset<Component, &Component::pda_id>(
            "_pda_id", "str: Explicit identifier under which stores refer to the component (empty: none)."),
        {"technology", component_get_technology, component_set_technology,
         "Technology: Technology of this component, shared.", nullptr},
        {"structures", component_get_structures, nullptr,
         "dict: Structures by layer, {(layer, datatype): [structure, ...]}.", nullptr},
        {"labels", component_get_labels, nullptr, "dict: Labels by layer, {(layer, datatype): [label, ...]}.",
         nullptr},
        {"ports", component_get_ports, nullptr,
         "dict: Ports by name: planar ports, then 3D ports, each in name order.", nullptr},
        {"terminals", component_get_terminals, nullptr, "dict: Terminals by name.", nullptr},
        {"references", component_get_references, nullptr, "list[Reference]: References in this component.",
         nullptr},
        {"parametric_function", component_get_parametric_function, component_set_parametric_function,
         "str | None: Registered name of the function that made this component.", nullptr},
        {"parametric_kwargs", component_get_parametric_kwargs, component_set_parametric_kwargs,
         "dict: Keyword arguments of the parametric function.", nullptr},
        {"random_variables", component_get_random_variables, component_set_random_variables,
         "list[RandomVariable]: Random variables of the parametric function.", nullptr},
        properties_getset<Component>(),
        id_getset<Component>(),
    };
    for (const PyGetSetDef& getset : component_connection_getset()) spec.getset.push_back(getset);
    for (const PyGetSetDef& getset : component_model_getset()) spec.getset.push_back(getset);
    // The spec is moved away here, so entries added to it after this call would be lost.
    fill_core_type(component_type, std::move(spec));
    // The type stores just the address of the table, which is valid for the life of the program
    // because component_mapping is a static object.
    component_type.tp_as_mapping = &component_mapping;
    return 0;
}

// Placements inside native values (parametric and update arguments) are
// records of their own, shared with the rest of the file.
TypeBinding component_binding() {
    // prepare_component is passed as a function and not called here. At this point just the
    // address of component_type is needed, so the type may still be empty.
    TypeBinding binding = core_binding<Component, component_to_python>(&component_type, "Component",
                                                                         prepare_component, TypeId::Component);
    binding.shared_in_native_values = true;
    return binding;
}

// Runs during static initialization and hands the binding over for registration. No other code in
// these functions refers to the object, which exists for the effect of its constructor.
RegisterType register_component(component_binding());

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Just the object header is set and all other fields are zero until prepare_component fills them.
// No component object may be created before that. The variable stands outside the unnamed
// namespace so that other sources can refer to the same type.
PyTypeObject component_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The shared pointer is passed on as it is, so the Python object refers to the given component and
// not to a copy of it.
PyObject* component_to_python(const std::shared_ptr<Component>& component) {
    return core_to_python<Component>(&component_type, component);
}

// Serves the technology getter and can be used wherever a core component is at hand. A component
// without a technology raises RuntimeError instead of returning None, so a non-null result is a
// Technology object.
PyObject* component_technology_object(const Component& component) {
    if (!component.technology) {
        PyErr_SetString(PyExc_RuntimeError, "Component has no technology.");
        return nullptr;
    }
    return technology_to_python(component.technology);
}

}  // namespace zelk::python
