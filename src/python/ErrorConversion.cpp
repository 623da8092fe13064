/*
 * Turns C++ exceptions and the core's error handler into pending Python exceptions or warnings.
 */
#include "ErrorConversion.hpp"

#include <exception>
#include <new>
#include <stdexcept>

namespace zelk::python {

// Must be called from inside a catch block, since a bare `throw` with no active exception
// terminates the program. The derived types come before std::exception, which would otherwise
// catch them first.
void current_exception_to_python() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unexpected error in the extension.");
    }
}

bool error_handler_to_python(const ErrorHandler& error) {
    if (error.level >= ErrorHandler::error_level) {
        // Messages may quote bytes of a corrupt input that are not UTF-8.
        PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(error.message.data(),
                                                       static_cast<Py_ssize_t>(error.message.size()), "replace"));
        // If decoding failed, its own exception is pending instead, so returning true still holds.
        if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
        return true;
    }
    if (error.level == ErrorHandler::warning_level) {
        // An exception that is already pending takes precedence, and the warnings are not issued
        // over it.
        if (PyErr_Occurred()) return true;
        for (const auto& text : error.warnings) {
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return true;
        }
    }
    return PyErr_Occurred() != nullptr;
}

}  // namespace zelk::python
