#include "TechnologyAccess.hpp"

namespace zelk::python {

namespace {

constexpr const char* no_default_technology = "No default technology available.";

bool refuse_default_technology(PyObject* technology) {
    if (!check_technology_argument(technology)) return false;
    PyErr_SetString(PyExc_RuntimeError, no_default_technology);
    return false;
}

}  // namespace

bool check_technology_argument(PyObject* technology) {
    if (!technology || technology == Py_None) return true;
    PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
    return false;
}

bool technology_layer(PyObject* technology, const std::string&, Layer&) {
    return refuse_default_technology(technology);
}

bool technology_port_media(PyObject* technology, bool, const std::array<int64_t, 2>&, std::vector<PyRef>&) {
    return refuse_default_technology(technology);
}

}  // namespace zelk::python
