// The Python type Model and its bridge PyModel.
#include "component/ModelObject.hpp"

#include <new>

#include <nlohmann/json.hpp>

#include "circuit/SMatrixObject.hpp"
#include "component/ComponentObject.hpp"
#include "time/ModelFiles.hpp"
#include "component/ModelRunner.hpp"
#include "files/QlfStream.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/Config.hpp"
#include "object/Converters.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/ErrorConversion.hpp"
#include "object/GilScope.hpp"
#include "object/ModuleState.hpp"
#include "object/PropertiesObject.hpp"
#include "object/PyCopyMemo.hpp"
#include "object/PyParametricData.hpp"
#include "object/PythonBridge.hpp"
#include "object/Registry.hpp"
#include "object/StructureBinding.hpp"
#include "time/TimeStepperObject.hpp"

namespace zelk::python {

namespace {

// An unchecked cast: callers must already know that `self` is a Model instance, as the type's own
// slots and methods do.
ModelObject* as_model(PyObject* self) { return reinterpret_cast<ModelObject*>(self); }

// The core model of `self`, or null with the not-initialised error naming
// `member`.
zelk::Model* model_of(PyObject* self, const char* member) {
    // The pointer is borrowed from the instance and lasts only while the instance keeps this
    // model. Methods that go on to run Python code copy the shared_ptr instead.
    zelk::Model* model = as_model(self)->model.get();
    if (!model) PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, member);
    return model;
}

// The core model of `self` for the parametric attributes; null with their
// not-initialised error.
zelk::Model* parametric_model_of(PyObject* self) {
    zelk::Model* model = as_model(self)->model.get();
    if (!model) PyErr_SetString(PyExc_RuntimeError, model_parametric_not_initialized_message);
    return model;
}

// Null both when the model has no parametric data and when the data is of another class, so
// callers need a single test. The result is borrowed from the model.
PyParametricData* python_data(const zelk::Model& model) {
    return dynamic_cast<PyParametricData*>(model.parametric_data.get());
}

// The stored keyword dictionary (borrowed); null with RuntimeError "Missing
// parametric data in model." when there is none.
PyObject* stored_kwargs(const zelk::Model& model) {
    PyParametricData* data = python_data(model);
    if (!data || !data->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, "Missing parametric data in model.");
        return nullptr;
    }
    return data->kwargs.get();
}

// --- Object life. The instance owns its bridge and the bridge owns the
// instance. While nothing else holds the bridge the pair is a cycle that the
// collector is shown (through the instance's own reference), so a dropped
// model is freed; while a component or a copy holds the bridge, the instance
// stays alive for it.

PyObject* model_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    // tp_alloc gives zeroed memory but runs no C++ constructor, so the shared_ptr is built in
    // place here and destroyed by hand in model_dealloc. It stays empty until model_init, which is
    // why the methods test for a null model.
    if (self) new (&as_model(self)->model) std::shared_ptr<zelk::Model>();
    return self;
}

int model_traverse(PyObject* self, visitproc visit, void* arg) {
    const auto& model = as_model(self)->model;
    // The visit reports the reference that the bridge holds on this instance. With a use count of
    // 1 the instance is the sole owner of the bridge, so the collector may treat the pair as
    // garbage. With a count of 2, say because a component shares the model, nothing is reported,
    // the reference looks external and the instance survives.
    if (model && model.use_count() == 1 && model->python_object() == self) Py_VISIT(self);
    return 0;
}

int model_clear(PyObject* self) {
    // Moved out first: the bridge's end releases this object.
    std::shared_ptr<zelk::Model> held = std::move(as_model(self)->model);
    as_model(self)->model.reset();
    held.reset();
    return 0;
}

void model_dealloc(PyObject* self) {
    // Untracking comes first so that a collection cannot traverse the instance while its member is
    // being torn down.
    PyObject_GC_UnTrack(self);
    auto& model = as_model(self)->model;
    // A bridge that outlives the instance must not keep a pointer to freed memory. Code that reads
    // python_object() tests it for null and raises an error in that case.
    if (model && model->python_object() == self) model->set_python_object(nullptr);
    // The explicit destructor pairs with the placement new in model_new; tp_free below returns the
    // raw memory and destroys no members.
    model.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

int model_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Copies and updates rebuild a model from its keyword dictionary alone, so a positional value
    // would have nowhere to be stored.
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "'Model.__init__()' takes no positional arguments. Use keyword arguments only in "
                        "'super().__init__(...)'.");
        return -1;
    }
    auto& model = as_model(self)->model;
    // A second call keeps the existing bridge. Components that share it therefore see the new
    // parameters, and parametric_model_update can run __init__ again on the same object.
    if (!model && !guarded([&] { model = std::make_shared<PyModel>(self); })) return -1;
    PyParametricData* data = python_data(*model);
    // Parametric data is made on the first call, with "__init__" as the rebuilding method. On
    // later calls a function name that was already set is kept, and an empty one gets the same
    // default.
    if (!data) {
        PyRef name = PyRef::steal(PyUnicode_FromString("__init__"));
        if (!name) return -1;
        std::shared_ptr<PyParametricData> made;
        if (!guarded([&] { made = std::make_shared<PyParametricData>(std::move(name), PyRef(), PyRef()); }))
            return -1;
        data = made.get();
        model->parametric_data = std::move(made);
    } else if (!data->function) {
        data->function = PyRef::steal(PyUnicode_FromString("__init__"));
        if (!data->function) return -1;
    }
    PyRef stored = kwargs ? PyRef::borrow(kwargs) : PyRef::steal(PyDict_New());
    if (!stored) return -1;
    // The dictionary is stored last and without copying it. A failure in any step above leaves the
    // earlier keywords in place.
    data->kwargs = std::move(stored);
    return 0;
}

