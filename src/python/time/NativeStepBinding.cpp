/*
 * Finds the native step entry of a Python time stepper, checks it and turns it into a record of
 * raw pointers that can be called without attribute lookups. An entry is chosen by the stepper's
 * method resolution order, then parsed from its tuple, then stored together with references that
 * keep the state arrays and a context object alive. The same parser serves the stepper lookups and
 * the module function that makes one call from Python. Failures are reported as Python exceptions,
 * so the functions here need the interpreter lock held.
 */
#include "time/NativeStepBinding.hpp"

#include "object/NumpyApi.hpp"
#include "object/Registry.hpp"
#include "time/NativeContextObject.hpp"

namespace zelk::python {

namespace {

// None, or a 1-D C-contiguous aligned writeable array of `type` in native
// byte order.
bool state_array_ok(PyObject* value, int type) {
    if (value == Py_None) return true;
    if (!PyArray_Check(value)) return false;
    auto array = reinterpret_cast<PyArrayObject*>(value);
    // The step function receives a bare pointer without stride, type or byte order, so each of
    // these has to be settled here. A slice such as a[::2] fails on contiguity. The length is not
    // checked, only the layout.
    return PyArray_NDIM(array) == 1 && PyArray_TYPE(array) == type && PyArray_IS_C_CONTIGUOUS(array) &&
           PyArray_ISALIGNED(array) && PyArray_ISWRITEABLE(array) && PyArray_ISNOTSWAPPED(array);
}

// The cast is unchecked, so call this only on a value that state_array_ok accepted. None becomes a
// null pointer.
template <typename T>
T* array_data(PyObject* value) {
    return value == Py_None ? nullptr : static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(value)));
}

// The entry under `attribute` when the class providing it is not below one
// that overrides step_single; None otherwise.
PyObject* entry_by_rule(PyObject* stepper, const char* attribute) {
    PyObject* mro = Py_TYPE(stepper)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) Py_RETURN_NONE;
    PyRef step_name = PyRef::steal(PyUnicode_InternFromString("step_single"));
    PyRef entry_name = PyRef::steal(PyUnicode_InternFromString(attribute));
    if (!step_name || !entry_name) return nullptr;
    Py_ssize_t step_index = -1, entry_index = -1;
    // Each index stops at the first class that defines the name, which is the one normal attribute
    // lookup would find. Both searches share one walk, so the indexes can be compared.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        PyObject* dict = PyType_Check(base) ? reinterpret_cast<PyTypeObject*>(base)->tp_dict : nullptr;
        if (!dict) continue;
        if (step_index < 0) {
            const int found = PyDict_Contains(dict, step_name.get());
            if (found < 0) return nullptr;
            if (found) step_index = i;
        }
        if (entry_index < 0) {
            const int found = PyDict_Contains(dict, entry_name.get());
            if (found < 0) return nullptr;
            if (found) entry_index = i;
        }
    }
    // With a base at index 1 defining both names and a subclass at 0 overriding only step_single,
    // 1 > 0 gives None, because the inherited entry would bypass the override. If the subclass
    // replaces only the entry, 0 > 1 is false and the entry is used. A class defining both also
    // passes. Without any step_single the index stays -1, so the result is None.
    if (entry_index < 0 || entry_index > step_index) Py_RETURN_NONE;
    // The value is read through the instance, so a property can build the entry on demand. An
    // AttributeError raised there counts as having no entry; other errors reach the caller.
    PyObject* value = PyObject_GetAttr(stepper, entry_name.get());
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return value;
}

int entry_record(PyObject* stepper, const char* attribute, NativeStep& record) {
    PyRef entry = PyRef::steal(entry_by_rule(stepper, attribute));
    if (!entry) return -1;
    // The record is left as it was, so a reused one keeps its earlier binding unless the caller
    // clears it.
    if (entry.get() == Py_None) return 0;
    return parse_native_step(entry.get(), record) ? 1 : -1;
}

PyObject* native_entry_function(PyObject*, PyObject* stepper) { return native_step_entry(stepper); }

