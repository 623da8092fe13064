// The Python type TimeStepper: construction, setup, reset, update, copies,
// the stepping entry points, text forms, comparison, the attributes and the
// class registry. The bridge is PyTimeStepper.cpp, the native-step members
// TimeStepperNative.cpp.
#include "time/TimeStepperObject.hpp"

#include <new>

#include "component/ComponentObject.hpp"
#include "object/Config.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/GilScope.hpp"
#include "object/ModuleState.hpp"
#include "object/NumpyApi.hpp"
#include "object/PropertiesObject.hpp"
#include "object/PyNative.hpp"
#include "object/PyParametricData.hpp"
#include "object/PythonBridge.hpp"
#include "object/Registry.hpp"
#include "object/StructureBinding.hpp"
#include "time/PyTimeStepper.hpp"
#include "time/TimeDomainModelObject.hpp"
#include "time/TimeSteppingDriver.hpp"

namespace zelk::python {

namespace {

constexpr const char* missing_data = "Missing parametric data in time stepper.";

// Null when there is no data or it is of another class. No Python error is set, so a caller that
// needs the data raises its own, and the collector's traversal can use this too.
PyParametricData* python_data(const zelk::TimeStepper& stepper) {
    return dynamic_cast<PyParametricData*>(stepper.parametric_data.get());
}

// The bridge of `self`, or null with the RuntimeError of an uninitialised
// object.
zelk::TimeStepper* bridge_of(PyObject* self) {
    // The pointer is borrowed from the object and good only while its `time_stepper` is unchanged;
    // code that may run Python meanwhile takes a shared pointer or a reference first. It is null
    // when a derived `__init__` has not called the base one, because time_stepper_new leaves it
    // empty.
    zelk::TimeStepper* stepper = as_time_stepper(self)->time_stepper.get();
    if (!stepper) PyErr_SetString(PyExc_RuntimeError, time_stepper_not_initialized);
    return stepper;
}

// --- Object life. The instance owns its bridge and the bridge owns the
// instance. While nothing else holds the bridge the pair is a cycle that the
// collector is shown (through the instance's own reference), so a dropped
// stepper is freed; while a model, a setup result or a copy holds the
// bridge, the instance stays alive for it.

PyObject* time_stepper_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc gives zeroed memory, not constructed C++ objects. Each member with a constructor is
    // therefore built in place before anything may assign to it, and time_stepper_dealloc destroys
    // the same members by hand. A new member of this kind needs a line in both.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    TimeStepperObject* object = as_time_stepper(self);
    new (&object->time_stepper) std::shared_ptr<zelk::TimeStepper>();
    new (&object->native) NativeStep();
    new (&object->initial_state) PyRef();
    new (&object->initial_cstate) PyRef();
    new (&object->native_body) PyRef();
    new (&object->path_delays) PyRef();
    new (&object->delay_lines) std::unique_ptr<StepperDelayLines>();
    object->active_runs = 0;
    return self;
}

// The collector subtracts each visited reference from the object's count. A stepper that nobody
// else refers to has count 1, the bridge's reference; visiting `self` brings it to 0 and the pair
// can be collected. With a second holder of the bridge, use_count() is 2, the visit is skipped,
// the count stays 1 and the instance is kept.
int time_stepper_traverse(PyObject* self, visitproc visit, void* arg) {
    TimeStepperObject* object = as_time_stepper(self);
    const auto& stepper = object->time_stepper;
    if (stepper && stepper.use_count() == 1 && stepper->python_object() == self) {
        Py_VISIT(self);
        // What only this bridge holds is this object's to show.
        if (stepper->parametric_data.use_count() == 1)
            if (PyParametricData* data = python_data(*stepper)) {
                // With another owner of the data, these visits would subtract references that the
                // other owner still relies on, and the collector could take live objects for
                // garbage.
                Py_VISIT(data->kwargs.get());
                Py_VISIT(data->random_variables.get());
            }
    }
    // These references belong to the instance alone, so they are shown whoever holds the bridge.
    // Py_VISIT skips null ones.
    Py_VISIT(object->native.context_owner.get());
    Py_VISIT(object->native.state.get());
    Py_VISIT(object->native.cstate.get());
    Py_VISIT(object->initial_state.get());
    Py_VISIT(object->initial_cstate.get());
    Py_VISIT(object->native_body.get());
    Py_VISIT(object->path_delays.get());
    return 0;
}

// Breaks the cycle for the collector. Afterwards the object counts as uninitialised: methods that
// go through bridge_of raise its RuntimeError instead of using a null bridge.
int time_stepper_clear(PyObject* self) {
    TimeStepperObject* object = as_time_stepper(self);
    object->native.clear();
    object->initial_state.reset();
    object->initial_cstate.reset();
    object->native_body.reset();
    object->path_delays.reset();
    // Moved out first: the bridge's end releases this object.
    std::shared_ptr<zelk::TimeStepper> held = std::move(object->time_stepper);
    object->time_stepper.reset();
    held.reset();
    return 0;
}

void time_stepper_dealloc(PyObject* self) {
    // Untracking comes first, so that a collection started by one of the destructors below does
    // not traverse half-destroyed members.
    PyObject_GC_UnTrack(self);
    TimeStepperObject* object = as_time_stepper(self);
    auto& stepper = object->time_stepper;
    // A bridge that outlives the instance must not keep its address: with the pointer cleared,
    // py_time_stepper_get_object raises an error instead of returning freed memory.
    if (stepper && stepper->python_object() == self) stepper->set_python_object(nullptr);
    // These destructor calls pair with the placement news of time_stepper_new; tp_free only gives
    // the memory back and runs none of them.
    stepper.~shared_ptr();
    object->native.~NativeStep();
    object->initial_state.~PyRef();
    object->initial_cstate.~PyRef();
    object->native_body.~PyRef();
    object->path_delays.~PyRef();
    object->delay_lines.~unique_ptr();
    Py_TYPE(self)->tp_free(self);
}

// Also runs on an object that is already set up, since update() calls `__init__` again by default.
// Such a call keeps the bridge and replaces the stored keyword arguments.
int time_stepper_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "'TimeStepper.__init__()' takes no positional arguments. Use keyword arguments only in "
                        "'super().__init__(...)'.");
        return -1;
    }
    auto& stepper = as_time_stepper(self)->time_stepper;
    // Made only once: a model that holds the bridge goes on seeing the same stepper after an
    // update. A failure of the allocation comes out as a Python error.
    if (!stepper && !guarded([&] { stepper = std::make_shared<PyTimeStepper>(self); })) return -1;
    PyParametricData* data = py_parametric_data(stepper->parametric_data);
    if (!data) return -1;
    // `__init__` is only the default; a name assigned to parametric_function earlier survives
    // another initialisation.
    if (!data->function) {
        data->function = PyRef::steal(PyUnicode_FromString("__init__"));
        if (!data->function) return -1;
    }
    // A call without keywords stores an empty dict, because update, the copies and repr treat a
    // missing one as an error.
    PyRef stored = kwargs ? PyRef::borrow(kwargs) : PyRef::steal(PyDict_New());
    if (!stored) return -1;
    data->kwargs = std::move(stored);
    return 0;
}

