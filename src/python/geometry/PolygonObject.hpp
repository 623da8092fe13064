#pragma once
#include <memory>

#include "geometry/Polygon.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

using PolygonObject = CoreObject<zelk::Polygon>;

extern PyTypeObject polygon_type;

// The polygon's bound Python object, or a new one that is then bound.
PyObject* polygon_to_python(const std::shared_ptr<zelk::Polygon>& polygon);

}  // namespace zelk::python
