#pragma once
// Arguments shared by the routing functions: obstacles in their loose form
// and the technology in which their layer names are looked up.
#include <vector>

#include "object/PyRef.hpp"
#include "geometry/Layer.hpp"
#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {
class Component;
}

namespace zelk::python {

// The Python object of the technology in which the layer names of a
// routing call are looked up: the component's own, else one shared empty
// technology kept for the life of the process (numeric layers only). Empty
// with a Python error when that technology cannot be made.
PyRef layer_technology(const Component* component);

// Appends the polygons of an obstacles argument: a planar structure (its
// polygon, whatever the layers), a Component or Reference (its polygons on
// `layers` through every level, every layer when empty), or a sequence of
// those, nested to any depth. False when a Python error was set (an item of
// no accepted kind) or `error` holds an error after a conversion; polygons of
// the items before stay appended.
bool parse_obstacles(PyObject* obstacles, const std::vector<Layer>& layers, const Settings& settings,
                     std::vector<Polygon>& polygons, ErrorHandler& error);

// A list of layers converted in `technology` under `name`; None gives an
// empty list. TypeError "'<name>' must be a sequence." for anything else.
bool layer_list_from_python(PyObject* value, PyObject* technology, const char* name, std::vector<Layer>& out);

}  // namespace zelk::python
