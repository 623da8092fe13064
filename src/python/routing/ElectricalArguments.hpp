#pragma once
// Arguments of the electrical routing functions.
#include <vector>

#include "object/PyRef.hpp"
#include "routing/RoutingMesh.hpp"

namespace zelk::python {

// An item of a list argument as a tuple for PyArg_ParseTuple: a tuple
// itself, any other sequence copied; else TypeError "Each item of '<name>'
// must be a tuple.".
PyRef item_tuple(PyObject* item, const char* name);

// The rules argument, a sequence of (layer, width, spacing) in user units,
// with layer names looked up in `technology`; appended in order. False with
// a Python error.
bool parse_routing_rules(PyObject* rules, PyObject* technology, std::vector<RoutingRule>& out);

}  // namespace zelk::python
