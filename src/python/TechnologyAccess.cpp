/*
 * Answers requests for a technology's layer table or port media with a Python error: TypeError for
 * an object that is neither null nor None, RuntimeError otherwise, as there is no default to fall
 * back on.
 */
#include "TechnologyAccess.hpp"

namespace zelk::python {

namespace {

constexpr const char* technology_access_no_default = "No default technology available.";

bool technology_access_refuse_default(PyObject* technology) {
    if (!check_technology_argument(technology)) return false;
    PyErr_SetString(PyExc_RuntimeError, technology_access_no_default);
    return false;
}

}  // namespace

bool check_technology_argument(PyObject* technology) {
    // Null and None both mean that no technology was named, so they pass with no error set.
    if (!technology || technology == Py_None) return true;
    PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
    return false;
}

std::shared_ptr<const LayerTable> technology_layer_table(PyObject* technology) {
    technology_access_refuse_default(technology);
    return nullptr;
}

bool technology_port_media(PyObject* technology, bool, const std::array<int64_t, 2>&, std::vector<PyRef>&) {
    return technology_access_refuse_default(technology);
}

}  // namespace zelk::python
