/*
 * Gives Python components their virtual connections, virtual nets and instance numbering, together
 * with the tree and notebook display hooks. The two functions at the end return the method and
 * property tables. Editing calls parse and check their arguments first and touch the core
 * Component last, so a refused argument leaves it as it was. Getters build Python objects from
 * copies of the core's lists, because creating such objects can run Python code that edits the
 * component. Index arguments pass through index_argument and then index_not_negative before their
 * value is used.
 */
#include <algorithm>
#include <string>

#include "component/ComponentObject.hpp"
#include "component/ElementConverters.hpp"
#include "component/ReferenceObject.hpp"
#include "object/CopiedItems.hpp"
#include "object/CoreCall.hpp"
#include "object/PackageHelpers.hpp"
#include "port/Port.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Separates the parts of flattened terminal names, so a boundary terminal
// must not hold it.
constexpr char group_separator = '\x1d';

// Copies a str as UTF-8 into `out`, so the text outlives the Python object. Callers test for str
// first. Assigning by size keeps embedded null characters, and a str with lone surrogates has no
// UTF-8 form and gives false with the error pending.
bool text_of(PyObject* value, std::string& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return false;
    out.assign(text, static_cast<size_t>(size));
    return true;
}

// An index argument over the whole unsigned 64-bit range: arrays can hold
// more instances than a signed index reaches. Negative values are kept apart
// so that each method can refuse them with its own message.
struct IndexArgument {
    // The default stands for an omitted optional argument, since the parser does not call the
    // converter then; a missing repetition index thus means instance 0.
    uint64_t value = 0;
    bool negative = false;
};

// Converter for the "O&" format: returns 1 on success and 0 with an error pending. 5 is stored
// directly, and -3 only sets the negative flag. 2^63 overflows the signed read and is read again
// as unsigned, and 2^64 raises OverflowError.
int index_argument(PyObject* object, void* address) {
    auto* out = static_cast<IndexArgument*>(address);
    // Takes an int or an object with __index__; a float is refused here instead of being rounded.
    PyRef integer = PyRef::steal(PyNumber_Index(object));
    if (!integer) return 0;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    // -1 is the result for the number -1, for an overflow and for a failure. Only a failure leaves
    // an error pending.
    if (value == -1 && PyErr_Occurred()) return 0;
    // A negative overflow, such as -2^70, counts as negative just as -1 does.
    out->negative = overflow < 0 || (overflow == 0 && value < 0);
    // Reports success although the index is unusable, and `value` keeps its earlier content. Each
    // caller must therefore run index_not_negative before it uses the value.
    if (out->negative) return 1;
    if (overflow == 0) {
        out->value = static_cast<uint64_t>(value);
        return 1;
    }
    // Reached only for numbers above 2^63 - 1.
    out->value = PyLong_AsUnsignedLongLong(integer.get());
    // 2^64 - 1 is a valid index and equals the error value, so it counts as a failure only when an
    // error is pending.
    return out->value == static_cast<uint64_t>(-1) && PyErr_Occurred() ? 0 : 1;
}

