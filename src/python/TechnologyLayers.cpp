#include "TechnologyLayers.hpp"

namespace zelk::python {

// No Technology type exists yet, so no object qualifies and there is no
// default technology; the Technology binding gives this its real body.
std::shared_ptr<const LayerTable> technology_layer_table(PyObject* technology) {
    if (technology && technology != Py_None)
        PyErr_SetString(PyExc_TypeError, "Argument 'technology' must be a Technology instance or None.");
    else
        PyErr_SetString(PyExc_RuntimeError, "No default technology available.");
    return nullptr;
}

}  // namespace zelk::python
