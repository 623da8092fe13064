#pragma once
#include <memory>

#include "PyRef.hpp"
#include "technology/LayerTable.hpp"

namespace zelk::python {

// The named layers of `technology` (None or null: the configured default
// technology), as the layer converters, MaskSpec.parse and MaskSpec.format
// read them. Null with a Python error when there is none: TypeError
// "Argument 'technology' must be a Technology instance or None." for any
// other object.
std::shared_ptr<const LayerTable> technology_layer_table(PyObject* technology);

}  // namespace zelk::python
