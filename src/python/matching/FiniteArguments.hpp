#pragma once
// Checks of the matching entries' numbers: NaN and infinities never reach
// the planners, where a NaN tolerance or length would settle every
// comparison the wrong way.
#include <Python.h>

#include <cmath>
#include <vector>

namespace zelk::python {

// False with ValueError "Argument '<name>' must be a finite number.".
inline bool finite_argument(double value, const char* name) {
    if (std::isfinite(value)) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite number.", name);
    return false;
}

// False with ValueError "Argument '<name>' must hold finite numbers.".
inline bool finite_values(const std::vector<double>& values, const char* name) {
    for (double value : values)
        if (!std::isfinite(value)) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' must hold finite numbers.", name);
            return false;
        }
    return true;
}

}  // namespace zelk::python