// The second half of reading an index: index_argument lets negative numbers through, and this
// raises the ValueError with the calling method's own wording.
bool index_not_negative(const IndexArgument& index, const char* message) {
    if (!index.negative) return true;
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

// --- Views

PyObject* reference_port_to_python(const ReferencePort& end) {
    // An end without a reference shows as None. Py_NewRef makes both branches hand over a
    // reference that the PyRef may drop.
    PyRef reference = PyRef::steal(end.reference ? reference_to_python(end.reference) : Py_NewRef(Py_None));
    PyRef name = PyRef::steal(name_to_python(end.port_name));
    PyRef index = PyRef::steal(PyLong_FromUnsignedLongLong(end.repetition_index));
    if (!reference || !name || !index) return nullptr;
    // PyTuple_Pack takes its own references, so the three PyRefs can release theirs on return.
    return PyTuple_Pack(3, reference.get(), name.get(), index.get());
}

// Builds a list of ((reference, port, index), (reference, port, index)) pairs. It serves both the
// virtual_connections property and invalid_virtual_connections, so the two results have the same
// form.
PyObject* connection_list_to_python(const std::vector<VirtualConnection>& source) {
    // The loop must not walk the component's own vector: wrapping a reference may run Python code
    // that adds or removes connections, which would invalidate the iteration.
    const auto connections = copied_items(source);
    if (!connections) return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& connection : *connections) {
        PyRef first = PyRef::steal(reference_port_to_python(connection.first));
        PyRef second = PyRef::steal(reference_port_to_python(connection.second));
        if (!first || !second) return nullptr;
        PyRef pair = PyRef::steal(PyTuple_Pack(2, first.get(), second.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
}

}  // namespace

// Gives (reference or None, terminal, index), the tuple form that add_virtual_net takes. The
// terminal is a plain name when port_name is empty and a pair otherwise: port "P0", terminal "t"
// and index 2 on reference r give (r, ("P0", "t"), 2).
PyObject* net_member_to_python(const VirtualNetMember& member) {
    PyRef reference = PyRef::steal(member.reference ? reference_to_python(member.reference) : Py_NewRef(Py_None));
    PyRef terminal = PyRef::steal(name_to_python(member.terminal_name));
    if (!reference || !terminal) return nullptr;
    if (!member.port_name.empty()) {
        PyRef port = PyRef::steal(name_to_python(member.port_name));
        if (!port) return nullptr;
        // The pair takes its own reference to the old name before the assignment drops the one
        // held by `terminal`, so the name stays alive inside the pair.
        terminal = PyRef::steal(PyTuple_Pack(2, port.get(), terminal.get()));
        if (!terminal) return nullptr;
    }
    PyRef index = PyRef::steal(PyLong_FromUnsignedLongLong(member.repetition_index));
    if (!index) return nullptr;
    return PyTuple_Pack(3, reference.get(), terminal.get(), index.get());
}

namespace {

PyObject* component_get_virtual_connections(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    return component ? connection_list_to_python(component->virtual_connections) : nullptr;
}

PyObject* component_get_virtual_connections_by_instance(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    std::vector<std::pair<Component::InstanceEnd, Component::InstanceEnd>> connections;
    // The core returns a new vector held only by this call, so unlike the stored connections it
    // needs no further copy before Python objects are made.
    if (!guarded([&] { connections = component->virtual_connections_by_instance(); })) return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    // Gives (instance index, port name) as a new reference, or null with an error pending.
    auto end_tuple = [](const Component::InstanceEnd& end) -> PyObject* {
        PyRef index = PyRef::steal(PyLong_FromUnsignedLongLong(end.first));
        PyRef name = PyRef::steal(name_to_python(end.second));
        return index && name ? PyTuple_Pack(2, index.get(), name.get()) : nullptr;
    };
    for (const auto& [first, second] : connections) {
        PyRef a = PyRef::steal(end_tuple(first));
        PyRef b = PyRef::steal(end_tuple(second));
        if (!a || !b) return nullptr;
        PyRef pair = PyRef::steal(PyTuple_Pack(2, a.get(), b.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* component_get_virtual_nets(PyObject* self, void*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // Copies the nets with their members, because both loops below create Python objects while
    // they walk them.
    const auto held = copied_items(component->virtual_nets);
    if (!held) return nullptr;
    PyRef nets = PyRef::steal(PyList_New(0));
    if (!nets) return nullptr;
    for (const auto& net : *held) {
        PyRef members = PyRef::steal(PyList_New(0));
        if (!members) return nullptr;
        for (const auto& member : net) {
            PyRef item = PyRef::steal(net_member_to_python(member));
            if (!item || PyList_Append(members.get(), item.get()) < 0) return nullptr;
        }
        if (PyList_Append(nets.get(), members.get()) < 0) return nullptr;
    }
    return nets.release();
}

PyObject* component_invalid_virtual_connections(PyObject* self, PyObject*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    std::vector<VirtualConnection> invalid;
    // The core does the resolving. Nothing is removed from the component here; the entries that
    // fail are only listed.
    if (!guarded([&] { invalid = component->invalid_virtual_connections(); })) return nullptr;
    return connection_list_to_python(invalid);
}

// (reference_index, repetition_index) per instance, and the inverse map
// holding the same tuples. The reference index counts references that
// contribute instances.
PyObject* component_get_instance_maps(PyObject* self, PyObject*) {
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    InstanceMap map;
    InstanceList instances;
    if (!guarded([&] { component->get_instance_maps(map, instances); })) return nullptr;
    // Only the list is needed from here on. The dict for Python is built from it, with reference
    // numbers in the keys.
    map.clear();
    // The list starts with empty slots, one per instance, and the loop fills slot i in step i.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(instances.size())));
    PyRef dict = PyRef::steal(PyDict_New());
    if (!list || !dict) return nullptr;
    // Starts at -1 so that the first instance moves it to 0.
    long long reference_index = -1;
    const Reference* previous = nullptr;
    for (size_t i = 0; i < instances.size(); ++i) {
        const auto& [reference, repetition] = instances[i];
        // A new number starts whenever the reference changes, which relies on the instances of one
        // reference standing next to each other. If A has two instances, B none and C one, the
        // list is [(0, 0), (0, 1), (1, 0)] and the dict maps these to 0, 1 and 2. C gets the
        // number 1, although it is the third reference.
        if (reference.get() != previous) {
            previous = reference.get();
            ++reference_index;
        }
        PyRef a = PyRef::steal(PyLong_FromLongLong(reference_index));
        PyRef b = PyRef::steal(PyLong_FromUnsignedLongLong(repetition));
        if (!a || !b) return nullptr;
        PyRef key = PyRef::steal(PyTuple_Pack(2, a.get(), b.get()));
        PyRef value = PyRef::steal(PyLong_FromSize_t(i));
        // The dict takes its own reference to the key. This has to come before the release below,
        // which empties `key`.
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
        // Hands the remaining reference to the list, so dict and list share one tuple.
        // PyList_SET_ITEM does not drop an old entry, which is fine because each slot is written
        // once.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), key.release());
    }
    // The dict comes first and the list second, as the method's documentation promises.
    return PyTuple_Pack(2, dict.get(), list.get());
}

// --- Display hooks

PyObject* component_tree_view(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Forwards to the package's tree function with `self` put before the other arguments:
    // tree_view(True) becomes tree(self, True).
    const PackageHelpers* helpers = load_package_helpers();
    if (!helpers) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    PyRef call_args = PyRef::steal(PyTuple_New(count + 1));
    if (!call_args) return nullptr;
    // PyTuple_SET_ITEM takes over the reference it is given, so both `self` and the borrowed
    // arguments need a new one.
    PyTuple_SET_ITEM(call_args.get(), 0, Py_NewRef(self));
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(call_args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    // `kwargs` is null when no keywords were given, which PyObject_Call accepts.
    return PyObject_Call(helpers->tree.get(), call_args.get(), kwargs);
}

// Never raises for the viewer: any failure gives None, so the notebook
// falls back to another representation.
PyObject* component_repr_mimebundle(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Both arguments are accepted because notebooks pass them, but they are not handed on. Wrong
    // arguments still raise; only failures from the import onwards turn into None.
    static const char* keywords[] = {"include", "exclude", nullptr};
    PyObject *include = nullptr, *exclude = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:_repr_mimebundle_", const_cast<char**>(keywords), &include,
                                     &exclude))
        return nullptr;
    PyRef module = PyRef::steal(PyImport_ImportModule("zelphane._live_viewer.notebook"));
    // Each step runs only if the one before it worked, so a single test at the end covers the
    // import, the lookup and the call.
    PyRef bundle = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "notebook_bundle")) : PyRef();
    PyRef result = bundle ? PyRef::steal(PyObject_CallOneArg(bundle.get(), self)) : PyRef();
    if (!result || PyErr_Occurred()) {
        // The error has to be cleared, because the interpreter treats a returned value with an
        // exception still set as a failure of its own.
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return result.release();
}

// --- Terminal specifications and net members

// A terminal name, or a (port name, terminal name) pair.
bool terminal_from_python(PyObject* value, std::string& terminal, std::string& port) {
    // Reads both ways of naming a terminal. "t" gives terminal "t" and an empty port, and ("P0",
    // "t") gives port "P0" and terminal "t". A string is always a single name, so "ab" is the
    // terminal "ab" and never a pair.
    static const char* empty_message = "A terminal name may not be empty.";
    // An empty port is how callers tell a plain name from a port terminal, so text left from
    // earlier use must not remain.
    port.clear();
    if (PyUnicode_Check(value)) {
        if (!text_of(value, terminal)) return false;
        if (terminal.empty()) {
            PyErr_SetString(PyExc_ValueError, empty_message);
            return false;
        }
        return true;
    }
    Py_ssize_t size = -1;
    // The size stays -1 for bytes and for objects that are no sequence, and it is also -1 when
    // __len__ raises. The one test below therefore refuses all of these together with wrong
    // lengths.
    if (PySequence_Check(value) && !PyBytes_Check(value)) size = PySequence_Size(value);
    if (size != 2) {
        raise_conversion_error(PyExc_TypeError,
                               "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple.");
        return false;
    }
    static const char* pair_message =
        "A port terminal must be a '(port_name, terminal_name)' tuple of non-empty strings.";
    PyRef first = PyRef::steal(PySequence_GetItem(value, 0));
    if (!first) return false;
    PyRef second = PyRef::steal(PySequence_GetItem(value, 1));
    if (!second) return false;
    if (!PyUnicode_Check(first.get()) || !PyUnicode_Check(second.get())) {
        PyErr_SetString(PyExc_TypeError, pair_message);
        return false;
    }
    if (!text_of(first.get(), port) || !text_of(second.get(), terminal)) return false;
    // An empty port name is refused because it would read as "no port": ("", "t") would turn into
    // the plain terminal "t".
    if (port.empty()) {
        PyErr_SetString(PyExc_TypeError, pair_message);
        return false;
    }
    if (terminal.empty()) {
        PyErr_SetString(PyExc_ValueError, empty_message);
        return false;
    }
    return true;
}

// References are compared by identity, so two different Reference objects count as different even
// when they place the same component at the same spot. The names and the index must match as well.
bool same_member(const VirtualNetMember& a, const VirtualNetMember& b) {
    return a.reference == b.reference && a.repetition_index == b.repetition_index &&
           a.terminal_name == b.terminal_name && a.port_name == b.port_name;
}

// The planar port `port_name` of `component` has a profile terminal named
// `terminal_name`.
bool check_port_terminal(const Component& component, const std::string& port_name, const std::string& terminal_name) {
    // A port entry that exists but holds no port is reported in the same way as a missing one.
    auto found = component.ports.find(port_name);
    if (found == component.ports.end() || !found->second) {
        PyErr_Format(PyExc_ValueError, "Component '%s' has no port '%s'.", component.name.c_str(), port_name.c_str());
        return false;
    }
    bool has = false;
    // Two results are kept apart here: guarded returning false means the lookup itself failed with
    // its error pending, while `has` being false means the terminal is not there and gets its own
    // message below.
    if (!guarded([&] { has = found->second->terminals().count(terminal_name) != 0; })) return false;
    if (!has) {
        PyErr_Format(PyExc_ValueError, "Port '%s' has no terminal '%s'.", port_name.c_str(), terminal_name.c_str());
        return false;
    }
    return true;
}

// One member of add_virtual_net, checked against `component` and the
// members before it.
bool net_member_from_python(const Component& component, PyObject* item, const std::vector<VirtualNetMember>& earlier,
                            VirtualNetMember& member) {
    // These defaults cover the short form: a bare string is a boundary terminal of this component
    // with index 0, so "t" means the same as (None, "t").
    PyObject* reference = Py_None;
    PyObject* terminal = item;
    IndexArgument index;
    if (!PyUnicode_Check(item)) {
        // PyArg_ParseTuple works only on a real tuple, so a list with the same content is refused
        // here.
        if (!PyTuple_Check(item)) {
            PyErr_SetString(PyExc_TypeError,
                            "Each net member must be a '(reference, terminal[, repetition_index])' tuple, or a "
                            "string naming a component boundary terminal.");
            return false;
        }
        // The repetition index is optional and stays 0 when left out.
        if (!PyArg_ParseTuple(item, "OO|O&:add_virtual_net", &reference, &terminal, index_argument, &index))
            return false;
    }
    if (!terminal_from_python(terminal, member.terminal_name, member.port_name)) return false;
    if (!index_not_negative(index, "A repetition index may not be negative.")) return false;
    member.repetition_index = index.value;
    // Without a reference the member is a terminal of this component. The port form is looked up
    // among the component's ports; a plain name is only checked for its characters.
    if (reference == Py_None) {
        member.reference.reset();
        if (!member.port_name.empty() && !check_port_terminal(component, member.port_name, member.terminal_name))
            return false;
        if (member.terminal_name.find(group_separator) != std::string::npos) {
            PyErr_SetString(PyExc_ValueError,
                            "A boundary terminal name may not contain the group separator control character (\\x1d).");
            return false;
        }
        // The component is not an array within itself, so there is only index 0.
        if (index.value != 0) {
            PyErr_SetString(PyExc_ValueError, "A component boundary terminal cannot have a repetition index.");
            return false;
        }
    } else {
        if (!is_reference(reference)) {
            PyErr_SetString(PyExc_TypeError,
                            "Each terminal must be a '(Reference | None, terminal[, repetition_index])' tuple.");
            return false;
        }
        // Called for its check alone: it must succeed before the core pointer is read on the next
        // line.
        if (!core_of<Reference>(reference)) return false;
        member.reference = as_core_object<Reference>(reference)->core;
        // The search compares pointers, so the very Reference object must have been added to the
        // component; an equal copy is not found.
        if (std::find(component.references.begin(), component.references.end(), member.reference) ==
            component.references.end()) {
            PyErr_SetString(PyExc_ValueError, "Each Reference in a net must already be added to this component.");
            return false;
        }
        // Valid indices run from 0 to size - 1: with six instances 5 is accepted and 6 is refused.
        if (member.repetition_index >= member.reference->repetition.size()) {
            PyErr_SetString(PyExc_ValueError, "A net terminal repetition index is out of range.");
            return false;
        }
        if (!member.port_name.empty()) {
            // The port belongs to the component that the reference places, so the lookup uses that
            // one and not `component`. A plain terminal name on a reference is not looked up.
            const Component* placed = member.reference->component.get();
            if (!placed) {
                PyErr_SetString(PyExc_RuntimeError, "Reference without a component.");
                return false;
            }
            if (!check_port_terminal(*placed, member.port_name, member.terminal_name)) return false;
        }
    }
    // Runs last because the comparison needs the finished member. Different spellings meet here:
    // "t" and (None, "t", 0) both become a null reference, the name "t" and index 0, so the second
    // one is refused.
    for (const auto& other : earlier) {
        if (same_member(other, member)) {
            PyErr_SetString(PyExc_ValueError, "A net may not contain duplicate terminals.");
            return false;
        }
    }
    return true;
}

// The shared arguments of remove_virtual_net and remove_virtual_net_member.
bool removal_member(PyObject* args, PyObject* kwargs, const char* format, const char* reference_message,
                    VirtualNetMember& member) {
    // The caller supplies the format, which carries its method name for error messages and has to
    // describe these same three arguments.
    static const char* keywords[] = {"reference", "terminal", "repetition_index", nullptr};
    PyObject *reference = nullptr, *terminal = nullptr;
    IndexArgument index;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &reference, &terminal,
                                     index_argument, &index))
        return false;
    // With only one argument, that argument is the terminal. remove_virtual_net("t") is read as
    // reference None and terminal "t". A port terminal of this component must be written (None,
    // ("P0", "t")), since a lone tuple is refused.
    if (!terminal || terminal == Py_None) {
        if (!PyUnicode_Check(reference)) {
            PyErr_SetString(PyExc_TypeError,
                            "A single argument must be a string naming a component boundary terminal.");
            return false;
        }
        terminal = reference;
        reference = Py_None;
    }
    if (!terminal_from_python(terminal, member.terminal_name, member.port_name)) return false;
    if (!index_not_negative(index, "Argument 'repetition_index' may not be negative.")) return false;
    member.repetition_index = index.value;
    // Only the form is checked from here on. Unlike net_member_from_python, this does not ask
    // whether the reference belongs to the component or the index is in range, so a member that
    // fits no net is left for the core to search for.
    if (reference == Py_None) {
        if (index.value != 0) {
            PyErr_SetString(PyExc_ValueError, "A component boundary terminal cannot have a repetition index.");
            return false;
        }
        member.reference.reset();
        return true;
    }
    if (!is_reference(reference)) {
        PyErr_SetString(PyExc_TypeError, reference_message);
        return false;
    }
    if (!core_of<Reference>(reference)) return false;
    member.reference = as_core_object<Reference>(reference)->core;
    return true;
}

// --- Editing

PyObject* component_add_virtual_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The repetition indices come after both ends, so positional calls read reference0, port0,
    // reference1, port1, index0, index1.
    static const char* keywords[] = {"reference0",         "port_name0",         "reference1", "port_name1",
                                     "repetition_index0", "repetition_index1", nullptr};
    PyObject *reference0 = nullptr, *reference1 = nullptr;
    const char *port0 = nullptr, *port1 = nullptr;
    IndexArgument index0, index1;
    // The "s" format lends pointers to text inside the argument strings, valid while `args` and
    // `kwargs` live, and refuses strings with embedded null characters.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OsOs|O&O&:add_connection", const_cast<char**>(keywords),
                                     &reference0, &port0, &reference1, &port1, index_argument, &index0,
                                     index_argument, &index1))
        return nullptr;
    if (!is_reference(reference0)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'reference0' is not a 'Reference' instance.");
        return nullptr;
    }
    if (!is_reference(reference1)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'reference1' is not a 'Reference' instance.");
        return nullptr;
    }
    if (!index_not_negative(index0, "Argument 'repetition_index0' may not be negative.") ||
        !index_not_negative(index1, "Argument 'repetition_index1' may not be negative."))
        return nullptr;
    const auto component = core_of<Component>(self);
    // All three cores are checked before the lines below read the references' core pointers.
    if (!component || !core_of<Reference>(reference0) || !core_of<Reference>(reference1)) return nullptr;
    ReferencePort first{as_core_object<Reference>(reference0)->core, port0, index0.value};
    ReferencePort second{as_core_object<Reference>(reference1)->core, port1, index1.value};
    // Neither the ports nor the indices are compared with the references here. The connection is
    // stored as given, and invalid_virtual_connections can list it later.
    if (!guarded([&] { component->add_virtual_connection(std::move(first), std::move(second)); })) return nullptr;
    // Returning the component itself allows chained calls.
    return Py_NewRef(self);
}

