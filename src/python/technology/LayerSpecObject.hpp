#pragma once
#include <memory>

#include "object/StructureBinding.hpp"
#include "technology/LayerSpec.hpp"

namespace zelk::python {

using LayerSpecObject = CoreObject<zelk::LayerSpec>;

extern PyTypeObject layer_spec_type;

// The bound Python object of the core object, or a new one that is then bound.
PyObject* layer_spec_to_python(const std::shared_ptr<zelk::LayerSpec>& spec);

// A colour given as hexadecimal text ("#RGB", "RGBA", "RRGGBB", "RRGGBBAA",
// the "#" optional) or as 3 or 4 integers from 0 to 255; alpha defaults to
// 255. False with ValueError otherwise.
bool layer_spec_color_from_python(PyObject* value, LayerColor& out);

}  // namespace zelk::python
