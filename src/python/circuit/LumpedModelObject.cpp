// The Python type LumpedModel: construction with a port map, text forms,
// comparison, copies, update and the attributes that need an initialised
// instance. Running lives in LumpedModelRunner.cpp, the bridge in
// PyLumpedModel.cpp.
#include "circuit/LumpedModelObject.hpp"

#include <utility>
#include <vector>

#include "circuit/LumpedModelRunner.hpp"
#include "component/LumpedPortConversions.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "object/PyParametricData.hpp"
#include "object/Registry.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

namespace {

// The %s takes the name of the member that was used, which lumped_model_of supplies.
constexpr const char* not_initialized_message =
    "LumpedModel instance is not initialized in '%s'. Ensure derived __init__ calls super().__init__(...).";

ModelObject* as_model_object(PyObject* self) { return reinterpret_cast<ModelObject*>(self); }

// Null both for an instance without a model and for one whose model is a plain Model bridge,
// because the dynamic_cast yields null in either case. No Python error is set, so callers choose
// their own reaction.
PyLumpedModel* bridge_of(PyObject* self) {
    return dynamic_cast<PyLumpedModel*>(as_model_object(self)->model.get());
}

// The attribute or method of the Model type, bound to `self`: the members a
// lumped model shares with every Python model once it is initialised.
PyObject* base_member(PyObject* self, const char* name) {
    // The lookup starts at model_type, not at the type of `self`. LumpedModel has attributes of
    // the same names whose getters call this function, so a lookup through the instance would come
    // straight back here and recurse without end.
    PyRef descriptor = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&model_type), name));
    if (!descriptor) return nullptr;
    descrgetfunc get = Py_TYPE(descriptor.get())->tp_descr_get;
    // A class attribute without tp_descr_get does not bind, so it is returned as it is.
    if (!get) return descriptor.release();
    return get(descriptor.get(), self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
}

// Counterpart of base_member for assignment, with the same lookup on model_type. A null `value`
// means deletion in the descriptor protocol and is passed on, which leaves the decision to Model's
// own setter.
int set_base_member(PyObject* self, const char* name, PyObject* value) {
    PyRef descriptor = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&model_type), name));
    if (!descriptor) return -1;
    descrsetfunc set = Py_TYPE(descriptor.get())->tp_descr_set;
    if (!set) {
        PyErr_Format(PyExc_AttributeError, "attribute '%s' is read-only", name);
        return -1;
    }
    return set(descriptor.get(), self, value);
}

// --- Construction

int lumped_model_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Checked before anything is touched, so a refused call leaves an earlier initialisation as it
    // was. Parameters must come by keyword because they are stored by name and passed again by
    // name in copy_model.
    if (PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "'LumpedModel.__init__()' takes no positional arguments. Use keyword arguments only in "
                        "'super().__init__(...)'.");
        return -1;
    }
    auto object = as_model_object(self);
    // An existing bridge is kept when __init__ runs a second time, as it does in an update.
    // Whoever already shares the core model then sees the new parameters instead of holding on to
    // a stale model.
    if (!object->model) {
        std::shared_ptr<PyLumpedModel> bridge;
        // The allocation may throw, and a C++ exception must not unwind through the interpreter's
        // C frames.
        if (!guarded([&] { bridge = std::make_shared<PyLumpedModel>(self); })) return -1;
        object->model = std::move(bridge);
    }
    // Model.__init__ run first on this instance made a plain model bridge.
    auto* model = dynamic_cast<PyLumpedModel*>(object->model.get());
    if (!model) {
        PyErr_SetString(PyExc_TypeError, "LumpedModel instance holds a model that is not a lumped model.");
        return -1;
    }

    // What ends up in the parametric data: the keyword arguments without port_map, which has its
    // own place in the bridge. With resistance=50.0 and port_map={...}, `stored` is {'resistance':
    // 50.0}.
    PyRef stored;
    PyObject* given = kwargs ? PyDict_GetItemString(kwargs, "port_map") : nullptr;
    if (given) {
        PyRef port_map = PyRef::borrow(given);
        // The entry is removed from a copy, so the dict that was passed in keeps its port_map.
        stored = PyRef::steal(PyDict_Copy(kwargs));
        if (!stored || PyDict_DelItemString(stored.get(), "port_map") < 0) return -1;
        // None acts like an absent port_map here: the map the bridge already has stays. This
        // differs from assigning None to the port_map attribute, which empties it.
        if (port_map.get() != Py_None) {
            LumpedPortMap ports;
            // Converted into a local first, so a map that fails to convert leaves the bridge's
            // present one unchanged.
            if (!guarded([&] { return port_map_from_python(port_map.get(), ports); })) return -1;
            model->port_map = std::move(ports);
        }
    } else {
        stored = kwargs ? PyRef::borrow(kwargs) : PyRef::steal(PyDict_New());
        if (!stored) return -1;
    }

    PyParametricData* data = py_parametric_data(model->parametric_data);
    if (!data) return -1;
    // A function name that is already recorded is kept; only a record without one is marked as
    // built by __init__.
    if (!data->function) {
        data->function = PyRef::steal(PyUnicode_FromString("__init__"));
        if (!data->function) return -1;
    }
    // Stored after every step that can fail, so a failed __init__ never replaces the previous
    // keyword arguments.
    data->kwargs = std::move(stored);
    return 0;
}