// --- Text forms and comparison.

PyObject* model_repr(PyObject* self) {
    // The name is read from the instance's type, so a derived class shows its own name and not
    // "Model".
    PyObject* type_name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
    PyRef name = PyRef::steal(type_name);
    if (!name || !PyUnicode_Check(name.get())) {
        // A failed lookup has already set its exception; the RuntimeError covers a `__name__` that
        // exists but is not a string.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid model class name.");
        return nullptr;
    }
    const zelk::Model* model = as_model(self)->model.get();
    PyParametricData* data = model ? python_data(*model) : nullptr;
    // An instance whose __init__ never reached model_init can still be printed, as
    // Name(<uninitialized>), instead of raising.
    if (!data || !data->kwargs) return PyUnicode_FromFormat("%U(<uninitialized>)", name.get());
    // Held: making the list may run a finaliser that sets the dict.
    const PyRef kwargs = data->kwargs;
    if (!PyDict_Check(kwargs.get())) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' in model.");
        return nullptr;
    }
    // A snapshot: repr() of a value may run code that changes the dict.
    PyRef items = PyRef::steal(PyDict_Items(kwargs.get()));
    PyRef parts = PyRef::steal(PyList_New(0));
    if (!items || !parts) return nullptr;
    // Each keyword becomes one "key=repr" part. For a class Ring with {'width': 0.5, 'label': 'a'}
    // the parts are width=0.5 and label='a', and the result is Ring(width=0.5, label='a'). An
    // empty dictionary gives Ring().
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' key in model.");
            return nullptr;
        }
        PyRef text = PyRef::steal(PyObject_Repr(value));
        if (!text || !PyUnicode_Check(text.get())) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid value repr.");
            return nullptr;
        }
        PyRef item = PyRef::steal(PyUnicode_FromFormat("%U=%U", key, text.get()));
        if (!item || PyList_Append(parts.get(), item.get()) < 0) return nullptr;
    }
    PyRef separator = PyRef::steal(PyUnicode_FromString(", "));
    if (!separator) return nullptr;
    PyRef joined = PyRef::steal(PyUnicode_Join(separator.get(), parts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("%U(%U)", name.get(), joined.get());
}

// str() gives just the class name, without the keywords that repr() lists, so it also works on an
// uninitialised instance.
PyObject* model_str(PyObject* self) {
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

PyObject* model_richcompare(PyObject* self, PyObject* other, int op) {
    // Models have equality but no order; for <, > and the like Python raises TypeError once the
    // other operand declines too.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    const auto& model = as_model(self)->model;
    // An instance without a core model is unequal to everything, itself included.
    if (!model) return PyBool_FromLong(op == Py_NE);
    std::shared_ptr<zelk::Model> theirs = model_object_get_model(other);
    // Null means that `other` is no Model or is not initialised. NotImplemented lets Python try
    // the other operand and then fall back to identity.
    if (!theirs) Py_RETURN_NOTIMPLEMENTED;
    ErrorHandler error;
    bool equal = false;
    // Two handles on the same core model are equal without the content comparison, which runs just
    // for distinct models.
    if (!guarded([&] { equal = model == theirs || model->equals(theirs, error); })) return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    // `equal` is flipped for !=: with equal models == gives true == true, so True, and != gives
    // false == true, so False.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// --- Methods.

PyObject* model_start(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "Classes derived from Model must implement a 'start' method.");
    return nullptr;
}

PyObject* model_autograd_smatrix(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError,
                    "Classes derived from Model must implement an 'autograd_smatrix' method for autograd.");
    return nullptr;
}

// The base model does not depend on position, so the same object is returned with a new reference.
// The arguments are neither parsed nor checked.
PyObject* model_transform(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

PyObject* model_s_matrix(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"component", "frequencies", "show_progress", "model_kwargs", nullptr};
    PyObject* component = nullptr;
    PyObject* frequencies_arg = nullptr;
    int show_progress = 1;
    PyObject* model_kwargs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|pO:s_matrix", const_cast<char**>(keywords), &component,
                                     &frequencies_arg, &show_progress, &model_kwargs))
        return nullptr;
    // Held: the run may call Python code that re-initialises the instance.
    std::shared_ptr<zelk::Model> model = as_model(self)->model;
    if (!model) return PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, "s_matrix");
    std::vector<double> frequencies;
    // This must succeed before `component` is cast below, since nothing else in this method checks
    // its type.
    if (!model_run_arguments(component, frequencies_arg, frequencies)) return nullptr;
    std::shared_ptr<zelk::Component> core = as_core_object<zelk::Component>(component)->core;
    // A component object can exist without a core when its own __init__ has not run.
    if (!core) return PyErr_Format(PyExc_RuntimeError, uninitialized_message);
    ErrorHandler error;
    std::shared_ptr<SMatrix> result;
    if (!guarded([&] { result = model->s_matrix(*core, frequencies, show_progress, model_kwargs, error); }))
        return nullptr;
    // Failure can arrive in two ways: guarded() returning false, handled above, or an error
    // recorded in the handler, turned into a Python exception here.
    if (error_handler_to_python(error)) return nullptr;
    if (!result) {
        PyErr_SetString(PyExc_RuntimeError, "Model returned no S matrix.");
        return nullptr;
    }
    return s_matrix_to_python(result);
}