// --- Setup, reset and update.

// The keyword `name` taken out of `kwargs` (a new reference; null when
// absent, with an error only when the lookup failed).
PyRef take_keyword(PyObject* kwargs, const char* name) {
    if (!kwargs) return {};
    // The value gets its own reference before the entry is deleted, as the dict may hold the only
    // other one.
    PyRef value = PyRef::borrow(PyDict_GetItemString(kwargs, name));
    if (value && PyDict_DelItemString(kwargs, name) < 0) return {};
    return value;
}

// Takes its own arguments out of `kwargs`, so that what is left goes on to setup_state. setup(c,
// 1e-12, show_progress=False, gain=2) passes on only {'gain': 2}. `kwargs` is null when the call
// has no keywords.
PyObject* time_stepper_setup(PyObject* self, PyObject* args, PyObject* kwargs) {
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object || refuse_while_running(object)) return nullptr;
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > 2) {
        PyErr_Format(PyExc_TypeError, "setup() takes at most 2 positional arguments (%zd given)", positional);
        return nullptr;
    }
    double carrier_frequency = 0.0;
    if (PyRef value = take_keyword(kwargs, "carrier_frequency")) {
        carrier_frequency = PyFloat_AsDouble(value.get());
        // -1.0 is both the error mark of PyFloat_AsDouble and a possible input, so it counts as a
        // failure only with an error set. A real -1.0 goes on to the range test and gets the
        // ValueError.
        if (carrier_frequency == -1.0 && PyErr_Occurred()) return nullptr;
        if (carrier_frequency < 0) {
            PyErr_SetString(PyExc_ValueError, "'carrier_frequency' cannot be negative.");
            return nullptr;
        }
    }
    // An empty reference from take_keyword means absent or failed; only the error indicator tells
    // the two apart. The same test follows `show_progress`.
    if (PyErr_Occurred()) return nullptr;
    bool show_progress = true;
    if (PyRef value = take_keyword(kwargs, "show_progress")) {
        const int truth = PyObject_IsTrue(value.get());
        if (truth < 0) return nullptr;
        show_progress = truth != 0;
    }
    if (PyErr_Occurred()) return nullptr;
    PyRef step_value = positional >= 2 ? PyRef::borrow(PyTuple_GET_ITEM(args, 1)) : take_keyword(kwargs, "time_step");
    if (!step_value) {
        // An error that take_keyword has already set is kept instead of being covered by the
        // message about a missing argument.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing required argument 'time_step'.");
        return nullptr;
    }
    const double time_step = PyFloat_AsDouble(step_value.get());
    if (time_step == -1.0 && PyErr_Occurred()) return nullptr;
    // Written as a negated comparison so that NaN is refused along with zero and negative values:
    // every comparison with NaN is false.
    if (!(time_step > 0)) {
        PyErr_SetString(PyExc_ValueError, "'time_step' must be positive.");
        return nullptr;
    }
    PyRef component = positional >= 1 ? PyRef::borrow(PyTuple_GET_ITEM(args, 0)) : take_keyword(kwargs, "component");
    if (!component) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Missing required argument 'component'.");
        return nullptr;
    }
    if (!is_component(component.get())) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    // Passing the type test does not mean that the component has a core, so core_of is asked
    // before `core` is read.
    if (!core_of<zelk::Component>(component.get())) return nullptr;
    // Held for the call: setup_state may run any Python code.
    const std::shared_ptr<zelk::Component> core = as_core_object<zelk::Component>(component.get())->core;
    const std::shared_ptr<zelk::TimeStepper> stepper = object->time_stepper;
    // While this is above zero, bind_native, setup, reset, step and clearing _native_step on this
    // object raise an error, which stops setup_state from changing the stepper under the call that
    // is preparing it.
    ++object->active_runs;
    const bool ok = stepper->setup(core.get(), show_progress, kwargs, time_step, carrier_frequency);
    // Counted down before the result is looked at, so that a failed setup does not leave the
    // stepper refusing all further calls.
    --object->active_runs;
    if (!ok) return nullptr;
    // New declarations of delays take effect on the next run.
    object->delay_lines.reset();
    return Py_NewRef(self);
}

