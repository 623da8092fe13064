#pragma once
#include <memory>

#include "geometry/Circle.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

using CircleObject = CoreObject<zelk::Circle>;

extern PyTypeObject circle_type;

// The circle's bound Python object, or a new one that is then bound.
PyObject* circle_to_python(const std::shared_ptr<zelk::Circle>& circle);

}  // namespace zelk::python