PyObject* model_estimate_cost(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Only the check matters here; the work goes through the Python-level `start`, so the returned
    // pointer is not kept.
    if (!model_of(self, "estimate_cost")) return nullptr;
    // The flag goes into a copy so that the caller's dictionary is not changed. It also replaces
    // any cost_estimation value the caller passed.
    PyRef call_kwargs = PyRef::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!call_kwargs || PyDict_SetItemString(call_kwargs.get(), "cost_estimation", Py_True) < 0) return nullptr;
    PyRef start = PyRef::steal(PyObject_GetAttrString(self, "start"));
    if (!start) return nullptr;
    PyRef result = PyRef::steal(PyObject_Call(start.get(), args, call_kwargs.get()));
    // Polling may last long, so this function's hold on the arguments ends before the loop starts.
    call_kwargs.reset();
    if (!result) return nullptr;
    std::string message;
    // Each round reads the status afresh, with new tasks. "running" sleeps and repeats; "success",
    // "error" and any unknown status leave the loop, as does a failed check or an interrupted
    // wait.
    for (;;) {
        PyRef tasks;
        if (!check_model_status(result.get(), &message, nullptr, &tasks)) return nullptr;
        if (message == "running") {
            if (!sleep_poll_period()) return nullptr;
            continue;
        }
        if (message == "success") {
            // The total starts at zero, so a run without a tasks dictionary costs 0.0. Entries
            // that are not dictionaries or lack 'estimated_cost' are skipped: {'estimated_cost':
            // 0.25}, {} and {'estimated_cost': 0.5} sum to 0.75.
            double cost = 0.0;
            if (tasks && PyDict_Check(tasks.get())) {
                // A snapshot: float() of an entry may run code that changes them.
                PyRef values = PyRef::steal(PyDict_Values(tasks.get()));
                if (!values) return nullptr;
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
                    PyObject* value = PyList_GET_ITEM(values.get(), i);
                    if (!PyDict_Check(value)) continue;
                    // The lookup returns a borrowed pointer, and converting it to a float may run
                    // Python code that removes it from its dictionary, so it is held.
                    PyRef estimate = PyRef::borrow(PyDict_GetItemString(value, "estimated_cost"));
                    if (!estimate) continue;
                    double part = PyFloat_AsDouble(estimate.get());
                    // PyFloat_AsDouble returns -1.0 on failure, which is also a possible value, so
                    // the pending exception decides.
                    if (PyErr_Occurred()) return nullptr;
                    cost += part;
                }
            }
            return PyFloat_FromDouble(cost);
        }
        if (message == "error") {
            // An exception that is already pending is more specific and is left in place.
            if (!PyErr_Occurred()) raise_model_run_error(model_run_error_prefix, result.get());
            return nullptr;
        }
        raise_unknown_model_status(message);
        return nullptr;
    }
}

PyObject* model_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    // A shared owner keeps the core model alive while the rebuilding method runs, even if that
    // method changes the instance.
    std::shared_ptr<zelk::Model> model = as_model(self)->model;
    if (!model) return PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, "update");
    return parametric_model_update(model, args, kwargs);
}

// type(self)(**kwargs) with the stored (or given) keywords and the source's
// time stepper copied in.
PyObject* rebuild(PyObject* self, const zelk::Model& model, PyObject* kwargs, PyObject* memo) {
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    // Calling the instance's own type runs the derived __init__, which must accept the stored
    // keywords. A class that alters its parameters before passing them to super().__init__ is
    // rebuilt from the altered ones.
    PyRef copy = PyRef::steal(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), empty.get(), kwargs));
    if (!copy) return nullptr;
    // The time stepper is not among the keywords, so it has to be carried over separately. A null
    // `memo` asks for a shallow copy of it, any other for a deep one.
    if (!copy_time_stepper_into(model.time_stepper, copy.get(), memo)) return nullptr;
    return copy.release();
}

PyObject* model_copy(PyObject* self, PyObject*) {
    std::shared_ptr<zelk::Model> model = as_model(self)->model;
    if (!model) return PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, "__copy__");
    PyObject* kwargs = stored_kwargs(*model);
    if (!kwargs) return nullptr;
    // stored_kwargs returns a borrowed pointer, and the constructor called in rebuild may run code
    // that replaces the dictionary. The values themselves are shared between the model and its
    // copy.
    PyRef held = PyRef::borrow(kwargs);
    return rebuild(self, *model, kwargs, nullptr);
}

PyObject* model_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef memo = PyRef::steal(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    std::shared_ptr<zelk::Model> model = as_model(self)->model;
    if (!model) return PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, "__deepcopy__");
    PyObject* stored = stored_kwargs(*model);
    if (!stored) return nullptr;
    // The keywords are copied through the caller's memo, so an object that the model shares with
    // the rest of a larger deep copy is duplicated once. The same memo goes on to the time
    // stepper.
    PyRef copied = PyRef::steal(call_deepcopy(stored, memo.get()));
    if (!copied) return nullptr;
    // The stored value may be something other than a dictionary, and rebuild passes the result on
    // as call keywords, which must be one.
    if (!PyDict_Check(copied.get())) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' in model.");
        return nullptr;
    }
    return rebuild(self, *model, copied.get(), memo.get());
}

