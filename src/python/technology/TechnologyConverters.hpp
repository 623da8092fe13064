#pragma once
// Python values as the tables of a technology. Each gives false with a Python
// exception and leaves `out` as it was; it may throw std::bad_alloc (callers
// run it guarded).
#include <memory>
#include <vector>

#include "object/PyRef.hpp"
#include "technology/Technology.hpp"

namespace zelk::python {

inline constexpr const char* technology_self_connection =
    "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead.";

// A mapping of names (str) to LayerSpec; the first entry of a name stays.
bool technology_layers_from_python(PyObject* value, zelk::Technology::LayerMap& out);
// A mapping of names (str) to PortSpec; the first entry of a name stays.
bool technology_ports_from_python(PyObject* value, zelk::Technology::PortMap& out);
// An iterable of ExtrusionSpec; one may come more than once.
bool technology_extrusion_specs_from_python(PyObject* value,
                                            std::vector<std::shared_ptr<zelk::ExtrusionSpec>>& out);
// An iterable of layer pairs, names resolved in `layers`; a layer paired with
// itself is refused.
bool technology_connections_from_python(PyObject* value, const zelk::Technology::LayerMap& layers,
                                        zelk::Technology::ConnectionSet& out);
// A layer argument named `name`: a name of `layers`, or a (layer, datatype)
// sequence; None is refused.
bool technology_layer_from_python(PyObject* value, const zelk::Technology::LayerMap& layers, const char* name,
                                  Layer& out);

}  // namespace zelk::python
