#pragma once
// The hidden layers, cells and placement paths that viewer requests take.
#include <cstdint>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/PyRef.hpp"
#include "viewport/ViewportVisibility.hpp"

namespace zelk::python {

// None, or an iterable of (layer, datatype) pairs; at most `limit` of them.
bool parse_hidden_layers(PyObject* object, uint64_t limit, std::vector<zelk::Layer>& out);
// hidden_cells and hidden_references (None for none).
bool parse_hidden_filters(PyObject* cells, PyObject* references, zelk::ViewportVisibilityRequest& out);

}  // namespace zelk::python