// --- Time steppers.

PyObject* model_get_time_stepper(PyObject* self, void*) {
    zelk::Model* model = model_of(self, "time_stepper");
    if (!model) return nullptr;
    if (model->time_stepper) return py_time_stepper_get_object(model->time_stepper);
    // The default is looked up on each read and not stored in the model, so reading the attribute
    // never gives the model a time stepper of its own.
    std::shared_ptr<zelk::TimeStepper> fallback = default_time_stepper_for(self);
    if (!fallback) {
        PyErr_SetString(PyExc_RuntimeError, "No default time stepper defined.");
        return nullptr;
    }
    return py_time_stepper_get_object(fallback);
}

int model_set_time_stepper(PyObject* self, PyObject* value, void*) {
    // Python calls a setter with a null value for `del`, so this test has to come before anything
    // that uses `value`.
    if (reject_delete(value, "time_stepper")) return -1;
    zelk::Model* model = model_of(self, "time_stepper");
    if (!model) return -1;
    // None drops the model's own time stepper, after which the getter falls back to the default
    // again.
    if (value == Py_None) {
        model->time_stepper.reset();
        return 0;
    }
    if (!is_time_stepper(value)) {
        PyErr_SetString(PyExc_TypeError, "'time_stepper' must be an instance of the TimeStepper class or None.");
        return -1;
    }
    // The type check above does not prove that the object's __init__ ran; a null stepper is
    // refused so that the model keeps the one it had.
    std::shared_ptr<zelk::TimeStepper> stepper = time_stepper_object_get(value);
    if (!stepper) {
        PyErr_SetString(PyExc_RuntimeError, time_stepper_not_initialized);
        return -1;
    }
    model->time_stepper = std::move(stepper);
    return 0;
}

PyObject* model_setup_time_stepper(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"component", "time_step", "carrier_frequency", "show_progress",
                                     "time_stepper_kwargs", nullptr};
    PyObject* component = nullptr;
    double time_step = 0, carrier_frequency = 0;
    int show_progress = 1;
    PyObject* stepper_kwargs = nullptr;
    // The component and the time step are required. Without the rest, the carrier frequency is 0,
    // progress is shown and the stepper keywords are null.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od|dpO:setup_time_stepper", const_cast<char**>(keywords),
                                     &component, &time_step, &carrier_frequency, &show_progress, &stepper_kwargs))
        return nullptr;
    // Held: the setup runs Python code that may re-initialise the instance.
    std::shared_ptr<zelk::Model> model = as_model(self)->model;
    if (!model) return PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, "setup_time_stepper");
    // The cast to a core object below does no checking, so the type is settled here first.
    if (!is_component(component)) {
        PyErr_SetString(PyExc_TypeError, "'component' must be a Component instance.");
        return nullptr;
    }
    if (!check_setup_values(time_step, carrier_frequency)) return nullptr;
    std::shared_ptr<zelk::Component> core = as_core_object<zelk::Component>(component)->core;
    if (!core) return PyErr_Format(PyExc_RuntimeError, uninitialized_message);
    ErrorHandler error;
    std::shared_ptr<zelk::TimeStepper> stepper;
    if (!guarded([&] {
            stepper = model->setup_time_stepper(*core, show_progress != 0, stepper_kwargs, error, time_step,
                                                carrier_frequency);
        }))
        return nullptr;
    return set_up_stepper_to_python(stepper, error);
}

// --- Attributes.

PyObject* model_get_properties(PyObject* self, void*) {
    zelk::Model* model = model_of(self, "properties");
    return model ? properties_getter(*model) : nullptr;
}

int model_set_properties(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "properties")) return -1;
    zelk::Model* model = model_of(self, "properties");
    return model ? properties_setter(*model, value) : -1;
}

PyObject* model_get_id(PyObject* self, void*) {
    zelk::Model* model = model_of(self, "_id");
    return model ? id_getter(*model) : nullptr;
}

int model_set_id(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "_id")) return -1;
    zelk::Model* model = model_of(self, "_id");
    return model ? id_setter(*model, value) : -1;
}

PyObject* model_get_function(PyObject* self, void*) {
    zelk::Model* model = parametric_model_of(self);
    return model ? parametric_function_getter(model->parametric_data) : nullptr;
}

// Unlike the setters of `properties` and `_id`, the parametric setters do not refuse a null value
// themselves; `del` reaches the shared helper.
int model_set_function(PyObject* self, PyObject* value, void*) {
    zelk::Model* model = parametric_model_of(self);
    return model ? parametric_function_setter(model->parametric_data, value) : -1;
}

PyObject* model_get_kwargs(PyObject* self, void*) {
    zelk::Model* model = parametric_model_of(self);
    return model ? parametric_kwargs_getter(model->parametric_data) : nullptr;
}

int model_set_kwargs(PyObject* self, PyObject* value, void*) {
    zelk::Model* model = parametric_model_of(self);
    return model ? parametric_kwargs_setter(model->parametric_data, value) : -1;
}