PyObject* native_step_call_function(PyObject*, PyObject* args) {
    PyObject *entry, *inputs, *outputs;
    Py_ssize_t size = 0;
    long long time_index = 0;
    int update_state = 0, shutdown = 0;
    if (!PyArg_ParseTuple(args, "OnOOLpp:_native_step_call", &entry, &size, &inputs, &outputs, &time_index,
                          &update_state, &shutdown))
        return nullptr;
    // Must come before the casts to size_t, where -1 would turn into a huge count.
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'size' cannot be negative.");
        return nullptr;
    }
    NativeStep record;
    if (!parse_native_step(entry, record)) return nullptr;
    auto in = check_key_array(inputs, static_cast<size_t>(size), "inputs");
    if (!in) return nullptr;
    auto out = check_key_array(outputs, static_cast<size_t>(size), "outputs", true);
    if (!out) return nullptr;
    const int64_t code = record.call()(in, out, time_index, update_state != 0, shutdown != 0);
    if (code != 0) {
        // An exception already set by the step is more precise than its code, so it is kept.
        // Otherwise code 3 at time index 7 reads "Native step failed with code 3 at time index 7."
        if (!PyErr_Occurred()) raise_native_step_failure(nullptr, code, time_index);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef native_step_methods[] = {
    {"_native_entry", native_entry_function, METH_O,
     "_native_entry(time_stepper)\n--\n\n"
     "The native entry (address, context, state, cstate) a simulator uses for\n"
     "the time stepper instead of its step_single, or None."},
    {"_native_step_call", native_step_call_function, METH_VARARGS,
     "_native_step_call(native, size, inputs, outputs, time_index, update_state, shutdown)\n--\n\n"
     "Internal use."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions register_native_step(native_step_methods);

}  // namespace

// The step goes first, so the record already tests as empty while references are dropped, which
// can run Python code. Dropping the last reference to a context object also removes its row from
// the table of owned contexts.
void NativeStep::clear() noexcept {
    step = nullptr;
    context = nullptr;
    context_owner.reset();
    state.reset();
    cstate.reset();
    state_data = nullptr;
    cstate_data = nullptr;
    kernel = nullptr;
    context_kind = NativeContextKind::none;
}

// All checks come before the first assignment, which is what leaves the record untouched on
// failure. The context owner, kernel and context kind are not set here and keep their previous
// values.
bool fill_native_step(void* address, void* context, PyObject* state, PyObject* cstate, NativeStep& record) {
    if (!address) {
        PyErr_SetString(PyExc_ValueError, "Native step address cannot be null.");
        return false;
    }
    constexpr const char* format = "Native step '%s' must be None or a contiguous 1-D %s array.";
    if (!state_array_ok(state, NPY_DOUBLE)) {
        PyErr_Format(PyExc_TypeError, format, "state", "float64");
        return false;
    }
    if (!state_array_ok(cstate, NPY_CDOUBLE)) {
        PyErr_Format(PyExc_TypeError, format, "cstate", "complex128");
        return false;
    }
    record.step = reinterpret_cast<NativeStepFunction>(address);
    record.context = context;
    record.state = PyRef::borrow(state);
    record.cstate = PyRef::borrow(cstate);
    record.state_data = array_data<double>(state);
    record.cstate_data = array_data<std::complex<double>>(cstate);
    return true;
}

bool parse_native_step(PyObject* entry, NativeStep& record) {
    if (!PyTuple_Check(entry)) {
        PyErr_SetString(PyExc_TypeError, "'_native_step' must be a tuple (address, context, state, cstate).");
        return false;
    }
    PyObject *address, *context, *state, *cstate;
    if (!PyArg_ParseTuple(entry, "OOOO:_native_step", &address, &context, &state, &cstate)) return false;
    // Null can mean either an address of 0 or a failed conversion, and only the pending error
    // tells them apart. A plain 0 goes on to fill_native_step, which rejects it; a context of 0 is
    // accepted.
    void* step = PyLong_AsVoidPtr(address);
    if (!step && PyErr_Occurred()) return false;
    // A context object is kept with the record, and with it what it points
    // to; a plain address is its giver's to keep valid.
    const NativeContext* owned = as_native_context(context);
    void* pointer = owned ? owned->address : PyLong_AsVoidPtr(context);
    if (!pointer && PyErr_Occurred()) return false;
    if (!fill_native_step(step, pointer, state, cstate, record)) return false;
    // Set only after the fill succeeded, so a rejected entry changes nothing in the record.
    if (owned) record.context_owner = PyRef::borrow(context);
    return true;
}

// The returned pointer is borrowed from the array, so the caller must keep the array alive while
// using it. Nothing is converted: results written to a converted copy would never reach the
// caller's array.
std::complex<double>* check_key_array(PyObject* value, size_t count, const char* name, bool output) {
    if (!PyArray_Check(value)) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' must be a numpy array.", name);
        return nullptr;
    }
    auto array = reinterpret_cast<PyArrayObject*>(value);
    if (PyArray_NDIM(array) != 1) {
        PyErr_Format(PyExc_ValueError, "Array '%s' must be 1-dimensional.", name);
        return nullptr;
    }
    const npy_intp size = PyArray_DIM(array, 0);
    // Native code gets only the count, so a shorter array would be overrun. A longer one is
    // refused too: 5 values for 4 keys is an error.
    if (static_cast<size_t>(size) != count) {
        PyErr_Format(PyExc_ValueError, "Array '%s' size (%zd) must match the number of keys (%zu).", name,
                     static_cast<Py_ssize_t>(size), count);
        return nullptr;
    }
    if (PyArray_TYPE(array) != NPY_CDOUBLE) {
        PyErr_Format(PyExc_TypeError, "Array '%s' must be complex (np.complex128). Use array.astype(complex).", name);
        return nullptr;
    }
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_Format(PyExc_ValueError, "Array '%s' must be contiguous.", name);
        return nullptr;
    }
    // Native code reads and writes the values as they lie.
    if (!PyArray_ISNOTSWAPPED(array) || !PyArray_ISALIGNED(array)) {
        PyErr_Format(PyExc_ValueError, "Array '%s' must be aligned and in native byte order.", name);
        return nullptr;
    }
    if (output && !PyArray_ISWRITEABLE(array)) {
        PyErr_Format(PyExc_ValueError, "Array '%s' must be writeable.", name);
        return nullptr;
    }
    return static_cast<std::complex<double>*>(PyArray_DATA(array));
}

