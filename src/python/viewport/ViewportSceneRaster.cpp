// _ViewportScene.raster: the viewer's raster request.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "object/PyRef.hpp"
#include "viewport/ViewportFilterArguments.hpp"
#include "viewport/ViewportRaster.hpp"
#include "viewport/ViewportSceneObject.hpp"

namespace zelk::python {

namespace {

bool unsigned_argument(PyObject* object, uint64_t& out) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

}  // namespace

PyObject* viewport_scene_raster(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 4) {
        PyErr_SetString(PyExc_TypeError, "Viewport raster options are keyword-only.");
        return nullptr;
    }
    static const char* keywords[] = {"viewport_world_x0", "viewport_world_y0", "viewport_world_x1",
                                     "viewport_world_y1", "generation",        "content_width",
                                     "content_height",    "viewport_width",    "viewport_height",
                                     "viewport_pixel_x",  "viewport_pixel_y",  "effective_dpr",
                                     "display_mode",      "max_depth",         "hidden_layers",
                                     "hidden_cells",      "hidden_references", nullptr};
    double x0, y0, x1, y1, dpr;
    PyObject* integers[8];  // generation, the six sizes and positions, max_depth
    const char* mode_text = nullptr;
    PyObject *layers_object, *cells_object = Py_None, *references_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ddddOOOOOOOdsOO|OO:raster", const_cast<char**>(keywords), &x0,
                                     &y0, &x1, &y1, &integers[0], &integers[1], &integers[2], &integers[3],
                                     &integers[4], &integers[5], &integers[6], &dpr, &mode_text, &integers[7],
                                     &layers_object, &cells_object, &references_object))
        return nullptr;
    uint64_t values[8];
    for (int k = 0; k < 8; ++k)
        if (!unsigned_argument(integers[k], values[k])) return nullptr;
    const uint64_t generation = values[0], content_width = values[1], content_height = values[2],
                   viewport_width = values[3], viewport_height = values[4], pixel_x = values[5],
                   pixel_y = values[6], max_depth = values[7];
    for (double v : {x0, y0, x1, y1, dpr})
        if (!std::isfinite(v)) {
            PyErr_SetString(PyExc_ValueError, "Viewport raster bounds and DPR must be finite.");
            return nullptr;
        }
    if (content_width < 1 || content_width > 512 || content_height < 1 || content_height > 512 ||
        viewport_width < 1 || viewport_width > 16384 || viewport_height < 1 || viewport_height > 16384 ||
        pixel_x > viewport_width || pixel_y > viewport_height || viewport_width - pixel_x < content_width ||
        viewport_height - pixel_y < content_height) {
        PyErr_SetString(PyExc_ValueError, "Viewport raster dimensions are outside the supported range.");
        return nullptr;
    }
    if (max_depth > 2147483647) {
        PyErr_SetString(PyExc_ValueError, "Viewport raster depth exceeds the supported range.");
        return nullptr;
    }
    uint32_t mode;
    if (std::strcmp(mode_text, "outline") == 0) {
        mode = 0;
    } else if (std::strcmp(mode_text, "filled") == 0) {
        mode = 1;
    } else if (std::strcmp(mode_text, "hatched") == 0) {
        mode = 2;
    } else {
        PyErr_SetString(PyExc_ValueError, "Viewport raster display mode must be outline, filled, or hatched.");
        return nullptr;
    }
    std::vector<Layer> hidden_layers;
    ViewportVisibilityRequest hidden;
    if (!parse_hidden_layers(layers_object, 1024, hidden_layers) ||
        !parse_hidden_filters(cells_object, references_object, hidden))
        return nullptr;
    const ViewportScene* checked = checked_scene(self);
    if (!checked) return nullptr;
    const std::shared_ptr<const ViewportScene> scene = reinterpret_cast<ViewportSceneObject*>(self)->scene;
    ErrorHandler error;
    std::vector<uint8_t> packet;
    if (!without_interpreter([&] {
            packet = viewport_raster(scene, generation, content_width, content_height, viewport_width, x0, y0, x1,
                                     y1, dpr, viewport_height, pixel_x, pixel_y, mode, max_depth, hidden_layers,
                                     hidden, error);
        }, "Unable to rasterize viewport scene."))
        return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    if (packet.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to rasterize viewport scene.");
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packet.data()),
                                     static_cast<Py_ssize_t>(packet.size()));
}

}  // namespace zelk::python