PyObject* model_get_variables(PyObject* self, void*) {
    // The helper takes an owner of the model as well as its data, so the shared_ptr is copied here
    // in place of the raw pointer from parametric_model_of.
    std::shared_ptr<zelk::Model> model = as_model(self)->model;
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, model_parametric_not_initialized_message);
        return nullptr;
    }
    return random_variables_getter(model->parametric_data, model);
}

int model_set_variables(PyObject* self, PyObject* value, void*) {
    zelk::Model* model = parametric_model_of(self);
    return model ? random_variables_setter(model->parametric_data, value) : -1;
}

PyObject* register_model_class(PyObject*, PyObject* args) {
    PyObject* registry = module_state().model_registry.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* cls = PyTuple_GET_ITEM(args, i);
        int subclass = PyObject_IsSubclass(cls, reinterpret_cast<PyObject*>(&model_type));
        // A negative result means that the check itself raised, for instance because the argument
        // is not a class, and that exception is kept.
        if (subclass < 0) return nullptr;
        // The index in the message counts from 0, so the first argument is "Argument 0".
        if (!subclass) return PyErr_Format(PyExc_TypeError, "Argument %zd is not a subclass of 'Model'.", i);
        PyRef name = PyRef::steal(PyObject_GetAttrString(cls, "__name__"));
        // Classes are stored as the loop goes: if argument 2 is refused, arguments 0 and 1 stay
        // registered. Two classes with the same `__name__` share one key, whatever module they
        // come from.
        if (!name || PyObject_SetItem(registry, name.get(), cls) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef model_functions[] = {
    {"register_model_class", register_model_class, METH_VARARGS,
     "register_model_class(*model_classes)\n--\n\n"
     "Register model classes so that stored models of them can be loaded.\n\n"
     "Args:\n    *model_classes: Subclasses of Model, registered under their\n      __name__."},
    {nullptr, nullptr, 0, nullptr},
};

// A namespace-scope object whose constructor hands over the table when the library loads; the
// table must therefore have static storage.
RegisterFunctions register_model_functions(model_functions);

const char model_doc[] =
    "Model(**kwargs)\n--\n\n"
    "Base class of circuit models.\n\n"
    "Derived classes pass all their parameters to super().__init__ as\n"
    "keyword arguments (they rebuild the model for copies, updates and\n"
    "loading) and implement start(component, frequencies, **kwargs), which\n"
    "returns an SMatrix or a runner with a 'status' dictionary and an\n"
    "'s_matrix' attribute.";

// Functions that take keywords have three parameters while the table's slot type has two, hence
// method_cast; the METH_KEYWORDS flag tells Python to call them with three. The "--" line in each
// text separates the signature that Python shows from the description. An all-null entry ends the
// table.
PyMethodDef model_methods[] = {
    {"start", method_cast(model_start), METH_VARARGS | METH_KEYWORDS,
     "start(self, component, frequencies, **kwargs)\n--\n\n"
     "Start computing the S matrix of a component.\n\n"
     "Args:\n    component (Component): Component to model.\n"
     "    frequencies (Sequence[float]): Frequencies (Hz).\n"
     "    **kwargs: Extra model arguments.\n\n"
     "Returns:\n    SMatrix or a runner with 'status' and 's_matrix' attributes."},
    {"s_matrix", method_cast(model_s_matrix), METH_VARARGS | METH_KEYWORDS,
     "s_matrix(self, component, frequencies, show_progress=True, model_kwargs={})\n--\n\n"
     "Compute the S matrix of a component with this model.\n\n"
     "Args:\n    component (Component): Component to model.\n"
     "    frequencies (Sequence[float]): Frequencies (Hz).\n"
     "    show_progress (bool): Print progress lines.\n"
     "    model_kwargs (dict): Keyword arguments for 'start'.\n\n"
     "Returns:\n    SMatrix: Result of the model run."},
    {"estimate_cost", method_cast(model_estimate_cost), METH_VARARGS | METH_KEYWORDS,
     "estimate_cost(self, *args, **kwargs)\n--\n\n"
     "Estimate the cost of a model run: 'start' is called with\n"
     "cost_estimation=True and the 'estimated_cost' of its tasks is summed.\n\n"
     "Returns:\n    float: Estimated cost."},
    {"autograd_smatrix", method_cast(model_autograd_smatrix), METH_VARARGS | METH_KEYWORDS,
     "autograd_smatrix(self, *, component, traced_params, frequencies, component_for_params, param_names, "
     "show_progress=True, model_kwargs=None)\n--\n\n"
     "S matrix for automatic differentiation; derived classes implement it."},
    {"transform", method_cast(model_transform), METH_VARARGS | METH_KEYWORDS,
     "transform(self, translation=(0, 0), rotation=0, scaling=1, x_reflection=False)\n--\n\n"
     "Transform the model; the base model is unchanged.\n\nReturns:\n    Model: This model."},
    {"update", method_cast(model_update), METH_VARARGS | METH_KEYWORDS,
     "update(self, *args, **kwargs)\n--\n\n"
     "Rebuild the model with its stored keyword arguments updated by kwargs.\n\n"
     "Returns:\n    Model: This model."},
    {"setup_time_stepper", method_cast(model_setup_time_stepper), METH_VARARGS | METH_KEYWORDS,
     "setup_time_stepper(self, component, time_step, carrier_frequency=0, show_progress=True, "
     "time_stepper_kwargs={})\n--\n\n"
     "A set-up copy of the model's time stepper (its own, else the default of\n"
     "'config.default_time_steppers') for a component.\n\n"
     "Args:\n    component (Component): Component to simulate.\n"
     "    time_step (float): Time step (s).\n"
     "    carrier_frequency (float): Carrier frequency (Hz).\n"
     "    show_progress (bool): Print progress.\n"
     "    time_stepper_kwargs (dict): Keyword arguments of the stepper's setup.\n\n"
     "Returns:\n    TimeStepper: The set-up copy."},
    {"__copy__", model_copy, METH_NOARGS, "__copy__(self)\n--\n\nShallow copy."},
    {"__deepcopy__", method_cast(model_deepcopy), METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__(self, memo=None)\n--\n\nDeep copy."},
    {nullptr, nullptr, 0, nullptr},
};

// The last field of each entry is the closure, which is null throughout; this is why the accessors
// ignore their void pointer. The setters handle `del` and uninitialised instances themselves.
PyGetSetDef model_getset[] = {
    {"properties", model_get_properties, model_set_properties, properties_doc, nullptr},
    {"_id", model_get_id, model_set_id, id_doc, nullptr},
    {"time_stepper", model_get_time_stepper, model_set_time_stepper,
     "TimeStepper: The model's own time stepper, else the default of 'config.default_time_steppers' (None "
     "removes the model's own).",
     nullptr},
    {"parametric_function", model_get_function, model_set_function,
     "str | None: Name of the method that rebuilds the model.", nullptr},
    {"parametric_kwargs", model_get_kwargs, model_set_kwargs, "dict: Keyword arguments that rebuild the model.",
     nullptr},
    {"random_variables", model_get_variables, model_set_variables,
     "list[RandomVariable]: Random variables of the model.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots are assigned at run time and must be in place before the type is readied.
// Py_TPFLAGS_BASETYPE allows subclassing in Python, and Py_TPFLAGS_HAVE_GC obliges the type to
// have the traverse function set here and to untrack in its dealloc.
int prepare_model() {
    model_type.tp_name = "zelphane.Model";
    model_type.tp_basicsize = sizeof(ModelObject);
    model_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    model_type.tp_doc = model_doc;
    model_type.tp_new = model_new;
    model_type.tp_init = model_init;
    model_type.tp_dealloc = model_dealloc;
    model_type.tp_traverse = model_traverse;
    model_type.tp_clear = model_clear;
    model_type.tp_repr = model_repr;
    model_type.tp_str = model_str;
    model_type.tp_richcompare = model_richcompare;
    // Equality looks at content that can change after creation, so instances are unhashable:
    // hash(model) raises TypeError, and a model cannot be a dictionary key unless its class
    // defines __hash__.
    model_type.tp_hash = PyObject_HashNotImplemented;
    model_type.tp_methods = model_methods;
    model_type.tp_getset = model_getset;
    return 0;
}

PyObject* bound_model_to_python(const std::shared_ptr<BaseType>& object) {
    // The cast gives null for an object of another core type, which model_to_python reports as
    // "Invalid model."
    return model_to_python(std::dynamic_pointer_cast<zelk::Model>(object));
}

TypeBinding model_binding() {
    TypeBinding binding;
    binding.type = &model_type;
    binding.name = "Model";
    binding.prepare = prepare_model;
    binding.core_type = TypeId::Model;
    binding.to_python = bound_model_to_python;
    // Null with no exception set means that the object is not an initialised Model.
    binding.from_python = [](PyObject* object) -> std::shared_ptr<BaseType> { return model_object_get_model(object); };
    binding.shared_in_native_values = true;
    return binding;
}

RegisterType register_model(model_binding());

// The prototype is a bridge made without a Python instance, so PyModel's methods have to cope with
// a null python_object(); class_name(), for example, then answers "Model".
RegisterPrototype model_prototype([] { zelk::config.model_prototype = std::make_shared<PyModel>(nullptr); });

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Only the object header is set here; prepare_model fills in the slots. The type sits outside the
// unnamed namespace because other files refer to it.
PyTypeObject model_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

bool same_stored_content(const zelk::Model& self, PyObject* self_object, const std::shared_ptr<zelk::Model>& other,
                         ErrorHandler& error) {
    // The serialiser takes shared owners: the instance's owner of this bridge.
    std::shared_ptr<zelk::Model> mine = model_object_get_model(self_object);
    // Guards against an object that is uninitialised or whose bridge is not `self`; comparing its
    // content would answer for the wrong model.
    if (mine.get() != &self) return false;
    std::string a = qlf_content_bytes(mine, false, false, error);
    // False has two meanings: the contents differ, or writing them failed. A caller has to look at
    // `error` and the pending Python exception to tell them apart.
    if (!error.ok() || PyErr_Occurred()) return false;
    std::string b = qlf_content_bytes(other, false, false, error);
    if (!error.ok() || PyErr_Occurred()) return false;
    // Both models are written with the same options, so equal bytes mean equal stored content.
    return a == b;
}

// Sets no exception, so callers can use it as a test, as model_richcompare does, or raise an error
// that fits their case. The returned owner keeps the core model alive independently of the
// instance's pointer.
std::shared_ptr<zelk::Model> model_object_get_model(PyObject* object) {
    if (!object || !PyObject_TypeCheck(object, &model_type)) return nullptr;
    return as_model(object)->model;
}

PyObject* py_model_get_object(const zelk::Model& model) {
    auto object = static_cast<PyObject*>(model.python_object());
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, model_wording.missing_class);
        return nullptr;
    }
    // Callers receive a new reference and must release it.
    return Py_NewRef(object);
}

PyObject* model_to_python(const std::shared_ptr<zelk::Model>& model) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid model.");
        return nullptr;
    }
    if (model->python_object()) return Py_NewRef(static_cast<PyObject*>(model->python_object()));
    // The message tells two cases apart: a PyModel that has lost its Python instance, and a core
    // model of some other class that has no Python object.
    PyErr_SetString(PyExc_RuntimeError,
                    dynamic_cast<const PyModel*>(model.get()) ? model_wording.missing_class : "Unknown model type.");
    return nullptr;
}

PyObject* parametric_model_update(const std::shared_ptr<zelk::Model>& model, PyObject* args, PyObject* kwargs) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Model instance is not initialized.");
        return nullptr;
    }
    PyParametricData* data = python_data(*model);
    if (!data || !data->function || !data->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, "Missing parametric data in model.");
        return nullptr;
    }
    auto object = static_cast<PyObject*>(model->python_object());
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        return nullptr;
    }
    // The object is held through the call and is also the return value, so this reference is
    // handed to the caller at the end.
    PyRef self = PyRef::borrow(object);
    // Held: the lookup and the copy may run Python code (a finaliser the
    // copy's allocation starts) that sets either.
    const PyRef name = data->function, stored = data->kwargs;
    // The generic lookup finds the method on the class or in the instance dictionary and binds it,
    // without going through a __getattribute__ or __getattr__ that a derived class defines.
    PyRef function = PyRef::steal(PyObject_GenericGetAttr(object, name.get()));
    if (!function) return nullptr;
    // The update works on a copy: stored {'a': 1, 'b': 2} with b=3 calls the method with {'a': 1,
    // 'b': 3}. The stored dictionary changes only if the method stores new keywords, as model_init
    // does, so an early failure leaves it alone.
    PyRef merged = PyRef::steal(PyDict_Copy(stored.get()));
    if (!merged || (kwargs && PyDict_Update(merged.get(), kwargs) < 0)) return nullptr;
    // A null `args` is allowed and means no positional arguments, but PyObject_Call needs a tuple,
    // so an empty one stands in.
    PyRef empty = args ? PyRef() : PyRef::steal(PyTuple_New(0));
    PyRef result = PyRef::steal(PyObject_Call(function.get(), args ? args : empty.get(), merged.get()));
    if (!result) return nullptr;
    // What the method returned is dropped, since __init__ returns None; the caller gets the model
    // itself, updated in place.
    return self.release();
}

