// Module functions on MNA stamps: _mna_to_s, _assemble_mna and
// _assemble_component_mna, which the package uses to solve islands of lumped
// terminals.
#include <string>
#include <vector>

#include "circuit/MnaAssembly.hpp"
#include "circuit/MnaConversion.hpp"
#include "circuit/NetlistMnaAssembly.hpp"
#include "circuit/SMatrixObject.hpp"
#include "circuit/TerminalMatrixObject.hpp"
#include "component/Component.hpp"
#include "component/ComponentObject.hpp"
#include "component/ElementConverters.hpp"
#include "component/LumpedPortConversions.hpp"
#include "component/Reference.hpp"
#include "object/Converters.hpp"
#include "object/CopiedItems.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// Both arguments are checked before any work starts, and the S matrix leaves the run_core lambda
// through the captured `result`. A null `result` after a run without an error still needs an
// exception here, because CPython raises SystemError when a function returns null with none set.
PyObject* mna_to_s_function(PyObject*, PyObject* args) {
    PyObject* matrix = nullptr;
    PyObject* port_map = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_mna_to_s", &matrix, &port_map)) return nullptr;
    if (!is_mna_matrix(matrix)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'mna' must be an 'MNAMatrix' instance.");
        return nullptr;
    }
    // The type check above says nothing about the core. An object without one is refused here,
    // since the conversion below dereferences `core` with no further test.
    if (!core_of<MNAMatrix>(matrix)) return nullptr;
    LumpedPortMap ports;
    if (!port_map_from_python(port_map, ports)) return nullptr;
    std::shared_ptr<SMatrix> result;
    if (!run_core([&](ErrorHandler& error) {
            result = mna_to_s_matrix(as_core_object<MNAMatrix>(matrix)->core, ports, error);
        }))
        return nullptr;
    if (!result) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to convert the MNA matrix to an S matrix.");
        return nullptr;
    }
    return s_matrix_to_python(result);
}

// --- _assemble_mna

bool terminal_name_from(PyObject* member, std::string& name) {
    // PySequence_GetItem returns a new reference and works for tuples and lists alike, so a member
    // may be written as `(0, "a")` or `[0, "a"]`.
    PyRef item = PyRef::steal(PySequence_GetItem(member, 1));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
        PyErr_SetString(PyExc_TypeError, "Terminal names must be strings.");
        return false;
    }
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object, so it is copied while `item` still holds that
    // object. Passing the size keeps a name with an embedded null character whole. A str that has
    // no UTF-8 form, such as one with a lone surrogate, fails here with a Python error.
    const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (!text) return false;
    name.assign(text, static_cast<size_t>(size));
    return true;
}

// Fills `out` from one `(index, terminal_name)` pair. The name is read before the index because
// the None branch has to inspect it. On failure `out` may be half filled, so the caller drops it.
// With two instances, `(1, "a")` gives `{1, "a"}`, `(None, "a")` gives `{boundary_instance, "a"}`,
// and `(2, "a")` raises IndexError.
bool member_from(PyObject* member, size_t instance_count, MnaMember& out) {
    if (!PySequence_Check(member) || PySequence_Size(member) != 2) {
        raise_conversion_error(PyExc_TypeError, "Each connection member must be a '(index, terminal_name)' sequence.");
        return false;
    }
    if (!terminal_name_from(member, out.second)) return false;
    PyRef index = PyRef::steal(PySequence_GetItem(member, 0));
    if (!index) return false;
    if (index.get() == Py_None) {
        // Only boundary names are tested for the group separator in this function; the names of
        // instance terminals pass through unchanged.
        if (out.second.find(mna_group_separator) != std::string::npos) {
            PyErr_SetString(PyExc_ValueError,
                            "A boundary terminal name may not contain the group separator control character (\\x1d).");
            return false;
        }
        out.first = boundary_instance;
        return true;
    }
    // Out-of-range values saturate and are refused below like any other bad
    // index.
    const Py_ssize_t value = PyNumber_AsSsize_t(index.get(), nullptr);
    // PyNumber_AsSsize_t returns -1 both for a failed conversion and for the integer -1. Only the
    // pending exception tells them apart: a str index leaves here with its TypeError, while a real
    // -1 goes on to the range check and becomes an IndexError.
    if (value == -1 && PyErr_Occurred()) return false;
    // The sign is tested before the cast, because a negative value turned into size_t would become
    // a huge positive one. With no instances at all, every integer index is refused and only None
    // remains usable.
    if (value < 0 || static_cast<size_t>(value) >= instance_count) {
        PyErr_SetString(PyExc_IndexError, "Connection refers to an invalid instance.");
        return false;
    }
    out.first = static_cast<uint64_t>(value);
    return true;
}

