#pragma once
// The protocol by which the core runs Python models: `start` answers with an
// SMatrix at once or with a runner whose `status` dictionary is polled until
// it reports "success" (the result then in its `s_matrix`) or "error".
#include <string>
#include <vector>

#include "object/PyRef.hpp"

namespace zelk::python {

inline constexpr const char* model_run_error_prefix = "Model run resulted in error";

// What `start` and `start_mna` must return, for the TypeError of anything
// else.
inline constexpr const char* model_start_result =
    "start() must return an SMatrix or a runner with a 'status' attribute";
inline constexpr const char* lumped_start_result =
    "start_mna() must return an MNAMatrix or a runner with a 'status' attribute";

// The `status` of a runner. An object without one is no runner: TypeError
// "<expected>, not '<type name>'.", the AttributeError as its cause.
PyRef get_runner_status(PyObject* runner, const char* expected);

// True when `result` is an SMatrix (then "success", 100, no tasks) or its
// `status` is a well-formed dictionary; false with a Python error otherwise
// (`expected` names what the runner should have been).
// Each output is filled only when given; `tasks` receives the "tasks" entry
// (or stays empty) before the later checks, so it is the caller's on false
// too. The message is not compared with the known ones here.
bool check_model_status(PyObject* result, std::string* message, double* progress, PyRef* tasks,
                        const char* expected = model_start_result);

// Sets the RuntimeError of a runner that reported "error": its "error" entry,
// else the errors of its tasks, else the bare prefix.
void raise_model_run_error(const char* prefix, PyObject* runner);

// The SMatrix of a finished run (the result itself, or its `s_matrix`
// attribute); null with a Python error.
PyRef model_result_s_matrix(PyObject* result);

// One "running" poll: with the interpreter lock released, writes the
// progress line (when `show_progress`; `spinner` advances per call) and
// sleeps the poll period. Then runs the pending signal handlers, so that
// Ctrl-C ends a run that never finishes: false with the exception one
// raised.
[[nodiscard]] bool wait_for_runner(bool show_progress, double progress, unsigned& spinner);
// The same with the spinner's four characters and the sleep given.
[[nodiscard]] bool wait_for_runner(bool show_progress, double progress, unsigned& spinner, const char* spinner_chars,
                                   long sleep_ns);
inline constexpr long runner_poll_period_ns = 300'000'000;
// Without the lock: sleeps the poll period; then as wait_for_runner.
[[nodiscard]] bool sleep_poll_period();

// The progress lines of a run on the process's standard output, each
// flushed: "Starting…", the closing "Progress: 100% " and "Progress: error".
void write_progress_start();
void write_progress_done();
void write_progress_error();

// RuntimeError for a status message outside "success", "error", "running".
void raise_unknown_model_status(const std::string& message);

// The frequencies and the component of a model's start or s_matrix, checked
// in that order; false with a Python error.
bool model_run_arguments(PyObject* component, PyObject* frequency_argument, std::vector<double>& frequencies);

}  // namespace zelk::python