// Accepts any arguments and ignores them, so a class with nothing to prepare need not define it.
// None tells setup that there is no runner to wait for.
PyObject* time_stepper_setup_state(PyObject* self, PyObject*, PyObject*) {
    if (!initialised_time_stepper(self)) return nullptr;
    Py_RETURN_NONE;
}

// Copies `initial` into the bound array `target` in place.
bool restore_array(PyObject* target, PyObject* initial) {
    // Nothing bound, or nothing saved, counts as success.
    if (!initial || !target || target == Py_None) return true;
    // The values go into the existing memory; replacing the array would leave the native step with
    // the address of the old one.
    return PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target), reinterpret_cast<PyArrayObject*>(initial)) == 0;
}

PyObject* time_stepper_reset(PyObject* self, PyObject*) {
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object || refuse_while_running(object)) return nullptr;
    // The lines are zeroed and kept, not dropped. There are none before a run has made them or
    // after a successful setup.
    if (object->delay_lines) object->delay_lines->zero();
    // With no native step bound both calls find nothing to do, so a stepper written in Python only
    // gets its delay lines cleared here.
    if (!restore_array(object->native.state.get(), object->initial_state.get()) ||
        !restore_array(object->native.cstate.get(), object->initial_cstate.get()))
        return nullptr;
    Py_RETURN_NONE;
}

// Calls the method named by parametric_function, `__init__` unless changed, on this same object.
// With {'gain': 1, 'order': 2} stored, update(gain=3) calls it with gain=3 and order=2.
PyObject* time_stepper_update(PyObject* self, PyObject* args, PyObject* kwargs) {
    zelk::TimeStepper* stepper = bridge_of(self);
    if (!stepper) return nullptr;
    PyParametricData* data = python_data(*stepper);
    if (!data || !data->function || !data->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, missing_data);
        return nullptr;
    }
    // The called method may drop the caller's last reference, and `self` is still to be returned.
    PyRef held = PyRef::borrow(self);
    // Held: the lookup and the copy may run Python code (a finaliser the
    // copy's allocation starts) that sets either.
    const PyRef name = data->function, stored = data->kwargs;
    PyRef function = PyRef::steal(PyObject_GetAttr(self, name.get()));
    if (!function) return nullptr;
    // Merging into a copy leaves the stored arguments as they were when the call fails; a
    // successful `__init__` stores the new ones itself.
    PyRef merged = PyRef::steal(PyDict_Copy(stored.get()));
    if (!merged || (kwargs && PyDict_Update(merged.get(), kwargs) < 0)) return nullptr;
    PyRef result = PyRef::steal(PyObject_Call(function.get(), args, merged.get()));
    if (!result) return nullptr;
    // The method's own result is discarded; the held reference is handed to the caller as the
    // return value.
    return held.release();
}

// --- Copies: the class called again with the stored keyword arguments.

PyObject* rebuild(PyObject* self, PyObject* kwargs) {
    // The tuple is empty because the base `__init__` refuses positional arguments. Calling the
    // object's own type gives a stepper of the derived class, whose binding, arrays and delays are
    // whatever its constructor makes, not those of `self`.
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), empty.get(), kwargs);
}

// The stored keyword dict (borrowed); null with RuntimeError when missing.
PyObject* stored_kwargs(PyObject* self) {
    // Callers take a reference of their own at once, because Python code run later may assign
    // another dict to parametric_kwargs and free this one.
    zelk::TimeStepper* stepper = bridge_of(self);
    if (!stepper) return nullptr;
    PyParametricData* data = python_data(*stepper);
    if (!data || !data->kwargs) {
        PyErr_SetString(PyExc_RuntimeError, missing_data);
        return nullptr;
    }
    return data->kwargs.get();
}

// A shallow copy: the values of the keyword arguments are shared by both steppers.
PyObject* time_stepper_copy(PyObject* self, PyObject*) {
    PyRef kwargs = PyRef::borrow(stored_kwargs(self));
    if (!kwargs) return nullptr;
    return rebuild(self, kwargs.get());
}

PyObject* time_stepper_deepcopy(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyRef memo = PyRef::steal(parse_deepcopy_memo(args, kwargs));
    if (!memo) return nullptr;
    const PyRef stored = PyRef::borrow(stored_kwargs(self));
    if (!stored) return nullptr;
    PyRef copied = PyRef::steal(call_deepcopy(stored.get(), memo.get()));
    if (!copied) return nullptr;
    // A stored dict subclass may define its own deep copy that returns something else, while the
    // call in rebuild needs a dict.
    if (!PyDict_Check(copied.get())) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' in time stepper.");
        return nullptr;
    }
    return rebuild(self, copied.get());
}

// --- Stepping.

