#pragma once
#include "PyRef.hpp"

#include <string>

#include "object/ErrorHandler.hpp"

namespace zelk::python {

// Raises the handler's error as RuntimeError (a Python exception pending at
// the time, left by a bridge the core called, becomes its cause), or issues
// its warnings as RuntimeWarning at stack level 1 (stopping when one is turned
// into an error). Returns true when a Python exception is pending afterwards,
// including one that was pending before the call.
bool error_handler_to_python(const ErrorHandler& error);

// Records the pending Python exception (which is cleared) in the handler as
// `prefix` followed by its text (its type name when it has none).
void python_error_to_handler(const std::string& prefix, ErrorHandler& error);

// Runs a core call, turning C++ exceptions into Python ones: bad_alloc into
// MemoryError, any other std::exception into RuntimeError with its text.
// Returns false when an exception was raised.
template <typename F>
bool guarded(F&& f);

}  // namespace zelk::python

#include "ErrorConversion.inl"