// Builds a dictionary from `(index, name)` to node name, with None as the index of boundary
// members. This mirrors the pairs that member_from accepts, so a caller can look up a node with
// the tuple form of the member it passed in.
PyObject* node_map_to_python(const MnaNodeMap& nodes) {
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    for (const auto& [member, node] : nodes) {
        PyRef index = member.first == boundary_instance
                          ? PyRef::borrow(Py_None)
                          : PyRef::steal(PyLong_FromUnsignedLongLong(member.first));
        PyRef name = PyRef::steal(name_to_python(member.second));
        PyRef value = PyRef::steal(name_to_python(node));
        // The three objects are tested together after all have been attempted. Whichever of them
        // exist are released by their PyRef, so a partial failure leaks nothing.
        if (!index || !name || !value) return nullptr;
        PyRef key = PyRef::steal(PyTuple_Pack(2, index.get(), name.get()));
        // PyTuple_Pack and PyDict_SetItem take their own references, so the PyRefs of this round
        // can drop theirs at the end of the loop body.
        if (!key || PyDict_SetItem(result.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return result.release();
}

// Works in two stages: the Python arguments are first turned into plain C++ vectors, then
// resolve_mna_nodes and assemble_mna work on those vectors alone. A malformed item anywhere in the
// input therefore fails before any assembly begins.
PyObject* assemble_mna_function(PyObject*, PyObject* args) {
    PyObject* matrix_argument = nullptr;
    PyObject* connection_argument = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_assemble_mna", &matrix_argument, &connection_argument)) return nullptr;
    PyRef matrix_list = sequence_list(matrix_argument);
    if (!matrix_list) {
        raise_conversion_error(PyExc_TypeError, "Argument 'matrices' must be a sequence.");
        return nullptr;
    }
    std::vector<std::shared_ptr<MNAMatrix>> matrices;
    std::vector<std::vector<std::string>> terminals;
    const Py_ssize_t matrix_count = PyList_GET_SIZE(matrix_list.get());
    if (!reserve_items(matrices, matrix_count, "matrices") || !reserve_items(terminals, matrix_count, "matrices"))
        return nullptr;
    for (Py_ssize_t i = 0; i < matrix_count; ++i) {
        // PyList_GET_ITEM returns a borrowed reference without a bounds check. It relies on
        // `matrix_list` keeping the item alive and on `matrix_count` being the size of that same
        // list.
        PyObject* item = PyList_GET_ITEM(matrix_list.get(), i);
        if (!is_mna_matrix(item)) {
            PyErr_SetString(PyExc_TypeError, "Argument 'matrices' must contain 'MNAMatrix' items.");
            return nullptr;
        }
        if (!core_of<MNAMatrix>(item)) return nullptr;
        const std::shared_ptr<MNAMatrix> matrix = as_core_object<MNAMatrix>(item)->core;
        if (!guarded([&] {
                // Entry i of `terminals` must describe entry i of `matrices`, since the index in a
                // connection member selects the instance by its position in the argument. Both
                // vectors grow in the same round, so the positions stay aligned.
                terminals.push_back(matrix->sorted_terminal_names());
                matrices.push_back(matrix);
            }))
            return nullptr;
    }
    PyRef connection_list = sequence_list(connection_argument);
    if (!connection_list) {
        raise_conversion_error(PyExc_TypeError, "Argument 'connections' must be a sequence.");
        return nullptr;
    }
    std::vector<MnaConnection> connections;
    const Py_ssize_t connection_count = PyList_GET_SIZE(connection_list.get());
    if (!reserve_items(connections, connection_count, "connections")) return nullptr;
    for (Py_ssize_t i = 0; i < connection_count; ++i) {
        PyRef members = sequence_list(PyList_GET_ITEM(connection_list.get(), i));
        if (!members) {
            raise_conversion_error(PyExc_TypeError, "Each connection must be a sequence.");
            return nullptr;
        }
        MnaConnection connection;
        const Py_ssize_t member_count = PyList_GET_SIZE(members.get());
        if (!reserve_items(connection, member_count, "connections")) return nullptr;
        for (Py_ssize_t k = 0; k < member_count; ++k) {
            MnaMember member;
            // The matrices have all been read by now, so `matrices.size()` is the final bound for
            // member indices. Parsing copies names into std::string, which can throw, hence the
            // guarded call.
            if (!guarded([&] { return member_from(PyList_GET_ITEM(members.get(), k), matrices.size(), member); }))
                return nullptr;
            connection.push_back(std::move(member));
        }
        connections.push_back(std::move(connection));
    }

    MnaNodeMap nodes;
    MnaAliasMap aliases;
    // This has to run before assemble_mna, which takes the `nodes` and `aliases` filled here.
    // `nodes` is used once more below for the dictionary returned to the caller.
    if (!run_core([&](ErrorHandler& error) { resolve_mna_nodes(connections, terminals, nodes, aliases, error); }))
        return nullptr;
    std::shared_ptr<MNAMatrix> result;
    if (!run_core([&](ErrorHandler& error) { result = assemble_mna(matrices, nodes, aliases, error); }))
        return nullptr;
    if (!result) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to assemble the MNA matrix.");
        return nullptr;
    }
    PyRef matrix = PyRef::steal(mna_matrix_to_python(result));
    PyRef node_map = PyRef::steal(node_map_to_python(nodes));
    if (!matrix || !node_map) return nullptr;
    // PyTuple_Pack adds its own references, so `matrix` and `node_map` still release theirs on
    // return.
    return PyTuple_Pack(2, matrix.get(), node_map.get());
}

// --- _assemble_component_mna

PyObject* assemble_component_mna_function(PyObject*, PyObject* args) {
    PyObject* component_argument = nullptr;
    PyObject* frequency_argument = nullptr;
    // The default stays in place when the optional argument is omitted, so leaving out `kwargs`
    // and passing None mean the same. Both reach the assembly as a null pointer.
    PyObject* kwargs = Py_None;
    if (!PyArg_ParseTuple(args, "OO|O:_assemble_component_mna", &component_argument, &frequency_argument, &kwargs))
        return nullptr;
    if (!is_component(component_argument)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a 'Component' instance.");
        return nullptr;
    }
    // The exact check also refuses subclasses of dict, such as collections.OrderedDict.
    if (kwargs != Py_None && !PyDict_CheckExact(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'kwargs' must be a dict or None.");
        return nullptr;
    }
    if (!core_of<Component>(component_argument)) return nullptr;
    // Held: a model may re-initialize the component, freeing its old core.
    std::shared_ptr<Component> held = as_core_object<Component>(component_argument)->core;
    const Component* component = held.get();
    std::vector<double> frequencies;
    if (!guarded([&] { frequencies = parse_double_vector(frequency_argument, "frequencies", true); })) return nullptr;
    if (PyErr_Occurred()) return nullptr;
    // The models reach the placed components through their Python objects;
    // these stay alive until the assembly is done.
    std::vector<PyRef> placed;
    // The loop walks a copy of the reference list because component_to_python runs between its
    // steps; a change to the component's own list then cannot invalidate the iteration.
    const auto references = copied_items(component->references);
    if (!references) return nullptr;
    for (const auto& reference : *references) {
        // Empty references, and references that place no component, have no object to keep alive.
        // A component placed twice is simply held twice.
        if (!reference || !reference->component) continue;
        PyRef object = PyRef::steal(component_to_python(reference->component));
        if (!object) return nullptr;
        if (!guarded([&] { placed.push_back(std::move(object)); })) return nullptr;
    }
    const Settings settings = current_settings();
    ErrorHandler error;
    std::shared_ptr<MNAMatrix> result;
    // The call uses guarded with a local ErrorHandler instead of run_core, so that a pending
    // Python exception can be looked at before the recorded error is converted.
    if (!guarded([&] {
            result = assemble_component_mna(component, frequencies, false, kwargs == Py_None ? nullptr : kwargs,
                                            settings, error);
        }))
        return nullptr;
    // A model's own exception says more than the error recorded after it.
    if (PyErr_Occurred()) return nullptr;
    // Reached only with no Python exception pending. A null `result` that gets past this test too
    // came with neither kind of error, so the message below is the last resort.
    if (error_handler_to_python(error)) return nullptr;
    if (!result) {
        PyErr_SetString(PyExc_RuntimeError, "Failed to assemble the component MNA matrix.");
        return nullptr;
    }
    return mna_matrix_to_python(result);
}

// CPython keeps pointers into this table for as long as the functions exist, so it needs static
// storage. In each docstring, the first line up to the `--` marker is read as the text signature,
// so it must begin with the function's own name and follow its parameters.
PyMethodDef mna_function_methods[] = {
    {"_mna_to_s", mna_to_s_function, METH_VARARGS,
     "_mna_to_s(mna, port_map)\n--\n\nConvert an assembled MNA matrix to an S matrix.\n\n"
     "Internal use (terminal-island solving). The S parameters are taken at the\n"
     "reference impedances of the port map.\n\n"
     "Args:\n    mna (MNAMatrix): Assembled stamp.\n"
     "    port_map (dict[str, tuple[str, complex] | tuple[str, str, complex]]):\n"
     "        Port name -> (signal_terminal, impedance) or\n"
     "        (signal_terminal, reference_terminal, impedance).\n\n"
     "Returns:\n    SMatrix: Parameters of the mapped ports."},
    {"_assemble_mna", assemble_mna_function, METH_VARARGS,
     "_assemble_mna(matrices, connections)\n--\n\nStack MNA stamps from several instances onto their "
     "shared nodes.\n\n"
     "Internal use (terminal-island solving).\n\n"
     "Args:\n    matrices (Sequence[MNAMatrix]): Instance stamps.\n"
     "    connections (Sequence[Sequence[tuple[int | None, str]]]): Members joined\n"
     "        into one node each; index None names a boundary node.\n\n"
     "Returns:\n    tuple[MNAMatrix, dict[tuple[int | None, str], str]]: Assembled stamp and\n"
     "    the global node of every member."},
    {"_assemble_component_mna", assemble_component_mna_function, METH_VARARGS,
     "_assemble_component_mna(component, frequencies, kwargs=None)\n--\n\nAssemble the MNA matrix of a "
     "component from the lumped models of its references.\n\n"
     "Internal use (terminal-island solving). The references' terminals are\n"
     "joined as the component's netlist connects them; the models are evaluated\n"
     "one after the other, without progress output.\n\n"
     "Args:\n    component (Component): Component whose references carry lumped models.\n"
     "    frequencies (Sequence[float]): Frequency sweep (Hz).\n"
     "    kwargs (dict | None): Keyword arguments for every 'start_mna' call.\n\n"
     "Returns:\n    MNAMatrix: Indefinite stamp over the circuit's global nodes."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions mna_function_registration(mna_function_methods);

}  // namespace

}  // namespace zelk::python