PyObject* time_stepper_step_single(PyObject* self, PyObject* args, PyObject* kwargs) {
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object) return nullptr;
    if (!object->native) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "Classes derived from TimeStepper must implement a 'step_single' method or bind a native "
                        "step.");
        return nullptr;
    }
    static const char* keywords[] = {"inputs", "outputs", "time_index", "update_state", "shutdown", nullptr};
    PyObject *inputs, *outputs;
    long long time_index = 0;
    int update_state = 0, shutdown = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOLpp:step_single", const_cast<char**>(keywords), &inputs,
                                     &outputs, &time_index, &update_state, &shutdown))
        return nullptr;
    // Read through the attribute, so that a `keys` assigned after binding sets the expected
    // lengths.
    PyRef keys = PyRef::steal(PyObject_GetAttrString(self, "keys"));
    if (!keys) return nullptr;
    const Py_ssize_t count = PyObject_Size(keys.get());
    if (count < 0) return nullptr;
    // The native function gets bare pointers without lengths, so both arrays are checked against
    // the number of keys before it is called.
    const std::complex<double>* in = check_key_array(inputs, static_cast<size_t>(count), "inputs");
    if (!in) return nullptr;
    std::complex<double>* out = check_key_array(outputs, static_cast<size_t>(count), "outputs", true);
    if (!out) return nullptr;
    // Repeats the check made when binding, as the number of keys may differ by now.
    if (!kernel_layout_holds(object->native, static_cast<size_t>(count))) return nullptr;
    // A run stepping the context model with the interpreter released steps
    // its state meanwhile.
    if (object->native.context_kind == NativeContextKind::time_domain_model &&
        static_cast<const zelk::TimeDomainModel*>(object->native.context)->native_runs > 0) {
        PyErr_SetString(PyExc_RuntimeError, time_domain_model_running);
        return nullptr;
    }
    // Held for the call: the function may not outlive its binding.
    NativeStep entry;
    // The local record takes its own references to the arrays, so a step that leads to Python code
    // which clears or replaces the binding does not lose the memory it works on.
    if (!fill_native_step(reinterpret_cast<void*>(object->native.step), object->native.context,
                          object->native.state.get(), object->native.cstate.get(), entry))
        return nullptr;
    // fill_native_step gets only the context address, so the reference that keeps the context
    // alive is added separately.
    entry.context_owner = object->native.context_owner;
    const int64_t code = entry.call()(in, out, time_index, update_state != 0, shutdown != 0);
    if (code != 0) {
        // An exception raised by the step itself says more than the code, so the general failure
        // is raised only when there is none.
        if (!PyErr_Occurred()) raise_native_step_failure(self, code, time_index);
        return nullptr;
    }
    // The hook runs after a successful last sample only; a step that returned an error code has
    // left above.
    if (shutdown && !run_after_native_hook(self)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* time_stepper_step(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"inputs", "steps", "time_step", "show_progress", nullptr};
    PyObject* inputs = Py_None;
    long long steps = 0;
    double time_step = 0;
    int show_progress = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OLdp:step", const_cast<char**>(keywords), &inputs, &steps,
                                     &time_step, &show_progress))
        return nullptr;
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object || refuse_while_running(object)) return nullptr;
    // The series is settled before the counter goes up, so a wrong `inputs` returns without
    // touching the run state.
    std::shared_ptr<const TimeSeries> series =
        step_input_series(inputs, steps, time_step, "Argument 'inputs' must be a TimeSeries instance.");
    if (!series) return nullptr;
    // Only built-in kernels have a layout to check. This is done once before the run, with the
    // keys as they are now.
    if (object->native.kernel) {
        PyRef keys = PyRef::steal(PyObject_GetAttrString(self, "keys"));
        if (!keys) return nullptr;
        const Py_ssize_t count = PyObject_Size(keys.get());
        if (count < 0 || !kernel_layout_holds(object->native, static_cast<size_t>(count))) return nullptr;
    }
    // The run may execute Python code that drops the caller's last reference; without this one the
    // counter below could be changed in freed memory.
    PyRef held = PyRef::borrow(self);
    // Blocks a nested step, setup, reset or rebinding of this object until the run returns, with
    // or without a result.
    ++object->active_runs;
    // The address of the member is passed, so the delay lines belong to the object and can outlast
    // a run: reset zeroes them and setup drops them.
    PyObject* result = run_time_stepper(self, series, show_progress != 0, &object->delay_lines);
    --object->active_runs;
    return result;
}

// --- Text forms and comparison.

PyObject* time_stepper_repr(PyObject* self) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
    // A metaclass can return anything for `__name__`, and "%U" below needs a real str.
    if (!name || !PyUnicode_Check(name.get())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Invalid time stepper class name.");
        return nullptr;
    }
    // Held: making the list may run a finaliser that sets the dict.
    const PyRef kwargs = PyRef::borrow(stored_kwargs(self));
    if (!kwargs) return nullptr;
    if (!PyDict_Check(kwargs.get())) {
        PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' in time stepper.");
        return nullptr;
    }
    // A snapshot: repr() of a value may run code that changes the dict.
    PyRef items = PyRef::steal(PyDict_Items(kwargs.get()));
    PyRef parts = PyRef::steal(PyList_New(0));
    if (!items || !parts) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        // Key and value are borrowed from the snapshot's tuples, which keep them alive even when a
        // `__repr__` removes the entry from the dict.
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_RuntimeError, "Invalid 'parametric_kwargs' key in time stepper.");
            return nullptr;
        }
        // Called as a plain method, which does not make sure that the result is a str as repr()
        // would; hence the test that follows.
        PyRef text = PyRef::steal(PyObject_CallMethod(value, "__repr__", nullptr));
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

