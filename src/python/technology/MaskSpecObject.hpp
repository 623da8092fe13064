#pragma once
#include <memory>

#include "object/StructureBinding.hpp"
#include "technology/MaskSpec.hpp"

namespace zelk::python {

using MaskSpecObject = CoreObject<zelk::MaskSpec>;

extern PyTypeObject mask_spec_type;

// The mask's bound Python object, or a new one that is then bound.
PyObject* mask_spec_to_python(const std::shared_ptr<zelk::MaskSpec>& mask);

}  // namespace zelk::python
