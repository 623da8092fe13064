#pragma once
#include <memory>

#include "geometry/Rectangle.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

using RectangleObject = CoreObject<zelk::Rectangle>;

extern PyTypeObject rectangle_type;

// The rectangle's bound Python object, or a new one that is then bound.
PyObject* rectangle_to_python(const std::shared_ptr<zelk::Rectangle>& rectangle);

}  // namespace zelk::python