PyObject* component_add_virtual_connection_by_instance(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"instance_index0", "port_name0", "instance_index1", "port_name1", nullptr};
    IndexArgument index0, index1;
    const char *port0 = nullptr, *port1 = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&sO&s:add_virtual_connection_by_instance",
                                     const_cast<char**>(keywords), index_argument, &index0, &port0, index_argument,
                                     &index1, &port1))
        return nullptr;
    if (!index_not_negative(index0, "Argument 'instance_index0' may not be negative.") ||
        !index_not_negative(index1, "Argument 'instance_index1' may not be negative."))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // Instance numbers are resolved in the core, which reports trouble through the ErrorHandler.
    // That is why this goes through core_call, while add_virtual_connection, whose core method
    // takes no handler, uses guarded.
    return core_call(self, [&](ErrorHandler& error) {
        component->add_virtual_connection_by_instance(index0.value, port0, index1.value, port1, error);
    });
}

PyObject* component_remove_virtual_connection(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"reference", "port_name", "repetition_index", nullptr};
    PyObject* reference = nullptr;
    const char* port_name = nullptr;
    IndexArgument index;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os|O&:remove_virtual_connection", const_cast<char**>(keywords),
                                     &reference, &port_name, index_argument, &index))
        return nullptr;
    if (!is_reference(reference)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'reference' is not a 'Reference' instance.");
        return nullptr;
    }
    if (!index_not_negative(index, "Argument 'repetition_index' may not be negative.")) return nullptr;
    const auto component = core_of<Component>(self);
    // The reference's core is tested here because the braces below read it without a further
    // check.
    if (!component || !core_of<Reference>(reference)) return nullptr;
    bool removed = false;
    if (!guarded([&] {
            removed = component->remove_virtual_connection(
                {as_core_object<Reference>(reference)->core, port_name, index.value});
        }))
        return nullptr;
    // Finding nothing to remove is not an error; it gives False.
    return PyBool_FromLong(removed);
}