bool copy_time_stepper_into(const std::shared_ptr<zelk::TimeStepper>& source, PyObject* copy, PyObject* memo) {
    // Without a source stepper there is nothing to carry over, and the copy keeps whatever its
    // constructor gave it.
    if (!source) return true;
    std::shared_ptr<zelk::Model> model = model_object_get_model(copy);
    if (!model) {
        PyErr_SetString(PyExc_TypeError, "Model copy did not return a model.");
        return false;
    }
    std::shared_ptr<zelk::TimeStepper> made;
    if (!guarded([&] {
            // In a deep copy the scope links the Python memo to the core's copy map for the length
            // of the call. A shallow copy has no memo, so it starts from an empty map.
            if (memo) {
                DeepCopyScope scope(memo);
                made = source->copy(true, scope.map());
            } else {
                DeepCopyMap map;
                made = source->copy(false, map);
            }
        }))
        return false;
    if (!made) {
        // An exception raised during the copy explains more than the general message, so it is not
        // overwritten.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Error copying time stepper.");
        return false;
    }
    model->time_stepper = std::move(made);
    return true;
}

std::shared_ptr<zelk::Model> model_from_registry(const std::string& name, const PyParametricData* data) {
    static constexpr BridgeKind kind{"model", "Model", "register_model_class"};
    PyRef instance = instance_from_registry(module_state().model_registry.get(), &model_type, kind, name, data);
    if (!instance) return nullptr;
    // The instance can be a Model and still have no core when the registered class does not call
    // super().__init__.
    std::shared_ptr<zelk::Model> model = model_object_get_model(instance.get());
    if (!model) {
        PyErr_Format(PyExc_RuntimeError, model_not_initialized_message, "__init__");
        return nullptr;
    }
    if (!take_random_variables(model->parametric_data, data)) return nullptr;
    // The local reference to the instance ends here, but the bridge owns the instance, so the
    // Python object lives on with the returned model.
    return model;
}

