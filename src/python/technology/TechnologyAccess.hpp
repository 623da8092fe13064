#pragma once
// What the bindings ask of a technology argument, and the configured default
// technology behind None.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/PyRef.hpp"
#include "technology/LayerTable.hpp"
#include "technology/Technology.hpp"

namespace zelk::python {

// A `technology` argument: None or null (the configured default technology)
// or a Technology; anything else raises TypeError "Argument 'technology' must
// be a Technology instance or None.".
bool check_technology_argument(PyObject* technology);

// The core technology of a `technology` argument (None or null: the
// configured default technology, which may be built on first use); null with
// a Python error.
std::shared_ptr<zelk::Technology> technology_from_object(PyObject* technology);

// For work done without the interpreter lock: a new technology holding the
// name and copies of the layer specifications (values only, no properties)
// of a `technology` argument, which Python may change while the work reads
// them. Null with a Python error.
std::shared_ptr<zelk::Technology> technology_layers_snapshot(PyObject* technology);

// The named layers of `technology` (None or null: the configured default
// technology), as the layer converters, MaskSpec.parse and MaskSpec.format
// read them. Null with a Python error when there is none.
std::shared_ptr<const LayerTable> technology_layer_table(PyObject* technology);

// The media that bound the effective index of a port between `limits`: the
// technology's background medium for the class (electrical or optical) first,
// then the medium for the class of each extrusion specification whose limits
// overlap them (touching counts), in the technology's order; each as the
// simulation-package medium object.
bool technology_port_media(PyObject* technology, bool electrical, const std::array<int64_t, 2>& limits,
                           std::vector<PyRef>& media);

// config.default_technology: the configured technology's Python object; when
// none is configured, the basic technology with its defaults, stored after a
// RuntimeWarning (a warning raised as an error stores nothing). New reference.
PyObject* default_technology_object();
// The configured default technology's Python object, or None; builds nothing.
PyObject* configured_default_technology();
// Sets (a Technology) or clears (None) the configured default technology.
int set_default_technology_object(PyObject* value);

}  // namespace zelk::python
