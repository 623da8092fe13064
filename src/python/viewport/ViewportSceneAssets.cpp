// _ViewportScene.assets: the resident-cell asset packet.
#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "viewport/ViewportAssets.hpp"
#include "viewport/ViewportSceneObject.hpp"

namespace zelk::python {

// Parses the optional generation, builds the packet in C++ and returns it as bytes. An omitted
// generation is 0, while an explicit None raises TypeError in the integer conversion.
PyObject* viewport_scene_assets(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"generation", nullptr};
    PyObject* generation_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:assets", const_cast<char**>(keywords), &generation_object))
        return nullptr;
    // Checked, so that a negative generation is refused rather than wrapped.
    unsigned long long generation = 0;
    if (generation_object) {
        generation = PyLong_AsUnsignedLongLong(generation_object);
        if (generation == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    }
    if (!checked_scene(self)) return nullptr;
    // Copying the shared_ptr keeps the scene alive through the build even if the Python object
    // lets go of its own.
    const std::shared_ptr<const ViewportScene> scene = reinterpret_cast<ViewportSceneObject*>(self)->scene;
    ErrorHandler error;
    std::vector<uint8_t> packet;
    // The lambda touches only C++ state and leaves failures in error, which is turned into a
    // Python exception after the call returns.
    if (!without_interpreter([&] { packet = viewport_assets(*scene, generation, error); },
                             "Unable to build viewport assets.")) return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    // An empty packet without a reported error still counts as a failure, so the caller never
    // receives empty bytes.
    if (packet.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to build viewport assets.");
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packet.data()),
                                     static_cast<Py_ssize_t>(packet.size()));
}

}  // namespace zelk::python