PyObject* component_remove_virtual_connection_by_instance(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"instance_index", "port_name", nullptr};
    IndexArgument index;
    const char* port_name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&s:remove_virtual_connection_by_instance",
                                     const_cast<char**>(keywords), index_argument, &index, &port_name))
        return nullptr;
    if (!index_not_negative(index, "Argument 'instance_index' may not be negative.")) return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    bool removed = false;
    // The port name still points into the Python argument, which the running call keeps alive.
    if (!guarded([&] { removed = component->remove_virtual_connection_by_instance(index.value, port_name); }))
        return nullptr;
    return PyBool_FromLong(removed);
}

PyObject* component_add_virtual_net(PyObject* self, PyObject* args) {
    PyObject* terminals = nullptr;
    if (!PyArg_ParseTuple(args, "O:add_virtual_net", &terminals)) return nullptr;
    // A string would pass as a sequence of one-letter terminal names.
    if (!PySequence_Check(terminals) || PyUnicode_Check(terminals) || PyBytes_Check(terminals)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'terminals' must be a sequence of (reference, terminal) tuples.");
        return nullptr;
    }
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    // A snapshot: checking members may run Python code that changes the
    // sequence.
    PyRef items = sequence_tuple(terminals);
    if (!items) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    // This counts the entries as given. Because duplicates are refused in the loop, an accepted
    // net really has two different terminals.
    if (count < 2) {
        PyErr_SetString(PyExc_ValueError, "A net must join at least two terminals.");
        return nullptr;
    }
    std::vector<VirtualNetMember> net;
    if (!reserve_items(net, count, "terminals")) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        VirtualNetMember member;
        // The members accepted so far are passed in so that the new one can be compared with them.
        if (!net_member_from_python(*component, PyTuple_GET_ITEM(items.get(), i), net, member)) return nullptr;
        net.push_back(std::move(member));
    }
    // The net is attached only after all members passed, so one bad member leaves the component's
    // nets unchanged.
    if (!guarded([&] { component->virtual_nets.push_back(std::move(net)); })) return nullptr;
    return Py_NewRef(self);
}

