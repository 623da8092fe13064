#include "ErrorConversion.hpp"

namespace zelk::python {

bool error_handler_to_python(const ErrorHandler& error) {
    if (error.level >= ErrorHandler::error_level) {
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        return true;
    }
    if (error.level == ErrorHandler::warning_level) {
        if (PyErr_Occurred()) return true;
        for (const auto& text : error.warnings) {
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) return true;
        }
    }
    return PyErr_Occurred() != nullptr;
}

}  // namespace zelk::python