// --- The bridge.

std::string PyModel::str(bool) const { return "Abstract model"; }

std::string bridge_class_name(PyObject* object, std::string_view suffix) {
    std::string name = object ? python_class_name(object, "model") : std::string();
    // An empty name covers both a missing object and a failed lookup. The exception is cleared
    // because this function always has an answer, the suffix itself.
    if (name.empty()) {
        PyErr_Clear();
        return std::string(suffix);
    }
    // Strips the suffix, so "RingModel" with "Model" gives "Ring", while "Custom" is unchanged.
    // The size test keeps a class named exactly "Model" from ending up with an empty name.
    if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    return name;
}

std::string PyModel::class_name() const { return bridge_class_name(static_cast<PyObject*>(python_object()), "Model"); }

std::shared_ptr<zelk::Model> PyModel::copy(bool deep, DeepCopyMap& memo) const {
    // Used on what the Python copy method returned. model_object_get_model is silent on a
    // mismatch, so the lambda adds a TypeError that names the method.
    auto check = [](PyObject* object, const char* method) {
        std::shared_ptr<zelk::Model> made = model_object_get_model(object);
        if (!made) PyErr_Format(PyExc_TypeError, "Method '%s' from model did not return a 'Model' subclass.", method);
        return made;
    };
    return copy_python_bridge<zelk::Model>(*this, deep, memo, model_wording.missing_class, check);
}