PyObject* component_remove_virtual_net(PyObject* self, PyObject* args, PyObject* kwargs) {
    VirtualNetMember member;
    // In this format only the first argument is required, which lets a single string name a
    // boundary terminal.
    if (!removal_member(args, kwargs, "O|OO&:remove_virtual_net",
                        "Argument 'reference' must be a 'Reference' instance or None.", member))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    bool removed = false;
    // Removes whole nets: one matching member is enough for a net to go, together with its other
    // members.
    if (!guarded([&] { removed = component->remove_virtual_net(member); })) return nullptr;
    return PyBool_FromLong(removed);
}

PyObject* component_remove_virtual_net_member(PyObject* self, PyObject* args, PyObject* kwargs) {
    VirtualNetMember member;
    if (!removal_member(args, kwargs, "O|OO&:remove_virtual_net_member",
                        "Argument 'reference' must be a 'Reference' instance, a string, or None.", member))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    bool removed = false;
    // Takes the terminal out of its nets and leaves the rest of each net joined, as long as at
    // least two terminals remain.
    if (!guarded([&] { removed = component->remove_virtual_net_member(member); })) return nullptr;
    return PyBool_FromLong(removed);
}

PyObject* component_remove_virtual_net_by_instance(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"instance_index", "terminal", nullptr};
    IndexArgument index;
    PyObject* terminal = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O:remove_virtual_net_by_instance",
                                     const_cast<char**>(keywords), index_argument, &index, &terminal))
        return nullptr;
    std::string terminal_name, port_name;
    // The order is terminal first, then port. Both are strings, so swapping them here or in the
    // core call below would compile and search for the wrong names.
    if (!terminal_from_python(terminal, terminal_name, port_name)) return nullptr;
    // The converter has let a negative index pass, so it is refused here before the core sees it.
    if (!index_not_negative(index, "Argument 'instance_index' may not be negative.")) return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    bool removed = false;
    if (!guarded([&] {
            removed = component->remove_virtual_net_by_instance(index.value, terminal_name, port_name);
        }))
        return nullptr;
    return PyBool_FromLong(removed);
}

