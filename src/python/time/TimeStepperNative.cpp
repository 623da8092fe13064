// The native-step members of TimeStepper: bind_native (built-in kernels by
// name, addresses, compiled function objects) and the attributes
// _native_step, _native_state and _native_body.
#include <memory>

#include "object/ExpressionObject.hpp"
#include "object/NumpyApi.hpp"
#include "object/StructureBinding.hpp"
#include "time/NativeContextObject.hpp"
#include "time/NativeStepKernels.hpp"
#include "time/TimeDomainModelObject.hpp"
#include "time/TimeStepperObject.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// The context of a binding: the core object of an Expression or a
// TimeDomainModel, or what the context of an entry points to (kept by
// `owner`, a context object, whatever its Python object is given later),
// nothing for None, else an address.
bool context_of(PyObject* value, void*& context, PyRef& owner, NativeContextKind& kind) {
    // Stays empty until one of the two core-object branches fills it. The branches for a ready
    // context object, None and an address return before the shared tail at the end is reached.
    std::shared_ptr<BaseType> core;
    // A ready context object is tested first and becomes the owner itself, so no second one is
    // wrapped around the same address.
    if (const NativeContext* given = as_native_context(value)) {
        context = given->address;
        kind = given->kind;
        owner = PyRef::borrow(value);
        return true;
    }
    if (PyObject_TypeCheck(value, &expression_type)) {
        if (!core_of<zelk::Expression>(value)) return false;
        core = as_core_object<zelk::Expression>(value)->core;
        kind = NativeContextKind::expression;
    } else if (PyObject_TypeCheck(value, &time_domain_model_type)) {
        if (!core_of<zelk::TimeDomainModel>(value)) return false;
        core = as_core_object<zelk::TimeDomainModel>(value)->core;
        kind = NativeContextKind::time_domain_model;
    } else if (value == Py_None) {
        // None leaves `owner` empty as well as the address null, so the _native_step getter
        // reports the context as the int 0.
        context = nullptr;
        kind = NativeContextKind::none;
        return true;
    } else {
        kind = NativeContextKind::address;
        context = PyLong_AsVoidPtr(value);
        // PyLong_AsVoidPtr gives null both for the int 0 and for a failure, so the error indicator
        // decides: 4096 and 0 are accepted, while a str leaves its TypeError set and returns
        // false.
        return context || !PyErr_Occurred();
    }
    // The raw address is read before `core` is moved into the context object; after the move
    // `core` would be empty and the address null.
    context = core.get();
    owner = PyRef::steal(native_context_new(std::move(core), context, kind));
    return static_cast<bool>(owner);
}

// The function address of `step`: a kernel's by name, an int's value, or the
// `address` of a compiled function (through the package's guard when it is
// a generated one). `body` receives the function object.
bool step_address(PyObject* step, void*& address, const NativeStepKernel*& kernel, PyRef& body) {
    if (PyUnicode_Check(step)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(step, &size);
        if (!text) return false;
        // The view points into the UTF-8 buffer of `step`, so it is good only while that str
        // lives. The explicit size makes a name with an embedded null compare at full length.
        kernel = find_native_step_kernel(std::string_view(text, static_cast<size_t>(size)));
        if (!kernel) {
            PyErr_Format(PyExc_ValueError, "Unknown native step '%U'.", step);
            return false;
        }
        // Only this branch sets `kernel`. Addresses and function objects leave it null, which
        // later makes kernel_layout_holds accept them without looking at keys or arrays.
        address = reinterpret_cast<void*>(kernel->step);
        return true;
    }
    if (PyLong_Check(step)) {
        address = PyLong_AsVoidPtr(step);
        return address || !PyErr_Occurred();
    }
    PyRef chosen = PyRef::borrow(step);
    const int generated = PyObject_HasAttrString(step, "_pyfunc");
    if (generated) {
        PyRef module = PyRef::steal(PyImport_ImportModule("zelphane.time_steppers.generated"));
        if (!module) return false;
        PyRef guarded_body = PyRef::steal(PyObject_CallMethod(module.get(), "_guarded_body", "O", step));
        if (!guarded_body) return false;
        // None from the guard means that `step` is used directly; any other result takes its place
        // as the source of `address`.
        if (guarded_body.get() != Py_None) chosen = std::move(guarded_body);
    }
    PyRef value = PyRef::steal(PyObject_GetAttrString(chosen.get(), "address"));
    if (!value) return false;
    address = PyLong_AsVoidPtr(value.get());
    if (!address && PyErr_Occurred()) return false;
    // Receives the object the caller passed, even when the address was read from the guard's
    // result, so _native_body gives back what was bound.
    body = PyRef::borrow(step);
    return true;
}

// Counts elements over all dimensions: a 2 by 3 array gives 6, None gives 0. The cast is
// unchecked, so the argument must be an array or None.
Py_ssize_t array_length(PyObject* array) {
    return array == Py_None ? 0 : PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array));
}

// A copy of a bound array (reset restores it); None stays None (null).
PyRef initial_copy(PyObject* array) {
    // An empty result stands for None here and for a failed copy below, so a caller has to compare
    // its array with None before it takes an empty result as an error.
    if (array == Py_None) return {};
    return PyRef::steal(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(array), NPY_ANYORDER));
}

}  // namespace

// An empty text from `layout_problem` means that the layout fits; any other text becomes the
// message of the ValueError. A kernel without that function has no demands and passes.
bool kernel_layout_holds(const NativeStepKernel* kernel, const NativeStepLayout& layout) {
    if (!kernel || !kernel->layout_problem) return true;
    std::string problem;
    if (!guarded([&] { problem = kernel->layout_problem(layout); })) return false;
    if (!problem.empty()) {
        PyErr_SetString(PyExc_ValueError, problem.c_str());
        return false;
    }
    return true;
}

