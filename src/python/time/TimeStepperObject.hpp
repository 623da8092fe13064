#pragma once
// The Python type TimeStepper, base class of every time stepper written in
// Python: its object layout and what the other bindings use of it.
#include <memory>

#include "object/ErrorHandler.hpp"
#include "object/PyRef.hpp"
#include "time/DelayLines.hpp"
#include "time/NativeStepBinding.hpp"
#include "time/TimeStepper.hpp"

namespace zelk::python {

// The Python object header and the stepper's own state. Allocated zero
// filled; __init__ gives it its bridge.
struct TimeStepperObject {
    PyObject_HEAD
    // The bridge (a PyTimeStepper holding this object); empty until __init__.
    std::shared_ptr<zelk::TimeStepper> time_stepper;
    // The compiled step function bound by bind_native, with copies of the
    // state arrays as they were bound (restored by reset) and the function
    // object given.
    NativeStep native;
    PyRef initial_state;
    PyRef initial_cstate;
    PyRef native_body;
    // The dict given to `path_delays`, None, or null when never set.
    PyRef path_delays;
    // Built by the first run after creation or setup, kept across runs.
    std::unique_ptr<StepperDelayLines> delay_lines;
    // Runs of step or setup in progress: what they use must not be replaced.
    int active_runs;
};

extern PyTypeObject time_stepper_type;

inline constexpr const char* time_stepper_not_initialized = "'TimeStepper' object is not initialized.";
inline constexpr const char* time_stepper_running =
    "A TimeStepper cannot be set up, stepped or bound while it is being stepped or set up.";

inline TimeStepperObject* as_time_stepper(PyObject* object) { return reinterpret_cast<TimeStepperObject*>(object); }
inline bool is_time_stepper(PyObject* object) { return PyObject_TypeCheck(object, &time_stepper_type); }

// The bridge of an initialised TimeStepper instance; empty for an
// uninitialised one or any other object. Never raises.
std::shared_ptr<zelk::TimeStepper> time_stepper_object_get(PyObject* object);

// New reference to the Python object a core time stepper holds; RuntimeError
// "Missing time stepper class." when it holds none (null stepper included).
PyObject* py_time_stepper_get_object(const std::shared_ptr<zelk::TimeStepper>& stepper);

// The entry of config.default_time_steppers for the class of `model_object`
// (its full class name, else "*") when that entry is a TimeStepper; empty
// otherwise. Clears the errors it meets.
std::shared_ptr<zelk::TimeStepper> default_time_stepper_for(PyObject* model_object);

// What the setup_time_stepper methods of models and components share: the
// checks of their time step and carrier frequency (false with ValueError),
// and the Python object of the stepper the core set up (null with the
// handler's error, a pending Python error, or RuntimeError when there is no
// stepper).
bool check_setup_values(double time_step, double carrier_frequency);
PyObject* set_up_stepper_to_python(const std::shared_ptr<zelk::TimeStepper>& stepper, const ErrorHandler& error);

// The native-step members of the type (TimeStepperNative.cpp): bind_native
// and the attributes _native_step, _native_state and _native_body.
PyObject* time_stepper_bind_native(PyObject* self, PyObject* args, PyObject* kwargs);
// Whether a bound built-in kernel can still step `keys` keys with the state
// as it is now (ValueError naming the problem otherwise); true for other
// bindings.
bool kernel_layout_holds(const NativeStep& record, size_t keys);
// The same for `kernel` (null: any layout) and a layout given in full.
bool kernel_layout_holds(const NativeStepKernel* kernel, const NativeStepLayout& layout);
PyObject* time_stepper_get_native_step(PyObject* self, void*);
int time_stepper_set_native_step(PyObject* self, PyObject* value, void*);
PyObject* time_stepper_get_native_state(PyObject* self, void*);
PyObject* time_stepper_get_native_body(PyObject* self, void*);

// TimeStepper.write_verilog_a (TimeStepperVerilogA.cpp).
PyObject* time_stepper_write_verilog_a(PyObject* self, PyObject* args, PyObject* kwargs);

// The object of `self` when initialised; null with the RuntimeError of an
// uninitialised object.
TimeStepperObject* initialised_time_stepper(PyObject* self);
// True, with RuntimeError, while a run of `self` is in progress.
bool refuse_while_running(const TimeStepperObject* self);

}  // namespace zelk::python
