#pragma once
#include <unordered_set>
#include <cstdint>

#include "geometry/Layer.hpp"
#include "object/PyRef.hpp"

namespace zelk::python {

// A layer from Python: a layer name looked up in `technology` (None or null:
// the configured default technology), or a sequence of two non-negative
// integers below 2^32. Messages name the argument `name`. None or null is
// refused with TypeError when `refuse_none`, and gives (0, 0) otherwise.
// False with a Python error on failure.
bool layer_from_object_with_technology(PyObject* value, PyObject* technology, const char* name, bool refuse_none,
                                       Layer& out);

// An integer (or an object with __index__) from 0 to 2^32 - 1. False for
// anything else: with no Python error for a number out of range, else with
// the error of its conversion left pending for the caller to name (through
// raise_conversion_error) or to let through.
bool layer_number_from_python(PyObject* value, uint32_t& out);

// New tuple (layer, datatype).
PyObject* layer_to_tuple(const Layer& layer);
// New set of (layer, datatype) tuples.
PyObject* layer_set_to_python(const std::unordered_set<Layer>& layers);

}  // namespace zelk::python