// --- Text forms and comparison

PyObject* lumped_model_repr(PyObject* self) {
    // Taken from the type of the instance, so a derived class shows its own name. %U below reads
    // its argument as a str, hence the type check.
    PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
    if (!name || !PyUnicode_Check(name.get())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid lumped model class name.");
        return nullptr;
    }
    PyLumpedModel* model = bridge_of(self);
    auto* data = model ? dynamic_cast<PyParametricData*>(model->parametric_data.get()) : nullptr;
    // An uninitialised instance still gets a text instead of an exception, for example
    // "RCFilter(<uninitialized>)", so it can be printed while debugging a faulty __init__.
    if (!data) return PyUnicode_FromFormat("%U(<uninitialized>)", name.get());
    const PyRef kwargs = data->kwargs;
    if (!kwargs || !PyDict_Check(kwargs.get())) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' in lumped model.");
        return nullptr;
    }
    // Both members taken at one moment, before any Python object is made:
    // making one may run a finaliser that sets either, and the values'
    // __repr__ may change the dict.
    std::vector<std::pair<PyRef, PyRef>> items;
    LumpedPortMap ports;
    if (!guarded([&] {
            Py_ssize_t position = 0;
            PyObject *key, *value;
            while (PyDict_Next(kwargs.get(), &position, &key, &value))
                items.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
            ports = model->port_map;
        }))
        return nullptr;
    // Collects one "name=value" text per argument, to be joined by ", " at the end. The stored
    // dict {'resistance': 50.0, 'capacitance': 1e-12} with no port map gives
    // "RCFilter(resistance=50.0, capacitance=1e-12)"; with an empty dict the result is
    // "RCFilter()".
    PyRef parts = PyRef::steal(PyList_New(0));
    if (!parts) return nullptr;
    for (const auto& [key, value] : items) {
        // The "%U=%U" format needs a real str on both sides, so the key is checked here and the
        // value's text after its __repr__ call.
        if (!PyUnicode_Check(key.get())) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' key in lumped model.");
            return nullptr;
        }
        PyRef text = PyRef::steal(PyObject_CallMethod(value.get(), "__repr__", nullptr));
        if (!text || !PyUnicode_Check(text.get())) {
            // A __repr__ that returns something other than a str raises nothing by itself, and
            // returning null without an exception would be an error of its own.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid value repr.");
            return nullptr;
        }
        PyRef part = PyRef::steal(PyUnicode_FromFormat("%U=%U", key.get(), text.get()));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    // The port map is not among the stored keyword arguments, so it is added here, after them, and
    // left out when empty.
    if (!ports.empty()) {
        PyRef map = PyRef::steal(port_map_to_python(ports));
        if (!map) return nullptr;
        PyRef part = PyRef::steal(PyUnicode_FromFormat("port_map=%R", map.get()));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    PyRef separator = PyRef::steal(PyUnicode_FromString(", "));
    if (!separator) return nullptr;
    PyRef joined = PyRef::steal(PyUnicode_Join(separator.get(), parts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("%U(%U)", name.get(), joined.get());
}

// Reads nothing but the type, so it also works on an uninitialised instance.
PyObject* lumped_model_str(PyObject* self) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

// Only == and != between two lumped models are decided here. Anything else returns NotImplemented,
// which lets Python try the other operand and then its own default.
PyObject* lumped_model_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is_lumped_model(other)) Py_RETURN_NOTIMPLEMENTED;
    const auto& mine = as_model_object(self)->model;
    const auto& theirs = as_model_object(other)->model;
    // An instance without a model equals nothing, not even another uninitialised one: == gives
    // False and != gives True.
    if (!mine || !theirs) return PyBool_FromLong(op == Py_NE);
    bool equal = false;
    if (!run_core([&](ErrorHandler& error) { equal = mine->equals(theirs, error); })) return nullptr;
    // Turns the one result into both operators: with equal = false, == yields (false == true) =
    // False and != yields (false == false) = True.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// --- Members

PyObject* lumped_model_start_mna(PyObject*, PyObject*, PyObject*) {
    // Reached only when a derived class does not override start_mna, since invoke_start_mna looks
    // the method up on the instance.
    PyErr_SetString(PyExc_NotImplementedError, "Classes derived from LumpedModel must implement a 'start_mna' method.");
    return nullptr;
}

// __copy__ and __deepcopy__: the class called again with the stored keyword
// arguments (deep-copied under `memo` for a deep copy), given the source's
// time stepper and port map.
PyObject* copy_model(PyObject* self, PyObject* memo, const char* member) {
    auto model = lumped_model_of(self, member);
    if (!model) return nullptr;
    // The stored keyword arguments are the recipe for the copy, so without them there is nothing
    // to call the class with.
    auto* data = dynamic_cast<PyParametricData*>(model->parametric_data.get());
    if (!data || !data->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, "Missing parametric data in lumped model.");
        return nullptr;
    }
    // A null `memo` selects the shallow copy: the same dict is used, so both models share the
    // argument values.
    PyRef kwargs = memo ? PyRef::steal(call_deepcopy(data->kwargs.get(), memo)) : data->kwargs;
    if (!kwargs) return nullptr;
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    // Runs the derived class's own __init__, which therefore has to accept each stored keyword by
    // name. Other instance state is rebuilt only as far as that __init__ does it.
    PyRef copy = PyRef::steal(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), empty.get(), kwargs.get()));
    if (!copy) return nullptr;
    // A derived class may return something else from __new__, or skip the base __init__, so the
    // outcome is checked before it is written to.
    auto target = std::dynamic_pointer_cast<zelk::LumpedModel>(model_object_get_model(copy.get()));
    if (!target) {
        PyErr_SetString(PyExc_TypeError, "Model copy did not return a model.");
        return nullptr;
    }
    if (!copy_time_stepper_into(model->time_stepper, copy.get(), memo)) return nullptr;
    // The stored arguments hold no port map, so it is carried over separately. This comes after
    // the constructor call and replaces whatever map the derived __init__ may have set, also with
    // an empty one.
    if (!guarded([&] { target->port_map = model->port_map; })) return nullptr;
    return copy.release();
}