// Gathers the layout from a filled record; only the number of keys comes from the caller. It is
// asked again before stepping, not just when binding, because `keys` is an ordinary Python
// attribute that may have been assigned since. A null array reference counts as None, hence length
// 0.
bool kernel_layout_holds(const NativeStep& record, size_t keys) {
    NativeStepLayout layout;
    layout.keys = keys;
    layout.state = record.state_data;
    layout.state_length = static_cast<size_t>(array_length(record.state ? record.state.get() : Py_None));
    layout.cstate_length = static_cast<size_t>(array_length(record.cstate ? record.cstate.get() : Py_None));
    layout.context_kind = record.context_kind;
    layout.context = record.context;
    return kernel_layout_holds(record.kernel, layout);
}

// Everything is built in locals first, so an error on the way leaves the earlier binding, its
// initial copies and its body in place.
PyObject* time_stepper_bind_native(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"step", "keys", "state", "cstate", "context", nullptr};
    PyObject *step, *keys_value;
    PyObject *state = Py_None, *cstate = Py_None, *context_value = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:bind_native", const_cast<char**>(keywords), &step,
                                     &keys_value, &state, &cstate, &context_value))
        return nullptr;
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object || refuse_while_running(object)) return nullptr;

    void* address = nullptr;
    const NativeStepKernel* kernel = nullptr;
    PyRef body;
    if (!step_address(step, address, kernel, body)) return nullptr;
    void* context = nullptr;
    PyRef owner;
    NativeContextKind context_kind = NativeContextKind::none;
    if (!context_of(context_value, context, owner, context_kind)) return nullptr;
    NativeStep record;
    // The record has to be filled before the layout check and the copies, which cast `state` and
    // `cstate` to arrays without a test of their own.
    if (!fill_native_step(address, context, state, cstate, record)) return nullptr;
    record.context_owner = std::move(owner);
    PyRef keys = sequence_tuple(keys_value);
    if (!keys) return nullptr;
    // Kernel and context kind must be in the record before kernel_layout_holds reads them; with
    // the kernel still null the check would pass whatever the layout.
    record.kernel = kernel;
    record.context_kind = context_kind;
    if (!kernel_layout_holds(record, static_cast<size_t>(PyTuple_GET_SIZE(keys.get())))) return nullptr;
    // The copy holds the values at the moment of binding. With a state of [1.0, 0.0] that stepping
    // turns into [3.5, 2.0], reset() writes [1.0, 0.0] back.
    PyRef initial_state = initial_copy(state);
    if (state != Py_None && !initial_state) return nullptr;
    PyRef initial_cstate = initial_copy(cstate);
    if (cstate != Py_None && !initial_cstate) return nullptr;
    // The last step that can fail: a class that refuses the assignment of `keys` keeps its old
    // binding.
    if (PyObject_SetAttrString(self, "keys", keys.get()) < 0) return nullptr;
    // Only now is the binding replaced, all at once.
    object->native.clear();
    object->native = std::move(record);
    object->initial_state = std::move(initial_state);
    object->initial_cstate = std::move(initial_cstate);
    object->native_body = std::move(body);
    Py_RETURN_NONE;
}

PyObject* time_stepper_get_native_step(PyObject* self, void*) {
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object) return nullptr;
    if (!object->native) Py_RETURN_NONE;
    // Held: making the tuple may run a finaliser that clears or replaces
    // the binding. The context goes out with its owner when it has one.
    const NativeStep native = object->native;
    // "N" in the format below consumes a reference, so the owner goes in as a new one; the arrays
    // use "O", which adds its own.
    PyObject* context = native.context_owner ? native.context_owner.new_ref() : PyLong_FromVoidPtr(native.context);
    return Py_BuildValue("(NNOO)", PyLong_FromVoidPtr(reinterpret_cast<void*>(native.step)), context,
                         native.state.get(), native.cstate.get());
}

// A null value is how `del` arrives, and it is refused like any value but None. Clearing drops the
// initial copies too, so a later reset() has no arrays to restore; `keys` stays as it is.
int time_stepper_set_native_step(PyObject* self, PyObject* value, void*) {
    if (!value || value != Py_None) {
        PyErr_SetString(PyExc_AttributeError,
                        "'_native_step' can only be cleared by assigning None; use bind_native.");
        return -1;
    }
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object || refuse_while_running(object)) return -1;
    object->native.clear();
    object->initial_state.reset();
    object->initial_cstate.reset();
    object->native_body.reset();
    return 0;
}

// The tuple holds the bound arrays themselves, not copies, so writing into them from Python
// changes the state that the next step reads.
PyObject* time_stepper_get_native_state(PyObject* self, void*) {
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object) return nullptr;
    if (!object->native) Py_RETURN_NONE;
    // Held, as for _native_step.
    const PyRef state = object->native.state, cstate = object->native.cstate;
    return Py_BuildValue("(OO)", state.get(), cstate.get());
}

PyObject* time_stepper_get_native_body(PyObject* self, void*) {
    TimeStepperObject* object = initialised_time_stepper(self);
    if (!object) return nullptr;
    // None also for a built-in kernel or a plain address, since step_address fills the body only
    // for function objects.
    if (!object->native || !object->native_body) Py_RETURN_NONE;
    return object->native_body.new_ref();
}

}  // namespace zelk::python
