// _ViewportScene.pick: what is drawn at a world position.
#include <cmath>
#include <string>

#include "object/CoreCall.hpp"
#include "object/ErrorConversion.hpp"
#include "viewport/ViewportFilterArguments.hpp"
#include "viewport/ViewportPick.hpp"
#include "viewport/ViewportSceneObject.hpp"

namespace zelk::python {

namespace {

// New list of Python integers in the order of `ids`; an empty path gives an empty list, not None.
PyObject* id_list(const std::vector<uint64_t>& ids) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < ids.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLongLong(ids[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Bytes that are not UTF-8 are replaced, so an odd cell or layer name cannot make a successful
// pick fail.
PyObject* text(const std::string& value) {
    return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

constexpr const char* pick_fallback = "Unable to pick viewport scene.";

PyObject* pick(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The format string below has no "$" and would accept all options by position, so the limit is
    // enforced here. `args` holds only the positional arguments: pick(1, 2, 3) is refused, pick(1,
    // 2, max_depth=3) passes.
    if (PyTuple_GET_SIZE(args) > 2) {
        PyErr_SetString(PyExc_TypeError, "Viewport pick options are keyword-only.");
        return nullptr;
    }
    static const char* keywords[] = {"x",           "y", "max_depth", "hidden_layers", "hidden_cells",
                                     "hidden_references", nullptr};
    double x = 0, y = 0;
    PyObject* depth_object = nullptr;
    PyObject *layers_object = Py_None, *cells_object = Py_None, *references_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd|OOOO:pick", const_cast<char**>(keywords), &x, &y, &depth_object,
                                     &layers_object, &cells_object, &references_object))
        return nullptr;
    // "d" accepts NaN and infinity, which have no place in the scene to test against.
    if (!std::isfinite(x) || !std::isfinite(y)) {
        PyErr_SetString(PyExc_ValueError, "Viewport pick position must be finite.");
        return nullptr;
    }
    // Checked, so that a negative depth is refused rather than wrapped.
    unsigned long long max_depth = 0;
    // Left null when the argument is omitted, and the depth stays 0. An explicit None is not an
    // omission: it raises TypeError, as a float does.
    if (depth_object) {
        max_depth = PyLong_AsUnsignedLongLong(depth_object);
        // The largest unsigned value doubles as the error mark, so only PyErr_Occurred tells a
        // failure from a caller who really passed 2^64 - 1.
        if (max_depth == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    }
    std::vector<Layer> hidden_layers;
    if (!parse_hidden_layers(layers_object, 0, hidden_layers)) return nullptr;
    ViewportVisibilityRequest request;
    if (!parse_hidden_filters(cells_object, references_object, request)) return nullptr;
    // Checked after the arguments, so a wrong argument is reported first even for a failed scene.
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    // Keeps the scene alive while the interpreter is released.
    const std::shared_ptr<const ViewportScene> holder = reinterpret_cast<ViewportSceneObject*>(self)->scene;

    ErrorHandler error;
    ViewportPickResult result;
    bool hit = false;
    // Works on C++ values only, as no Python object may be touched without the lock.
    if (!without_interpreter([&] {
            hit = viewport_pick(*holder, max_depth, hidden_layers, result, request, error, x, y);
        }, pick_fallback))
        return nullptr;
    // Comes before the test of `hit`, so that a failed pick raises and is not mistaken for an
    // empty position, which returns None.
    if (error_handler_to_python(error)) return nullptr;
    if (!hit) Py_RETURN_NONE;

    // The ids in the result are positions in the scene's own lists, so they are looked up in the
    // scene that was picked.
    const ViewportCell& cell = holder->cells[result.cell_id];
    const ViewportLayer& layer = holder->layers[result.layer_id];
    PyRef cell_name = PyRef::steal(text(cell.name));
    PyRef layer_name = PyRef::steal(text(layer.name));
    PyRef placement_path = PyRef::steal(id_list(result.placement_path));
    PyRef repetition_path = PyRef::steal(id_list(result.repetition_path));
    if (!cell_name || !layer_name || !placement_path || !repetition_path) return nullptr;
    const std::array<double, 4>& b = result.aabb;
    // "O" leaves the references with the PyRefs, which release them on return. The box is passed
    // on as doubles without the unit conversion that the record getters apply to their bounds.
    return Py_BuildValue("{s:K,s:O,s:K,s:K,s:(II),s:O,s:K,s:[dddd],s:O,s:O}", "cell_id",
                         static_cast<unsigned long long>(result.cell_id), "cell_name", cell_name.get(), "geometry_id",
                         static_cast<unsigned long long>(result.geometry_id), "layer_id",
                         static_cast<unsigned long long>(result.layer_id), "layer", layer.layer, layer.datatype,
                         "layer_name", layer_name.get(), "depth", static_cast<unsigned long long>(result.depth),
                         "aabb", b[0], b[1], b[2], b[3], "placement_path", placement_path.get(), "repetition_path",
                         repetition_path.get());
}

}  // namespace

// Catches what the inner without_interpreter call does not cover, such as a failed allocation
// while the filters are parsed: a C++ exception must not reach the interpreter's C code.
PyObject* viewport_scene_pick(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded_result([&] { return pick(self, args, kwargs); }, pick_fallback);
}

}  // namespace zelk::python