PyObject* lumped_model_copy(PyObject* self, PyObject*) { return copy_model(self, nullptr, "__copy__"); }

PyObject* lumped_model_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Tested before the arguments are parsed, so that an uninitialised instance is reported as
    // such whatever was passed.
    if (!lumped_model_of(self, "__deepcopy__")) return nullptr;
    PyRef memo = PyRef::steal(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    return copy_model(self, memo.get(), "__deepcopy__");
}

// An empty map reads as None, the same value that empties it on assignment, so a value that was
// read can be assigned back.
PyObject* port_map_get(PyObject* self, void*) {
    auto model = lumped_model_of(self, "port_map");
    if (!model) return nullptr;
    if (model->port_map.empty()) Py_RETURN_NONE;
    return port_map_to_python(model->port_map);
}

// Deletion (null `value`) and None both leave `ports` empty and so clear the map. Any other value
// is converted first, and a failed conversion keeps the old map.
int port_map_set(PyObject* self, PyObject* value, void*) {
    auto model = lumped_model_of(self, "port_map");
    if (!model) return -1;
    LumpedPortMap ports;
    if (value && value != Py_None && !guarded([&] { return port_map_from_python(value, ports); })) return -1;
    model->port_map = std::move(ports);
    return 0;
}

// The members shared with Model, refused on an uninitialised instance with
// this type's own message.
template <const char* Name>
PyObject* shared_get(PyObject* self, void*) {
    // Only the check matters here; the value itself is read by Model's descriptor.
    if (!lumped_model_of(self, Name)) return nullptr;
    return base_member(self, Name);
}

// One setter is instantiated per attribute name, so the error message can name the attribute
// without using the closure pointer. A null `value` goes through to Model's setter as a deletion.
template <const char* Name>
int shared_set(PyObject* self, PyObject* value, void*) {
    if (!lumped_model_of(self, Name)) return -1;
    return set_base_member(self, Name, value);
}

// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char properties_name[] = "properties";
constexpr char id_name[] = "_id";
constexpr char time_stepper_name[] = "time_stepper";

// Model's setup_time_stepper, refused on an uninitialised instance with this
// type's own message.
PyObject* lumped_model_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!lumped_model_of(self, "setup_time_stepper")) return nullptr;
    // The descriptor has bound `self` already, so `args` and `kwargs` are passed on exactly as
    // received.
    PyRef method = PyRef::steal(base_member(self, "setup_time_stepper"));
    if (!method) return nullptr;
    return PyObject_Call(method.get(), args, kwargs);
}

// In each docstring the part before "--" is the signature, which CPython splits off as
// __text_signature__; the separator must stay intact for inspect.signature to work. Functions with
// a keyword parameter need method_cast, because the table's function pointer type takes two
// arguments.
PyMethodDef lumped_model_methods[] = {
    {"start_mna", method_cast(lumped_model_start_mna),
     METH_VARARGS | METH_KEYWORDS,
     "start_mna(self, component, frequencies, **kwargs)\n--\n\nStart computing the MNA stamp of the subcircuit.\n\n"
     "Derived classes must implement it. Terminal names starting with '_' are\n"
     "reserved for auxiliary branch currents (for example '_I' for the current\n"
     "of an inductor), so that stamps can be joined in a larger assembly.\n\n"
     "Args:\n    component (Component): Component the model describes.\n"
     "    frequencies (numpy.ndarray): Frequencies (Hz).\n"
     "    **kwargs: Model-specific arguments.\n\n"
     "Returns:\n    MNAMatrix | runner: The stamp, or an object with 'status' (a dict\n"
     "    with 'message' and 'progress') and 'mna_matrix' attributes."},
    {"start", method_cast(lumped_model_start),
     METH_VARARGS | METH_KEYWORDS,
     "start(self, component, frequencies, **kwargs)\n--\n\nStart the computation of the model's S matrix.\n\n"
     "Args:\n    component (Component): Component the model describes.\n"
     "    frequencies (Sequence[float]): Frequencies (Hz).\n"
     "    **kwargs: Passed on to 'start_mna'.\n\n"
     "Returns:\n    LumpedModelRunner: Runner with 'status', 'mna_matrix' and 's_matrix'."},
    {"s_matrix", method_cast(lumped_model_s_matrix),
     METH_VARARGS | METH_KEYWORDS,
     "s_matrix(self, component, frequencies, show_progress=True, model_kwargs={})\n--\n\n"
     "Compute the S matrix of the component from the model's MNA stamp.\n\n"
     "Args:\n    component (Component): Component the model describes.\n"
     "    frequencies (Sequence[float]): Frequencies (Hz).\n"
     "    show_progress (bool): Print progress on the standard output.\n"
     "    model_kwargs (dict): Passed on to 'start_mna'.\n\n"
     "Returns:\n    SMatrix: Parameters at the port map's reference impedances."},
    {"update", method_cast(lumped_model_update),
     METH_VARARGS | METH_KEYWORDS,
     "update(self, *args, **kwargs)\n--\n\nRebuild the model with updated keyword arguments.\n\n"
     "Returns:\n    LumpedModel: This model."},
    {"setup_time_stepper", method_cast(lumped_model_setup_time_stepper), METH_VARARGS | METH_KEYWORDS,
     "setup_time_stepper(self, component, time_step, carrier_frequency=0, show_progress=True, "
     "time_stepper_kwargs=None)\n--\n\n"
     "A set-up copy of the model's time stepper (its own, else the default of\n"
     "'config.default_time_steppers') for a component.\n\n"
     "Returns:\n    TimeStepper: The set-up copy."},
    {"__copy__", lumped_model_copy, METH_NOARGS, "__copy__(self)\n--\n\nShallow copy."},
    {"__deepcopy__", method_cast(lumped_model_deepcopy),
     METH_VARARGS | METH_KEYWORDS, "__deepcopy__(self, memo=None)\n--\n\nDeep copy."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef lumped_model_getset[] = {
    {"port_map", port_map_get, port_map_set,
     "dict[str, tuple[str, complex] | tuple[str, str, complex]] | None: Mapping from port names to "
     "(signal_terminal, impedance) or (signal_terminal, reference_terminal, impedance) tuples.",
     nullptr},
    {"properties", shared_get<properties_name>, shared_set<properties_name>, "Properties: Object properties.",
     nullptr},
    {"_id", shared_get<id_name>, shared_set<id_name>, "str: Object identifier.", nullptr},
    {"time_stepper", shared_get<time_stepper_name>, shared_set<time_stepper_name>,
     "TimeStepper: The model's own time stepper, else the default of 'config.default_time_steppers'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The object layout, life, collection support and the parametric
// attributes come from Model.
int prepare_lumped_model() {
    // These fields have to be filled before the type is readied, since that is when CPython copies
    // the inherited slots from tp_base.
    lumped_model_type.tp_base = &model_type;
    lumped_model_type.tp_name = "zelphane.LumpedModel";
    // The same layout as Model: the port map lives in the C++ bridge, so the instance needs no
    // field of its own.
    lumped_model_type.tp_basicsize = sizeof(ModelObject);
    // No collector flag is set here. CPython takes it over from the base together with tp_traverse
    // and tp_clear, provided that this type sets none of the three.
    lumped_model_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    lumped_model_type.tp_doc =
        "LumpedModel(*, port_map=None, **kwargs)\n--\n\n"
        "Base class of models given by a modified-nodal-analysis (MNA) stamp.\n\n"
        "Derived classes implement 'start_mna', returning an MNAMatrix (or a\n"
        "runner that delivers one), call 'super().__init__' with all their\n"
        "parameters as keyword arguments and are registered with\n"
        "'register_model_class'. The port map turns the stamp into S parameters.\n\n"
        "Args:\n    port_map (dict | None): Port name -> (signal_terminal, impedance) or\n"
        "      (signal_terminal, reference_terminal, impedance).\n"
        "    **kwargs: Parameters of the derived class.\n\n"
        "Example:\n"
        "    >>> class RCFilter(LumpedModel):\n"
        "    ...     def __init__(self, *, resistance, capacitance, **kwargs):\n"
        "    ...         super().__init__(resistance=resistance, capacitance=capacitance, **kwargs)\n"
        "    >>> model = RCFilter(resistance=50.0, capacitance=1e-12,\n"
        "    ...                  port_map={'in': ('in', 50.0), 'out': ('out', 50.0)})";
    lumped_model_type.tp_init = lumped_model_init;
    lumped_model_type.tp_repr = lumped_model_repr;
    lumped_model_type.tp_str = lumped_model_str;
    lumped_model_type.tp_richcompare = lumped_model_richcompare;
    // Equality compares models that can change after construction, so a hash could not stay in
    // step with it; instances cannot be dict keys or set members.
    lumped_model_type.tp_hash = PyObject_HashNotImplemented;
    lumped_model_type.tp_methods = lumped_model_methods;
    lumped_model_type.tp_getset = lumped_model_getset;
    return 0;
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object head is set statically; the remaining fields start as zero and are filled by
// prepare_lumped_model.
PyTypeObject lumped_model_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// `self` must have the ModelObject layout, as the cast is unchecked. The returned pointer is an
// owner, which keeps the model alive while the caller runs Python code that might replace it in
// the instance. A plain Model bridge fails the cast and is reported as uninitialised too.
std::shared_ptr<zelk::LumpedModel> lumped_model_of(PyObject* self, const char* member) {
    auto model = std::dynamic_pointer_cast<zelk::LumpedModel>(as_model_object(self)->model);
    if (!model) PyErr_Format(PyExc_RuntimeError, not_initialized_message, member);
    return model;
}

PyObject* py_lumped_model_get_object(const zelk::Model* model) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid lumped model.");
        return nullptr;
    }
    // python_object() gives a pointer without a reference of its own, so one is added on return
    // for the caller to release.
    auto* object = static_cast<PyObject*>(model->python_object());
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, lumped_model_wording.missing_class);
        return nullptr;
    }
    return Py_NewRef(object);
}

PyObject* lumped_model_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto model = lumped_model_of(self, "update");
    if (!model) return nullptr;
    // The result serves only as a success flag. The caller gets `self` back, which allows chained
    // calls.
    PyRef result = PyRef::steal(parametric_model_update(model, args, kwargs));
    if (!result) return nullptr;
    return Py_NewRef(self);
}

RegisterType lumped_model_registration({.type = &lumped_model_type, .name = "LumpedModel",
                                        .prepare = prepare_lumped_model});

}  // namespace zelk::python