// Ends with a line break, so the texts below can go straight on with the next argument or section.
constexpr const char* terminal_arg_doc =
    "    terminal (str | tuple[str, str]): Terminal name, or (port name,\n"
    "      terminal name) for the terminal of a port's path profile.\n";

// Kept at namespace scope because the method table stores only the pointer from c_str(). The
// string must live as long as the type and must not be changed. It is built during static
// initialisation, so the table may be requested only after that.
const std::string remove_net_doc = std::string(
    "remove_virtual_net(self, reference, terminal=None, repetition_index=0)\n--\n\n"
    "Remove every virtual net holding a terminal.\n\n"
    "Args:\n"
    "    reference (Reference | None | str): Reference of the terminal, None\n"
    "      for a terminal of this component; alone, a string names a terminal\n"
    "      of this component.\n") + terminal_arg_doc +
    "    repetition_index (int): Array instance of the reference.\n\n"
    "Returns:\n    bool: Whether a net was removed.";

const std::string remove_member_doc = std::string(
    "remove_virtual_net_member(self, reference, terminal=None, repetition_index=0)\n--\n\n"
    "Remove a terminal from every virtual net; nets left with fewer than two\n"
    "terminals are removed.\n\n"
    "Args:\n"
    "    reference (Reference | None | str): As in remove_virtual_net.\n") + terminal_arg_doc +
    "    repetition_index (int): Array instance of the reference.\n\n"
    "Returns:\n    bool: Whether a member was removed.";

