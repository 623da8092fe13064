#pragma once
#include <memory>
#include <vector>

#include "geometry/Polygon.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

using PolygonObject = CoreObject<zelk::Polygon>;

extern PyTypeObject polygon_type;

// The polygon's bound Python object, or a new one that is then bound.
PyObject* polygon_to_python(const std::shared_ptr<zelk::Polygon>& polygon);
// New list of new Polygon objects, the polygons moved into them.
PyObject* polygon_list_to_python(std::vector<zelk::Polygon>& polygons);

}  // namespace zelk::python