namespace {

// `start(component, frequencies, **kwargs)` of a model's Python object, of
// either kind: LumpedModel.start answers with a runner of the same protocol.
PyObject* invoke_object_start(PyObject* object, const Component& component, const std::vector<double>& frequencies,
                              ModelKwargs kwargs) {
    // `start` receives the Python component, so a core component without one cannot be modelled
    // this way.
    auto component_object = static_cast<PyObject*>(component.python_object());
    if (!component_object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing component.");
        return nullptr;
    }
    PyRef array = PyRef::steal(double_vector_to_array(frequencies));
    if (!array) return nullptr;
    PyRef args = PyRef::steal(PyTuple_Pack(2, component_object, array.get()));
    if (!args) return nullptr;
    auto dict = static_cast<PyObject*>(kwargs);
    // Null means no extra arguments. Anything else, None included, must be an exact dict, because
    // it is passed on directly as call keywords.
    if (dict && !PyDict_CheckExact(dict)) {
        PyErr_SetString(PyExc_TypeError, "Extra arguments must be passed as a keyword arguments dict.");
        return nullptr;
    }
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Model has no Python object.");
        return nullptr;
    }
    // Looking the attribute up on the object is what lets a derived class's `start` run here
    // instead of model_start.
    PyRef start = PyRef::steal(PyObject_GetAttrString(object, "start"));
    if (!start) return nullptr;
    return PyObject_Call(start.get(), args.get(), dict);
}

}  // namespace

PyObject* PyModel::invoke_start(const Component& component, const std::vector<double>& frequencies,
                                ModelKwargs kwargs) const {
    return invoke_object_start(static_cast<PyObject*>(python_object()), component, frequencies, kwargs);
}

// Works for any core model that has a Python object, not just a PyModel, because it needs no
// virtual call on the model.
PyObject* invoke_model_start(const std::shared_ptr<zelk::Model>& model, const Component& component,
                             const std::vector<double>& frequencies, ModelKwargs kwargs) {
    if (!model) {
        PyErr_SetString(PyExc_RuntimeError, "Model instance is not initialized.");
        return nullptr;
    }
    return invoke_object_start(static_cast<PyObject*>(model->python_object()), component, frequencies, kwargs);
}

std::shared_ptr<SMatrix> PyModel::s_matrix(const Component& component, const std::vector<double>& frequencies,
                                           bool show_progress, ModelKwargs kwargs, ErrorHandler&) const {
    if (show_progress) write_progress_start();
    PyRef result = PyRef::steal(invoke_start(component, frequencies, kwargs));
    // Failures in this method are reported as null with a Python exception set; the ErrorHandler
    // parameter is unnamed and stays untouched.
    if (!result) return nullptr;
    // Declared outside the loop so that its state carries over from one wait to the next.
    unsigned spinner = 0;
    std::string message;
    // Repeats while the status is "running". The runner in `result` is held throughout, since each
    // round reads its status again.
    for (;;) {
        double progress = 0.0;
        if (!check_model_status(result.get(), &message, &progress, nullptr)) return nullptr;
        if (message == "running") {
            if (!wait_for_runner(show_progress, progress, spinner)) return nullptr;
            continue;
        }
        if (message == "success") {
            if (show_progress) write_progress_done();
            PyRef matrix = model_result_s_matrix(result.get());
            if (!matrix) return nullptr;
            // The shared_ptr is copied out before `matrix` releases the Python object, so the
            // caller's result does not depend on that object.
            return as_core_object<SMatrix>(matrix.get())->core;
        }
        // Reached for "error" and for unknown statuses alike, so the progress output is closed in
        // both cases before the exception is raised.
        if (show_progress) write_progress_error();
        if (message == "error") {
            if (!PyErr_Occurred()) raise_model_run_error(model_run_error_prefix, result.get());
        } else {
            raise_unknown_model_status(message);
        }
        return nullptr;
    }
}

bool PyModel::uses_port_map() const {
    // Asked by extraction, which may come to run off the interpreter's thread.
    GilScope gil;
    PyParametricData* data = python_data(*this);
    // A model without a keyword dictionary simply has no port map; this is an answer and not an
    // error.
    if (!data || !data->kwargs || !PyDict_Check(data->kwargs.get())) return false;
    PyObject* port_map = PyDict_GetItemString(data->kwargs.get(), "port_map");
    // An absent key and port_map=None both count as no map, whereas an empty dictionary counts as
    // one.
    return port_map && port_map != Py_None;
}

}  // namespace zelk::python