PyObject* time_stepper_str(PyObject* self) {
    // Only the test matters here: an uninitialised object raises the same RuntimeError as in
    // repr().
    if (!bridge_of(self)) return nullptr;
    return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
}

PyObject* time_stepper_richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators and other types are left to Python, which tries the other operand and
    // then falls back to identity for == and !=.
    if ((op != Py_EQ && op != Py_NE) || !is_time_stepper(other)) Py_RETURN_NOTIMPLEMENTED;
    if (!bridge_of(self) || !bridge_of(other)) return nullptr;
    // Held: the comparison may run Python code.
    const std::shared_ptr<zelk::TimeStepper> mine = as_time_stepper(self)->time_stepper;
    const std::shared_ptr<zelk::TimeStepper> theirs = as_time_stepper(other)->time_stepper;
    ErrorHandler error;
    bool equal = false;
    // Two objects on the same bridge are equal without a call to `equals`, and guarded turns a C++
    // exception into a Python error.
    if (!guarded([&] { equal = mine == theirs || mine->equals(theirs, error); })) return nullptr;
    // The handler is read before `equal`, whose value means nothing when the comparison has
    // failed.
    if (error_handler_to_python(error)) return nullptr;
    // One expression serves both operators: for != on equal steppers it is false == true, so
    // False; for != on different ones false == false, so True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// --- Attributes.

PyObject* get_properties(PyObject* self, void*) {
    zelk::TimeStepper* stepper = bridge_of(self);
    return stepper ? properties_getter(*stepper) : nullptr;
}

int set_properties(PyObject* self, PyObject* value, void*) {
    // `del` reaches a setter as a null value, so it is refused before the value is used.
    if (reject_delete(value, "properties")) return -1;
    zelk::TimeStepper* stepper = bridge_of(self);
    return stepper ? properties_setter(*stepper, value) : -1;
}

PyObject* get_id(PyObject* self, void*) {
    zelk::TimeStepper* stepper = bridge_of(self);
    return stepper ? id_getter(*stepper) : nullptr;
}

int set_id(PyObject* self, PyObject* value, void*) {
    if (reject_delete(value, "_id")) return -1;
    zelk::TimeStepper* stepper = bridge_of(self);
    return stepper ? id_setter(*stepper, value) : -1;
}

PyObject* get_function(PyObject* self, void*) {
    zelk::TimeStepper* stepper = bridge_of(self);
    return stepper ? parametric_function_getter(stepper->parametric_data) : nullptr;
}

int set_function(PyObject* self, PyObject* value, void*) {
    zelk::TimeStepper* stepper = bridge_of(self);
    return stepper ? parametric_function_setter(stepper->parametric_data, value) : -1;
}

PyObject* get_kwargs(PyObject* self, void*) {
    zelk::TimeStepper* stepper = bridge_of(self);
    return stepper ? parametric_kwargs_getter(stepper->parametric_data) : nullptr;
}

int set_kwargs(PyObject* self, PyObject* value, void*) {
    zelk::TimeStepper* stepper = bridge_of(self);
    // The dict set here is the one that update, the copies and repr use from now on.
    return stepper ? parametric_kwargs_setter(stepper->parametric_data, value) : -1;
}

PyObject* get_variables(PyObject* self, void*) {
    if (!bridge_of(self)) return nullptr;
    // The getter receives the stepper as a shared owner besides its data, so the raw pointer of
    // bridge_of is not enough.
    const std::shared_ptr<zelk::TimeStepper> stepper = as_time_stepper(self)->time_stepper;
    return random_variables_getter(stepper->parametric_data, stepper);
}

int set_variables(PyObject* self, PyObject* value, void*) {
    zelk::TimeStepper* stepper = bridge_of(self);
    return stepper ? random_variables_setter(stepper->parametric_data, value) : -1;
}

PyObject* stepper_get_path_delays(PyObject* self, void*) {
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object) return nullptr;
    // The reference is null until the first assignment; that reads as None too.
    return Py_NewRef(object->path_delays ? object->path_delays.get() : Py_None);
}

int set_path_delays(PyObject* self, PyObject* value, void*) {
    // Unlike bind_native this does not refuse while the object is in use: `path_delays` is meant
    // to be declared in setup_state, which runs with `active_runs` above zero.
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object) return -1;
    // Deleting the attribute has the same effect as assigning None.
    if (!value || value == Py_None) {
        object->path_delays = PyRef::borrow(Py_None);
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError,
                        "'path_delays' must be None or a dict mapping (input key, output key) tuples to delays in "
                        "time steps.");
        return -1;
    }
    // Keeps the dict alive through the loop, where converting a delay may run Python code, and
    // becomes the stored reference at the end.
    PyRef held = PyRef::borrow(value);
    PyObject *key, *delay;
    Py_ssize_t position = 0;
    // {('a', 'b'): 3} passes, a key of three names is a TypeError and a delay of -1 a ValueError.
    while (PyDict_Next(value, &position, &key, &delay)) {
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(key, 0)) ||
            !PyUnicode_Check(PyTuple_GET_ITEM(key, 1))) {
            PyErr_SetString(PyExc_TypeError, "'path_delays' keys must be (input key, output key) tuples.");
            return -1;
        }
        // PyDict_Next gives borrowed references, and the conversion may call an `__index__` that
        // removes this entry.
        PyRef held_delay = PyRef::borrow(delay);
        const long long steps = PyLong_AsLongLong(delay);
        // -1 is also the error mark of the conversion; a real -1 has no error set and fails the
        // next test.
        if (steps == -1 && PyErr_Occurred()) return -1;
        if (steps < 0) {
            PyErr_SetString(PyExc_ValueError, "'path_delays' values cannot be negative.");
            return -1;
        }
    }
    // Stored only after every entry has passed, so a refused dict leaves the earlier delays in
    // force. The caller's dict itself is kept, not a copy.
    object->path_delays = std::move(held);
    return 0;
}

