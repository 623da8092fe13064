// _ViewportScene.query: the hierarchical viewer query as packet bytes.
#include <cmath>

#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "viewport/ViewportFilterArguments.hpp"
#include "viewport/ViewportQuery.hpp"
#include "viewport/ViewportSceneObject.hpp"

namespace zelk::python {

namespace {

// An unsigned 64-bit integer; a negative or too large value raises
// OverflowError instead of wrapping around.
int unsigned_argument(PyObject* object, void* out) {
    if (!PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Expected an integer, not '%s'.", Py_TYPE(object)->tp_name);
        return 0;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return 0;
    *static_cast<unsigned long long*>(out) = value;
    return 1;
}

}  // namespace

PyObject* viewport_scene_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 4) {
        PyErr_SetString(PyExc_TypeError, "Viewport query options are keyword-only.");
        return nullptr;
    }
    static const char* keywords[] = {"x0",           "y0",           "x1",           "y1",
                                     "generation",   "max_instances", "max_depth",   "viewport_width",
                                     "viewport_height", "min_cell_pixels", "hidden_layers", "hidden_cells",
                                     "hidden_references", nullptr};
    ViewportQueryArguments a;
    unsigned long long generation = 0, max_instances = 200000, max_depth = 0;
    PyObject *layers = Py_None, *cells = Py_None, *references = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dddd|O&O&O&dddOOO:query", const_cast<char**>(keywords), &a.x0,
                                     &a.y0, &a.x1, &a.y1, unsigned_argument, &generation, unsigned_argument,
                                     &max_instances, unsigned_argument, &max_depth,
                                     &a.viewport_width, &a.viewport_height, &a.min_cell_pixels, &layers, &cells,
                                     &references))
        return nullptr;
    if (!std::isfinite(a.x0) || !std::isfinite(a.y0) || !std::isfinite(a.x1) || !std::isfinite(a.y1)) {
        PyErr_SetString(PyExc_ValueError, "Viewport query bounds must be finite.");
        return nullptr;
    }
    for (const double v : {a.viewport_width, a.viewport_height, a.min_cell_pixels})
        if (!std::isfinite(v) || v < 0) {
            PyErr_SetString(PyExc_ValueError,
                            "Viewport dimensions and minimum cell pixels must be finite and non-negative.");
            return nullptr;
        }
    if (max_instances > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_ValueError, "Viewport query instance budget exceeds the packet limit.");
        return nullptr;
    }
    a.generation = generation;
    a.max_instances = max_instances;
    a.max_depth = max_depth;
    if (!parse_hidden_layers(layers, 0, a.hidden_layers)) return nullptr;
    if (!parse_hidden_filters(cells, references, a.visibility)) return nullptr;
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    ErrorHandler error;
    std::vector<uint8_t> packet;
    if (!without_interpreter([&] { packet = viewport_query(*scene, a, error); },
                             "Unable to query viewport scene.")) return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    if (packet.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to query viewport scene.");
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packet.data()),
                                     static_cast<Py_ssize_t>(packet.size()));
}

}  // namespace zelk::python
