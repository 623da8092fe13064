#pragma once
#include "PyRef.hpp"
#include "geometry/Layer.hpp"

namespace zelk::python {

// A layer argument: a str names a layer of `technology` (None or null: the
// configured default technology); a sequence of exactly 2 integers from 0 to
// 2^32 - 1 gives (layer, datatype), RuntimeError "Error converting '%s[%zu]'
// to positive integer." for an item that is not one; anything else raises
// TypeError "'%s' must be a sequence of 2 non-negative integers or layer
// name.". None or null: TypeError "'%s' cannot be 'None'." when `required`,
// else (0, 0). Callers detect failure by a pending Python error.
Layer layer_from_object_with_technology(PyObject* value, PyObject* technology, const char* name, bool required);

// New tuple (layer, datatype).
PyObject* layer_to_tuple(const Layer& layer);

}  // namespace zelk::python
