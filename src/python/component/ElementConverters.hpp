#pragma once
// Result converters for the element views of design objects. Shared elements
// come back as their bound Python objects, so changing one changes the
// source; each converter returns a new list or dict, or null with the error
// of the element that failed (the partial result released).
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class Label;
class Port3D;
class Reference;
class Structure;
}  // namespace zelk

namespace zelk::python {

// A name from the core as a str; bytes that are not UTF-8 (names read from
// files) survive through surrogate escapes.
PyObject* name_to_python(const std::string& name);

PyObject* structure_list_to_python(const std::vector<std::shared_ptr<Structure>>& structures);
// {(layer, datatype): [structures]} in layer order; a layer without items
// is still present with an empty list.
PyObject* structure_map_to_python(const std::map<Layer, std::vector<std::shared_ptr<Structure>>>& structures);
// The same for a query's own result, whose owners move into the Python
// objects (the containers are left with empty pointers).
PyObject* structure_list_to_python(std::vector<std::shared_ptr<Structure>>&& structures);
PyObject* structure_map_to_python(std::map<Layer, std::vector<std::shared_ptr<Structure>>>&& structures);
PyObject* label_list_to_python(const std::vector<std::shared_ptr<Label>>& labels);
PyObject* label_map_to_python(const std::map<Layer, std::vector<std::shared_ptr<Label>>>& labels);
PyObject* label_list_to_python(std::vector<std::shared_ptr<Label>>&& labels);
PyObject* label_map_to_python(std::map<Layer, std::vector<std::shared_ptr<Label>>>&& labels);
// The 3D ports of a component, copied out (copied_items) before the call
// that makes their Python objects.
using Port3DItems = std::vector<std::pair<const std::string, std::shared_ptr<Port3D>>>;
// Adds name -> FiberPort or GaussianPort to `dict` (a new one when null) and
// returns it; takes over the reference to `dict`, released on failure.
PyObject* port3d_map_to_python(const Port3DItems& ports, PyObject* dict);
PyObject* shared_reference_list_to_python(const std::vector<std::shared_ptr<Reference>>& references);

}  // namespace zelk::python
