#pragma once
// How a binding enters the core: a fresh error handler per call, C++
// exceptions and the handler's report turned into Python ones, and the
// settings snapshot (current_settings) the core call is given.
#include <exception>
#include <utility>

#include "object/ConfigObject.hpp"
#include "object/ErrorConversion.hpp"

namespace zelk::python {

// Runs a core call that reports through a fresh handler; true when it
// finished without leaving a Python exception.
template <typename F>
bool run_core(F&& call) {
    ErrorHandler error;
    if (!guarded([&] { call(error); })) return false;
    return !error_handler_to_python(error);
}

// run_core for methods that return their own object: a new reference to
// `self` on success, null with the exception otherwise.
template <typename F>
PyObject* core_call(PyObject* self, F&& call) {
    return run_core(std::forward<F>(call)) ? Py_NewRef(self) : nullptr;
}

// Runs a core step with the interpreter released, so that other Python
// threads go on meanwhile. The step must touch no Python object and read no
// global setting: it works on copies and a settings snapshot taken before.
// An exception it throws is raised as guarded raises it; false then.
template <typename F>
bool without_interpreter(F&& step, const char* fallback = unexpected_error_message) {
    prepare_exception_state();
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        step();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    return !failure || guarded([&] { std::rethrow_exception(failure); }, fallback);
}

}  // namespace zelk::python
