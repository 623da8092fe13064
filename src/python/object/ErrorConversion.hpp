#pragma once
#include "object/PyRef.hpp"

#include <string>
#include <vector>

#include "object/ErrorHandler.hpp"

namespace zelk::python {

// Raises the handler's error as RuntimeError, or MemoryError when recorded by
// memory_error or caused by a MemoryError (a Python exception pending at the
// time, left by a bridge the core called, becomes its cause), or issues its warnings as RuntimeWarning at
// stack level 1 (stopping when one is turned into an error). An error recorded
// by raised_error (python_error_to_report) leaves the pending exception as it
// is. Returns true when a Python exception is pending afterwards, including
// one that was pending before the call.
bool error_handler_to_python(const ErrorHandler& error);

// Raises `type` with `message`; the exception pending before (if any)
// becomes its cause.
void raise_from_pending(PyObject* type, const std::string& message);

// Conversion failures. A Python value that does not convert leaves a plain
// failure pending: a TypeError, ValueError or OverflowError (or one of their
// subclasses), as the interpreter raises for a value of the wrong kind, or a
// message raised by raise_conversion_error. A converter may replace it by a
// message of its own naming the argument, or clear it to read the value in
// another form. Any other exception (KeyboardInterrupt, MemoryError,
// SystemExit, one of user code's own classes) is no statement about the
// value and reaches the caller as it was raised.

// Whether the pending exception is a plain conversion failure (false when
// none is pending).
bool conversion_failure_is_plain();

// Raises `type` with a message formatted as by PyErr_Format, unless an
// exception that is not a plain conversion failure is pending: that one
// stays. A pending plain failure becomes the new exception's cause; when it
// was raised here itself, its own cause does (or it, having none), so the
// cause is the value's original failure however many converters named it.
void raise_conversion_error(PyObject* type, const char* format, ...);

// Clears a pending plain conversion failure, so that the value can be read in
// another form: true, as when nothing is pending. False, leaving it, for any
// other exception.
bool clear_conversion_failure();

// Issues a core message as RuntimeWarning at stack level 1, bytes that are
// not UTF-8 replaced as in raised errors. False when the warning was turned
// into an exception (then pending).
bool warn_core_message(const std::string& message);

// Records the pending Python exception (which is cleared) in the handler as
// `prefix` followed by its text (its type name when it has none).
void python_error_to_handler(const std::string& prefix, ErrorHandler& error);

// Records the pending Python exception in the handler as an error raised
// already (ErrorHandler::raised_error, with the exception's text), leaving it
// pending, so that the report's check lets it through unchanged.
void python_error_to_report(ErrorHandler& error);

inline constexpr const char* unexpected_error_message = "Unexpected error in the extension.";

// Raises the C++ exception being handled as a Python one: bad_alloc as
// MemoryError, length_error (a size no container can hold) as ValueError,
// any other std::exception as RuntimeError with its text, anything else as
// RuntimeError with `fallback`, the calling method's own words. Only inside
// a handler.
void current_exception_to_python(const char* fallback = unexpected_error_message) noexcept;

// Runs a step of a binding so that no C++ exception leaves it: one is turned
// into a Python exception by current_exception_to_python (with `fallback`). A
// step that returns bool reports its own failure (with a Python error set) by
// returning false. Returns false when the step threw or failed.
template <typename F>
bool guarded(F&& f, const char* fallback = unexpected_error_message);

// guarded for a method body that returns a new reference (null with a Python
// error set on failure): null when it threw.
template <typename F>
PyObject* guarded_result(F&& body, const char* fallback) {
    PyObject* result = nullptr;
    return guarded([&] { result = body(); }, fallback) ? result : nullptr;
}

// Room for `count` items of a length supplied from Python, asked for before
// reading them: ValueError "'<name>' has too many items." when no vector can
// hold that many, MemoryError when the memory is not there.
template <typename T>
bool reserve_items(std::vector<T>& items, Py_ssize_t count, const char* name);

}  // namespace zelk::python

#include "object/ErrorConversion.inl"
