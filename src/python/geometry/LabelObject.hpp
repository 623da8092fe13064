#pragma once
#include <memory>

#include "geometry/Label.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

using LabelObject = CoreObject<zelk::Label>;

extern PyTypeObject label_type;

// The label's bound Python object, or a new one that is then bound.
PyObject* label_to_python(const std::shared_ptr<zelk::Label>& label);

}  // namespace zelk::python
