#pragma once
// The loop that runs a time stepper (any object with `keys` and a native
// entry or a `step_single` method) over a whole input series.
#include <memory>

#include "object/PyRef.hpp"
#include "time/DelayLines.hpp"
#include "time/TimeSeries.hpp"

namespace zelk::python {

// The input series of a `step(inputs, steps, time_step)` call: the series of
// a TimeSeries object, or `steps` zero samples of no key at `time_step`;
// null with the Python error (`type_message` for an `inputs` of another
// kind).
std::shared_ptr<TimeSeries> step_input_series(PyObject* inputs, long long steps, double time_step,
                                              const char* type_message);

// Runs `stepper` over `inputs` and returns the new TimeSeries of its
// outputs, one row per key, or null with the Python error. `delay_lines` is
// the stepper's slot for its declared input and output delays (null: the
// stepper declares none), built on the first run and continued by later
// ones. Native entries run with the interpreter released; progress lines go
// to standard output when `show_progress`, and pending signals are checked
// at each progress checkpoint, so a long run can be interrupted.
PyObject* run_time_stepper(PyObject* stepper, const std::shared_ptr<const TimeSeries>& inputs, bool show_progress,
                           std::unique_ptr<StepperDelayLines>* delay_lines);

}  // namespace zelk::python
