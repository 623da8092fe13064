#pragma once
// The Python type _ViewportScene: an immutable viewport scene of a component
// or a layout file, shared with the calls that read it.
#include <memory>

#include "object/PyRef.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk::python {

struct ViewportSceneObject {
    PyObject_HEAD
    std::shared_ptr<const zelk::ViewportScene> scene;
};

extern PyTypeObject viewport_scene_type;

// The scene of `self`, after its status check: null with RuntimeError for a
// scene that has failed.
const zelk::ViewportScene* checked_scene(PyObject* self);

// A new object of `type` holding `scene`.
PyObject* wrap_viewport_scene(PyTypeObject* type, std::shared_ptr<const zelk::ViewportScene> scene);

// tree and cell_bboxes (ViewportSceneViews.cpp).
PyObject* viewport_scene_tree(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* viewport_scene_cell_bboxes(PyObject* self, PyObject* args);

// assets (ViewportSceneAssets.cpp) and pick (ViewportScenePick.cpp).
PyObject* viewport_scene_assets(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* viewport_scene_pick(PyObject* self, PyObject* args, PyObject* kwargs);
// query (ViewportSceneQuery.cpp).
PyObject* viewport_scene_query(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace zelk::python