// --- Module function.

PyObject* register_time_stepper_class(PyObject*, PyObject* args) {
    PyObject* registry = module_state().time_stepper_registry.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
        PyObject* cls = PyTuple_GET_ITEM(args, i);
        // The result is -1 with an error set when the argument is not a class at all, 0 for an
        // unrelated class.
        const int subclass = PyObject_IsSubclass(cls, reinterpret_cast<PyObject*>(&time_stepper_type));
        if (subclass < 0) return nullptr;
        // The argument number in the message counts from 0. PyErr_Format returns null, which is
        // passed straight on as the failure.
        if (!subclass) return PyErr_Format(PyExc_TypeError, "Argument %zd is not a subclass of 'TimeStepper'.", i);
        PyRef name = PyRef::steal(PyObject_GetAttrString(cls, "__name__"));
        // Classes are entered one by one, so those before a refused argument stay registered. A
        // second class with the same `__name__` takes the place of the first.
        if (!name || PyObject_SetItem(registry, name.get(), cls) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef time_stepper_functions[] = {
    {"register_time_stepper_class", register_time_stepper_class, METH_VARARGS,
     "register_time_stepper_class(*time_stepper_classes)\n--\n\n"
     "Register time-stepper classes so that stored time steppers of them can\n"
     "be loaded.\n\n"
     "Args:\n    *time_stepper_classes: Subclasses of TimeStepper, registered under\n      their __name__."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructing this object while the library loads hands over the table; the table's null row
// marks its end.
RegisterFunctions register_time_stepper_functions(time_stepper_functions);

const char time_stepper_doc[] =
    "TimeStepper(**kwargs)\n--\n\n"
    "Base class of time steppers written in Python.\n\n"
    "A derived class gives 'keys' (a tuple of str: the keys of the input and\n"
    "output values, in a fixed order) and implements\n"
    "'step_single(inputs, outputs, time_index, update_state, shutdown)',\n"
    "which reads the complex inputs and writes the complex outputs in place\n"
    "(state changes only when 'update_state' is true), or binds a compiled\n"
    "step function with 'bind_native'. It may implement\n"
    "'setup_state(*, component, time_step, carrier_frequency, show_progress,\n"
    "**kwargs)' (returning None or a runner with a 'status' dict) and declare\n"
    "'path_delays', 'input_delay_steps' and 'output_delay_steps' there. An\n"
    "override of 'reset' must call the base 'reset'.\n\n"
    "A derived __init__ passes all its parameters to super().__init__ as\n"
    "keyword arguments: they rebuild the stepper for copies, updates and\n"
    "loading (register the class with 'register_time_stepper_class'). A\n"
    "derived class must not redefine 'step', 'setup', 'update',\n"
    "'parametric_function' or 'parametric_kwargs'.";

// Functions that take keywords have three parameters, while the table stores two-parameter
// pointers; method_cast changes the pointer type and METH_KEYWORDS makes the interpreter pass the
// third. Flag and signature must agree in each row.
PyMethodDef time_stepper_methods[] = {
    {"__copy__", time_stepper_copy, METH_NOARGS,
     "__copy__(self)\n--\n\nA new stepper of the same class built from the stored keyword arguments."},
    {"__deepcopy__", method_cast(time_stepper_deepcopy), METH_VARARGS | METH_KEYWORDS,
     "__deepcopy__(self, memo=None)\n--\n\nA new stepper built from a deep copy of the stored keyword arguments."},
    {"step_single", method_cast(time_stepper_step_single), METH_VARARGS | METH_KEYWORDS,
     "step_single(self, inputs, outputs, time_index, update_state, shutdown)\n--\n\n"
     "Compute one sample (derived classes implement it, or bind a native\n"
     "step, which this base implementation calls).\n\n"
     "Args:\n"
     "    inputs (ndarray): Complex inputs, one per key.\n"
     "    outputs (ndarray): Complex outputs, written in place.\n"
     "    time_index (int): Index of the sample.\n"
     "    update_state (bool): Whether the state may change.\n"
     "    shutdown (bool): Last sample of an input series."},
    {"bind_native", method_cast(time_stepper_bind_native), METH_VARARGS | METH_KEYWORDS,
     "bind_native(self, step, keys, state=None, cstate=None, context=None)\n--\n\n"
     "Bind a compiled step function that stands in for 'step_single'.\n\n"
     "Args:\n"
     "    step (str | int | object): Name of a built-in element kernel, the\n"
     "      function's address, or a compiled function with an 'address'.\n"
     "    keys (Sequence[str]): Keys of the stepper, stored as 'keys'.\n"
     "    state (ndarray | None): float64 state array the function receives.\n"
     "    cstate (ndarray | None): complex128 state array.\n"
     "    context (Expression | TimeDomainModel | int | None): Context value."},
    {"step", method_cast(time_stepper_step), METH_VARARGS | METH_KEYWORDS,
     "step(self, inputs=None, steps=0, time_step=0, show_progress=True)\n--\n\n"
     "Run the time stepper over a time series.\n\n"
     "Args:\n"
     "    inputs (TimeSeries | None): Input series; None runs 'steps' zero\n"
     "      samples of 'time_step'.\n"
     "    steps (int): Number of samples without inputs.\n"
     "    time_step (float): Sample spacing without inputs.\n"
     "    show_progress (bool): Print progress.\n\n"
     "Returns:\n    TimeSeries: Outputs, one row per key."},
    {"setup_state", method_cast(time_stepper_setup_state), METH_VARARGS | METH_KEYWORDS,
     "setup_state(self, *, component, time_step, carrier_frequency, show_progress, **kwargs)\n--\n\n"
     "Prepare the stepper's state (derived classes may implement it).\n\n"
     "Returns:\n    None or a runner with a 'status' dict."},
    {"setup", method_cast(time_stepper_setup), METH_VARARGS | METH_KEYWORDS,
     "setup(self, component, time_step, *, carrier_frequency=0, show_progress=True, **kwargs)\n--\n\n"
     "Set the stepper up for a component: calls 'setup_state' and waits for\n"
     "a runner it returns.\n\n"
     "Args:\n"
     "    component (Component): Component to simulate.\n"
     "    time_step (float): Time step (s).\n"
     "    carrier_frequency (float): Carrier frequency (Hz).\n"
     "    show_progress (bool): Print progress.\n"
     "    **kwargs: Passed on to 'setup_state'.\n\n"
     "Returns:\n    TimeStepper: This stepper."},
    {"write_verilog_a", method_cast(time_stepper_write_verilog_a), METH_VARARGS | METH_KEYWORDS,
     "write_verilog_a(self, path, *, backend='openvaf', port_convention='travelling_wave', module_name=None, "
     "z0=50.0, field_impedance=None)\n--\n\n"
     "Write this configured time stepper as one Verilog-A module.\n\n"
     "The stepper must be set up first ('setup' or 'Component.setup_time_stepper'). Only the\n"
     "source is written: no model is compiled and no simulator deck is made.\n\n"
     "Args:\n"
     "    path (str | PathLike): Destination '.va' file; missing folders are created.\n"
     "    backend (str): 'openvaf' or 'spectre'.\n"
     "    port_convention (str): 'travelling_wave' (power-wave electrical ports) or\n"
     "      'gf_45spclo_npe' (optical E-field port arrays; needs 'spectre').\n"
     "    module_name (str | None): Module identifier; from the file name when None.\n"
     "    z0 (float): Reference impedance of the travelling-wave ports (ohm).\n"
     "    field_impedance (float | None): E-field scaling of 'gf_45spclo_npe' (ohm; 1 when None).\n\n"
     "Returns:\n    pathlib.Path: The resolved destination."},
    {"reset", time_stepper_reset, METH_NOARGS,
     "reset(self)\n--\n\nClear the delay lines and restore the state arrays given to 'bind_native'."},
    {"update", method_cast(time_stepper_update), METH_VARARGS | METH_KEYWORDS,
     "update(self, *args, **kwargs)\n--\n\n"
     "Rebuild the stepper with its stored keyword arguments updated by kwargs.\n\n"
     "Returns:\n    TimeStepper: This stepper."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes an attribute read-only, as for _native_state and _native_body. _native_step
// has a setter, but only for clearing.
PyGetSetDef time_stepper_getset[] = {
    {"properties", get_properties, set_properties, properties_doc, nullptr},
    {"_id", get_id, set_id, id_doc, nullptr},
    {"parametric_function", get_function, set_function,
     "str | None: Name of the method that rebuilds the time stepper.", nullptr},
    {"parametric_kwargs", get_kwargs, set_kwargs, "dict: Keyword arguments that rebuild the time stepper.", nullptr},
    {"random_variables", get_variables, set_variables, "list[RandomVariable]: Random variables of the time stepper.",
     nullptr},
    {"_native_step", time_stepper_get_native_step, time_stepper_set_native_step, "Internal use.", nullptr},
    {"_native_state", time_stepper_get_native_state, nullptr, "Internal use.", nullptr},
    {"_native_body", time_stepper_get_native_body, nullptr, "Internal use.", nullptr},
    {"path_delays", stepper_get_path_delays, set_path_delays,
     "dict[tuple[str, str], int] | None: Minimum delay in time steps of each signal path (None: every input\n"
     "reaches every output within the same time step).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fills the slots of the type, which starts out with just its header. This has to run before the
// type is made ready, since the interpreter derives inherited slots and the attribute table from
// them at that point.
int prepare_time_stepper() {
    time_stepper_type.tp_name = "zelphane.TimeStepper";
    time_stepper_type.tp_basicsize = sizeof(TimeStepperObject);
    // The garbage collection flag goes with the traverse and clear slots below, and the base type
    // flag lets Python classes derive from this one.
    time_stepper_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    time_stepper_type.tp_doc = time_stepper_doc;
    time_stepper_type.tp_new = time_stepper_new;
    time_stepper_type.tp_init = time_stepper_init;
    time_stepper_type.tp_dealloc = time_stepper_dealloc;
    time_stepper_type.tp_traverse = time_stepper_traverse;
    time_stepper_type.tp_clear = time_stepper_clear;
    time_stepper_type.tp_repr = time_stepper_repr;
    time_stepper_type.tp_str = time_stepper_str;
    time_stepper_type.tp_richcompare = time_stepper_richcompare;
    // Steppers compare by content and can be changed, so a hash could not stay in step with
    // equality; hash() raises TypeError.
    time_stepper_type.tp_hash = PyObject_HashNotImplemented;
    time_stepper_type.tp_methods = time_stepper_methods;
    time_stepper_type.tp_getset = time_stepper_getset;
    return 0;
}

TypeBinding time_stepper_binding() {
    TypeBinding binding;
    binding.type = &time_stepper_type;
    binding.name = "TimeStepper";
    binding.prepare = prepare_time_stepper;
    binding.core_type = TypeId::TimeStepper;
    // A core object that is not a time stepper becomes null in the cast and ends in the error of
    // py_time_stepper_get_object.
    binding.to_python = [](const std::shared_ptr<BaseType>& object) {
        return py_time_stepper_get_object(std::dynamic_pointer_cast<zelk::TimeStepper>(object));
    };
    binding.from_python = [](PyObject* object) -> std::shared_ptr<BaseType> {
        return time_stepper_object_get(object);
    };
    binding.shared_in_native_values = true;
    return binding;
}

RegisterType register_time_stepper(time_stepper_binding());

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Zero apart from the header until prepare_time_stepper fills it. The code above needs only its
// address or runs later.
PyTypeObject time_stepper_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// Combines the test and the cast, so a caller that gets null can return at once with the error
// already set.
TimeStepperObject* initialised_time_stepper(PyObject* self) {
    return bridge_of(self) ? as_time_stepper(self) : nullptr;
}

// True means refused, with the error set, so callers put it in the same condition as the null
// test.
bool refuse_while_running(const TimeStepperObject* self) {
    if (self->active_runs == 0) return false;
    PyErr_SetString(PyExc_RuntimeError, time_stepper_running);
    return true;
}

// Null without a Python error, both for another type and for a stepper whose base `__init__` has
// not run; the caller decides whether that is a failure.
std::shared_ptr<zelk::TimeStepper> time_stepper_object_get(PyObject* object) {
    if (!object || !is_time_stepper(object)) return nullptr;
    return as_time_stepper(object)->time_stepper;
}

PyObject* py_time_stepper_get_object(const std::shared_ptr<zelk::TimeStepper>& stepper) {
    // The instance is the bridge's own Python object, so a stepper passed through C++ code comes
    // back as the same object, derived class included. A null stepper and a bridge without an
    // instance share the error below.
    auto object = stepper ? static_cast<PyObject*>(stepper->python_object()) : nullptr;
    if (!object) {
        PyErr_SetString(PyExc_RuntimeError, "Missing time stepper class.");
        return nullptr;
    }
    return Py_NewRef(object);
}

// The same limits as in setup, for values that are already numbers; the negated comparison refuses
// NaN as a time step here too.
bool check_setup_values(double time_step, double carrier_frequency) {
    if (!(time_step > 0)) {
        PyErr_SetString(PyExc_ValueError, "'time_step' must be positive.");
        return false;
    }
    if (carrier_frequency < 0) {
        PyErr_SetString(PyExc_ValueError, "'carrier_frequency' cannot be negative.");
        return false;
    }
    return true;
}

PyObject* set_up_stepper_to_python(const std::shared_ptr<zelk::TimeStepper>& stepper, const ErrorHandler& error) {
    // The handler comes first, since a recorded error explains a missing stepper better than the
    // general message below.
    if (error_handler_to_python(error)) return nullptr;
    if (!stepper) {
        PyErr_SetString(PyExc_RuntimeError, "The active model did not produce a time stepper.");
        return nullptr;
    }
    return py_time_stepper_get_object(stepper);
}

std::shared_ptr<zelk::TimeStepper> default_time_stepper_for(PyObject* model_object) {
    // Takes the interpreter lock itself, so callers need not hold it.
    GilScope gil;
    // Held: the class name and the lookups may run Python code, during which
    // another thread may set the configuration's dict or change it.
    PyRef steppers = PyRef::steal(PyNative::get_object(zelk::config.default_time_steppers, true));
    if (!steppers || !PyDict_Check(steppers.get())) {
        // A missing or unsuitable setting counts as having no default, so no error may be left for
        // the caller to trip over.
        PyErr_Clear();
        return nullptr;
    }
    std::string name = model_object ? python_class_name(model_object, "model") : std::string();
    // Without a usable class name the lookup error is dropped and only the "*" entry is tried.
    if (name.empty()) PyErr_Clear();
    // The class name goes before the wildcard. With {'Ring': a, '*': b} a model of class Ring gets
    // a and any other class gets b; without '*' the others get null.
    for (const std::string& key : {name, std::string("*")}) {
        if (key.empty()) continue;
        PyRef found = PyRef::borrow(PyDict_GetItemString(steppers.get(), key.c_str()));
        // An entry that is absent or not an initialised time stepper is passed over, so the search
        // goes on to "*".
        if (std::shared_ptr<zelk::TimeStepper> stepper = time_stepper_object_get(found.get())) return stepper;
    }
    return nullptr;
}

}  // namespace zelk::python