PyObject* native_step_entry(PyObject* stepper) { return entry_by_rule(stepper, "_native_step"); }

int native_entry_record(PyObject* stepper, NativeStep& record) { return entry_record(stepper, "_native_step", record); }

// The block entry is also weighed against step_single, so a subclass overriding only step_single
// turns off an inherited block entry as well.
int native_series_record(PyObject* stepper, NativeStep& record) {
    return entry_record(stepper, "_native_series", record);
}

bool run_after_native_hook(PyObject* stepper) {
    PyRef hook = PyRef::steal(PyObject_GetAttrString(stepper, "_after_native_run"));
    if (!hook) {
        // Only a missing hook counts as success. An AttributeError raised inside the hook's own
        // call still makes this return false.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    PyRef result = PyRef::steal(PyObject_CallNoArgs(hook.get()));
    return static_cast<bool>(result);
}

// Call with no exception pending when a stepper is given, since this path runs Python code before
// raising. If building the message fails, that error is left set instead of the RuntimeError.
void raise_native_step_failure(PyObject* stepper, int64_t code, int64_t time_index) {
    if (!stepper) {
        PyErr_Format(PyExc_RuntimeError, "Native step failed with code %lld at time index %lld.",
                     static_cast<long long>(code), static_cast<long long>(time_index));
        return;
    }
    PyRef message = PyRef::steal(PyUnicode_FromFormat("%s: native step failed with code %lld at time index %lld.",
                                                      Py_TYPE(stepper)->tp_name, static_cast<long long>(code),
                                                      static_cast<long long>(time_index)));
    if (!message) return;
    PyRef detail = PyRef::steal(PyObject_GetAttrString(stepper, "_native_error"));
    // The detail is optional, so failing to read it must not replace the report of the failed
    // step.
    if (!detail) {
        PyErr_Clear();
    } else if (detail.get() != Py_None) {
        const int truth = PyObject_IsTrue(detail.get());
        if (truth < 0) PyErr_Clear();
        // A false value such as an empty string adds nothing, and neither does one whose truth
        // test fails.
        if (truth > 0) {
            PyRef longer = PyRef::steal(PyUnicode_FromFormat("%U %S", message.get(), detail.get()));
            if (!longer) return;
            message = std::move(longer);
        }
    }
    // Only this code asks the Python helper for a note. The import happens here, on the failure
    // path, and an error from the import or the helper is cleared so that the message built so far
    // is still raised.
    if (code == -2) {
        PyRef module = PyRef::steal(PyImport_ImportModule("zelphane.time_steppers.native"));
        PyRef note = module ? PyRef::steal(PyObject_CallMethod(module.get(), "_raised_note", "OL", stepper,
                                                               static_cast<long long>(code)))
                            : PyRef();
        if (!note) {
            PyErr_Clear();
        } else if (note.get() != Py_None) {
            PyRef longer = PyRef::steal(PyUnicode_FromFormat("%U %S", message.get(), note.get()));
            if (!longer) return;
            message = std::move(longer);
        }
    }
    PyErr_SetObject(PyExc_RuntimeError, message.get());
}

}  // namespace zelk::python
