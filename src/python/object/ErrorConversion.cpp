/*
 * Carries failures between C++ exceptions, Python's pending exception and the core's ErrorHandler.
 * Functions that build on a pending exception take it out first, so that further Python calls run
 * with a clear error indicator, then put it back or make it the cause of a new one. Conversion
 * messages also get a mark on the exception instance, by which a converter further out tells them
 * from a RuntimeError raised elsewhere. The error indicator belongs to the calling thread, so
 * callers must hold the GIL.
 */
#include "object/ErrorConversion.hpp"

#include <cstdarg>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace zelk::python {

// The rethrow lets the catch clauses sort the exception by type. bad_alloc and length_error derive
// from std::exception, so they must be caught before it, or both would become RuntimeError.
void current_exception_to_python(const char* fallback) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, fallback);
    }
}

namespace {

// The pending exception, taken out (null when none).
PyRef take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    // The traceback is fetched apart from the value; attached here, it survives although only the
    // value is returned.
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

}  // namespace

void python_error_to_handler(const std::string& prefix, ErrorHandler& error) {
    PyRef exception = take_exception();
    std::string text;
    // Python code that ran short of memory leaves a MemoryError to raise.
    const bool memory = exception && PyErr_GivenExceptionMatches(exception.get(), PyExc_MemoryError);
    if (exception) {
        PyRef str = PyRef::steal(PyObject_Str(exception.get()));
        const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
        if (utf8) text = utf8;
        // Drops the error of a failing __str__ or of text that has no UTF-8 form. The type name is
        // used instead, so the prefix "f: " and a bare AssertionError give "f: AssertionError".
        PyErr_Clear();
        if (text.empty()) text = Py_TYPE(exception.get())->tp_name;
    }
    if (memory)
        error.memory_error(prefix + text);
    else
        error.error(prefix + text);
}

void python_error_to_report(ErrorHandler& error) {
    PyRef exception = take_exception();
    std::string text = unexpected_error_message;
    const bool memory = exception && PyErr_GivenExceptionMatches(exception.get(), PyExc_MemoryError);
    // Read before raised_error changes the handler: memory is flagged only when this is the
    // handler's first error, not when it follows an earlier one.
    const bool first = error.ok();
    if (exception) {
        PyRef str = PyRef::steal(PyObject_Str(exception.get()));
        const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
        if (utf8 && *utf8) text = utf8;
        else text = Py_TYPE(exception.get())->tp_name;
        PyErr_Clear();
        restore_exception(std::move(exception));
    }
    error.raised_error(std::move(text));
    // Raised as MemoryError also should the exception be gone by then.
    if (first && memory) error.out_of_memory = true;
}

namespace {

// Messages may quote bytes of a corrupt input that are not UTF-8.
PyRef decode_message(const std::string& message) {
    return PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
}

}  // namespace

void raise_from_pending(PyObject* type, const std::string& message) {
    // Taken out first, as PyErr_SetString would discard it.
    PyRef cause = take_exception();
    PyErr_SetString(type, message.c_str());
    if (!cause) return;
    PyRef raised = take_exception();
    // Both setters steal a reference, hence one new reference and one released.
    PyException_SetContext(raised.get(), cause.new_ref());
    PyException_SetCause(raised.get(), cause.release());
    restore_exception(std::move(raised));
}

namespace {

// The instance attribute that tells a message of raise_conversion_error from
// an exception of the same type raised elsewhere. Null when it cannot be made
// (then nothing is marked).
PyObject* conversion_mark() {
    static PyObject* name = PyUnicode_InternFromString("_conversion_failure");
    return name;
}

// Reads the instance's own dictionary directly, so no attribute lookup defined by a user class
// runs. A failed lookup counts as unmarked.
bool is_marked(PyObject* exception) {
    PyObject* mark = conversion_mark();
    PyObject* dict = reinterpret_cast<PyBaseExceptionObject*>(exception)->dict;
    return mark && dict && PyDict_Contains(dict, mark) > 0;
}

bool plain_failure_type(PyObject* type) {
    // OverflowError derives from ArithmeticError, not ValueError, so it needs its own test;
    // UnicodeEncodeError passes as a ValueError.
    return PyErr_GivenExceptionMatches(type, PyExc_TypeError) || PyErr_GivenExceptionMatches(type, PyExc_ValueError) ||
           PyErr_GivenExceptionMatches(type, PyExc_OverflowError);
}

}  // namespace

bool conversion_failure_is_plain() {
    PyObject* type = PyErr_Occurred();
    if (!type) return false;
    if (plain_failure_type(type)) return true;
    // An exact match: a subclass such as RecursionError is not plain. For RuntimeError itself the
    // mark decides.
    if (type != PyExc_RuntimeError) return false;
    PyRef exception = take_exception();
    if (!exception) return false;
    const bool marked = is_marked(exception.get());
    restore_exception(std::move(exception));
    return marked;
}

void raise_conversion_error(PyObject* type, const char* format, ...) {
    PyRef cause;
    if (PyErr_Occurred()) {
        if (!conversion_failure_is_plain()) return;
        cause = take_exception();
        // Example: a TypeError A was replaced by the marked B, whose cause is A. A second
        // converter raising C finds B, takes A from it and drops B, so the cause of C is A.
        if (cause && is_marked(cause.get())) {
            PyRef original = PyRef::steal(PyException_GetCause(cause.get()));
            if (original) cause = std::move(original);
        }
    }
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    PyRef raised = take_exception();
    if (!raised) return;
    // Unmarked, the message is only kept by a converter around this one.
    PyObject* mark = conversion_mark();
    if (!mark || PyObject_SetAttr(raised.get(), mark, Py_True) < 0) PyErr_Clear();
    if (cause) {
        PyException_SetContext(raised.get(), cause.new_ref());
        PyException_SetCause(raised.get(), cause.release());
    }
    restore_exception(std::move(raised));
}

bool clear_conversion_failure() {
    if (!PyErr_Occurred()) return true;
    if (!conversion_failure_is_plain()) return false;
    PyErr_Clear();
    return true;
}

bool warn_core_message(const std::string& message) {
    PyRef text = decode_message(message);
    // The text is passed as the argument of %U, so percent signs in it are not read as formats.
    return text && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", text.get()) == 0;
}

bool error_handler_to_python(const ErrorHandler& error) {
    if (error.level >= ErrorHandler::error_level) {
        if (error.raised && PyErr_Occurred()) return true;
        // A Python error left by a bridge that the core reported on becomes
        // the cause of the report; a bridge short of memory makes the report
        // a MemoryError too.
        PyRef cause = take_exception();
        PyRef text = decode_message(error.message);
        // The decoding error is then pending, which is what true reports.
        if (!text) return true;
        const bool memory = error.out_of_memory || (cause && PyErr_GivenExceptionMatches(cause.get(), PyExc_MemoryError));
        PyErr_SetObject(memory ? PyExc_MemoryError : PyExc_RuntimeError, text.get());
        if (cause) {
            PyRef raised = take_exception();
            PyException_SetContext(raised.get(), cause.new_ref());
            PyException_SetCause(raised.get(), cause.release());
            restore_exception(std::move(raised));
        }
        return true;
    }
    if (error.level == ErrorHandler::warning_level) {
        // Warnings must not be issued over a pending exception: that exception wins and the
        // warnings are dropped.
        if (PyErr_Occurred()) return true;
        for (const auto& text : error.warnings) {
            if (!warn_core_message(text)) return true;
        }
    }
    return PyErr_Occurred() != nullptr;
}

}  // namespace zelk::python