// Starts its last part with a line break of its own, since no repetition_index entry stands
// between the terminal argument and the Returns section.
const std::string remove_net_by_instance_doc = std::string(
    "remove_virtual_net_by_instance(self, instance_index, terminal)\n--\n\n"
    "Remove every virtual net holding a terminal of an instance.\n\n"
    "Args:\n"
    "    instance_index (int): Instance in the numbering of get_instance_maps.\n") + terminal_arg_doc +
    "\nReturns:\n    bool: Whether a net was removed.";

}  // namespace

// The flags must fit the C signature. Functions that take keywords have a third parameter and go
// through method_cast to fit the table's pointer type; the others take two and are listed
// directly. The vector has no closing null entry, which CPython needs at the end of a method
// table, so whoever builds the final table must add it.
std::vector<PyMethodDef> component_connection_methods() {
    return {
        {"add_virtual_connection", method_cast(component_add_virtual_connection), METH_VARARGS | METH_KEYWORDS,
         "add_virtual_connection(self, reference0, port_name0, reference1, port_name1, repetition_index0=0, "
         "repetition_index1=0)\n--\n\n"
         "Declare two reference ports connected although their geometry does not\n"
         "join them. Nothing is checked here: connections that do not resolve are\n"
         "listed by invalid_virtual_connections and ignored by netlists.\n\n"
         "Args:\n"
         "    reference0 (Reference): First reference.\n"
         "    port_name0 (str): Port of the first reference.\n"
         "    reference1 (Reference): Second reference.\n"
         "    port_name1 (str): Port of the second reference.\n"
         "    repetition_index0 (int): Array instance of the first reference.\n"
         "    repetition_index1 (int): Array instance of the second reference.\n\n"
         "Returns:\n    Component: This component."},
        {"add_virtual_connection_by_instance", method_cast(component_add_virtual_connection_by_instance),
         METH_VARARGS | METH_KEYWORDS,
         "add_virtual_connection_by_instance(self, instance_index0, port_name0, instance_index1, port_name1)\n--\n\n"
         "Declare a virtual connection between ports of two instances, numbered as\n"
         "by get_instance_maps. Out-of-range instances store nothing and warn.\n\n"
         "Returns:\n    Component: This component."},
        {"remove_virtual_connection", method_cast(component_remove_virtual_connection), METH_VARARGS | METH_KEYWORDS,
         "remove_virtual_connection(self, reference, port_name, repetition_index=0)\n--\n\n"
         "Remove every virtual connection with this end on either side.\n\n"
         "Returns:\n    bool: Whether a connection was removed."},
        {"remove_virtual_connection_by_instance", method_cast(component_remove_virtual_connection_by_instance),
         METH_VARARGS | METH_KEYWORDS,
         "remove_virtual_connection_by_instance(self, instance_index, port_name)\n--\n\n"
         "Remove every virtual connection with this instance port on either side.\n\n"
         "Returns:\n    bool: Whether a connection was removed."},
        {"add_virtual_net", component_add_virtual_net, METH_VARARGS,
         "add_virtual_net(self, terminals)\n--\n\n"
         "Declare terminals joined into one electrical node.\n\n"
         "Args:\n"
         "    terminals (Sequence): At least two members, each a (reference,\n"
         "      terminal[, repetition_index]) tuple, or a string naming a terminal\n"
         "      of this component. The reference is one of this component's\n"
         "      references, or None for this component's own terminals; the\n"
         "      terminal is a name or a (port name, terminal name) pair.\n\n"
         "Returns:\n    Component: This component."},
        {"remove_virtual_net", method_cast(component_remove_virtual_net), METH_VARARGS | METH_KEYWORDS,
         remove_net_doc.c_str()},
        {"remove_virtual_net_member", method_cast(component_remove_virtual_net_member), METH_VARARGS | METH_KEYWORDS,
         remove_member_doc.c_str()},
        {"remove_virtual_net_by_instance", method_cast(component_remove_virtual_net_by_instance),
         METH_VARARGS | METH_KEYWORDS, remove_net_by_instance_doc.c_str()},
        {"invalid_virtual_connections", component_invalid_virtual_connections, METH_NOARGS,
         "invalid_virtual_connections(self)\n--\n\n"
         "Virtual connections that do not resolve: a reference not placed here, an\n"
         "instance beyond its array, a missing port, or ports with different\n"
         "numbers of modes.\n\n"
         "Returns:\n    list: As virtual_connections."},
        {"get_instance_maps", component_get_instance_maps, METH_NOARGS,
         "get_instance_maps(self)\n--\n\n"
         "Instance numbering of this component: every array instance of every\n"
         "reference that places a component, in reference and array order.\n\n"
         "Returns:\n"
         "    tuple[dict, list]: {(reference_index, repetition_index): instance}\n"
         "    and the list of those keys by instance. The reference index counts\n"
         "    only references that place a component."},
        {"tree_view", method_cast(component_tree_view), METH_VARARGS | METH_KEYWORDS,
         "tree_view(self, by_reference=False, interactive=False)\n--\n\n"
         "Tree of the component's dependencies.\n\n"
         "Args:\n"
         "    by_reference (bool): One entry per reference instead of per component.\n"
         "    interactive (bool): Notebook widget instead of text.\n\n"
         "Returns:\n    The package's tree view."},
        {"_repr_mimebundle_", method_cast(component_repr_mimebundle), METH_VARARGS | METH_KEYWORDS,
         "_repr_mimebundle_(self, include=None, exclude=None)\n--\n\n"
         "Notebook representation through the live viewer; None without it."},
    };
}

// The setter slots are null, so assigning to these attributes raises AttributeError. The getters
// return new lists, and appending to one does not change the component; the add and remove methods
// do that.
std::vector<PyGetSetDef> component_connection_getset() {
    return {
        {"virtual_connections", component_get_virtual_connections, nullptr,
         "list: Virtual connections, ((reference, port, index), (reference, port, index)) each.", nullptr},
        {"virtual_connections_by_instance", component_get_virtual_connections_by_instance, nullptr,
         "list: Virtual connections between instances, ((instance, port), (instance, port)) each.", nullptr},
        {"virtual_nets", component_get_virtual_nets, nullptr,
         "list: Virtual nets, each a list of (reference | None, terminal, index) members; the terminal is\n"
         "a name or a (port name, terminal name) pair.",
         nullptr},
    };
}

}  // namespace zelk::python
