#pragma once
// The hidden layers, cells and reference paths of the viewer's requests, as
// Python hands them over.
#include <Python.h>

#include <cstddef>
#include <vector>

#include "geometry/Layer.hpp"
#include "viewport/ViewportVisibility.hpp"

namespace zelk::python {

// No item limit for `limit` 0. False with the Python error set.
bool parse_hidden_layers(PyObject* object, size_t limit, std::vector<Layer>& out);
// hidden_cells and hidden_references, each possibly None.
bool parse_hidden_filters(PyObject* cells, PyObject* references, ViewportVisibilityRequest& out);

}  // namespace zelk::python
