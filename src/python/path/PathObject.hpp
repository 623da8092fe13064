#pragma once
#include <memory>
#include <vector>

#include "object/StructureBinding.hpp"
#include "path/Path.hpp"

namespace zelk::python {

using PathObject = CoreObject<zelk::Path>;

extern PyTypeObject path_type;

// The path's bound Python object, or a new one that is then bound.
PyObject* path_to_python(const std::shared_ptr<zelk::Path>& path);

// --- Shared by the Path type, its builders and its queries.

// One cap or join value: a number gives its extension, the exact string
// "round" sets `round`. False without a Python error for anything else,
// false with the error when the number conversion fails.
bool cap_from_python(PyObject* object, double& extension, bool& round);

// The core expression of an Expression argument that describes a path: one
// parameter, then at least `entries` expressions; null with TypeError.
HeldCore<zelk::Expression> path_expression(PyObject* object, size_t entries);

// A width or offset argument as a section profile; `current` is the
// path's end value in database units. An empty result without a Python error
// means "keep the current value".
std::shared_ptr<zelk::PathInterpolator> interpolator_from_python(PyObject* object, int64_t current,
                                                                 const char* name);

// Method tables of PathBuilders.cpp and PathQueries.cpp.
std::vector<PyMethodDef> path_builder_methods();
std::vector<PyMethodDef> path_query_methods();

}  // namespace zelk::python
