#pragma once
// A compiled step function bound with its context and state arrays, as the
// time steppers, time-domain models and circuits exchange it, and the checks
// and reports around calling one.
#include <complex>
#include <cstdint>

#include "object/PyRef.hpp"
#include "time/NativeStep.hpp"
#include "time/NativeStepKernels.hpp"

namespace zelk::python {

// One binding. The references keep the context's owner and the state arrays
// alive while the record holds their data pointers; an empty record (null
// step) binds nothing.
struct NativeStep {
    NativeStepFunction step = nullptr;
    void* context = nullptr;
    PyRef context_owner;
    PyRef state;   // float64 array or None
    PyRef cstate;  // complex128 array or None
    double* state_data = nullptr;
    std::complex<double>* cstate_data = nullptr;
    // The built-in kernel bound by name, with its context's kind: its counts
    // live in the state array, which stays writeable from Python, so its
    // layout is checked again before every call from Python.
    const NativeStepKernel* kernel = nullptr;
    NativeContextKind context_kind = NativeContextKind::none;

    explicit operator bool() const noexcept { return step != nullptr; }
    // Drops the references and empties the record.
    void clear() noexcept;
    NativeStepCall call() const noexcept { return {step, context, state_data, cstate_data}; }
};

// Fills `record` from an address, a context and the two state arrays (None
// or contiguous, aligned, writeable, native-order 1-D float64 / complex128
// arrays); false with ValueError / TypeError and `record` untouched.
bool fill_native_step(void* address, void* context, PyObject* state, PyObject* cstate, NativeStep& record);
// An entry tuple (address, context, state, cstate) into `record`.
bool parse_native_step(PyObject* entry, NativeStep& record);

// The data of a 1-D contiguous, aligned, native-order complex128 array of
// exactly `count` elements, writeable when it receives `output`; null with
// TypeError / ValueError naming the array `name` otherwise.
std::complex<double>* check_key_array(PyObject* array, size_t count, const char* name, bool output = false);

// The native entry a simulator uses for `stepper` instead of its
// step_single, by the method resolution order (new reference, None for
// none), or null with an error.
PyObject* native_step_entry(PyObject* stepper);
// That entry parsed: 1 bound, 0 none, -1 with a Python error.
int native_entry_record(PyObject* stepper, NativeStep& record);
// The same for the block entry `_native_series`.
int native_series_record(PyObject* stepper, NativeStep& record);
// Calls the stepper's optional `_after_native_run()`; false with its error.
bool run_after_native_hook(PyObject* stepper);
// Raises RuntimeError for a failed native step (code, time index), naming
// the stepper's type and its `_native_error` when a stepper is given.
void raise_native_step_failure(PyObject* stepper, int64_t code, int64_t time_index);

}  // namespace zelk::python
