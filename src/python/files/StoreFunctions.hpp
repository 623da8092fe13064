#pragma once
#include <memory>

#include "files/Store.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class QlfStream;
}

namespace zelk::python {

// The configuration stored in a design file or a store document as a Python
// dict ("grid", "tolerance", "mesh_refinement", "default_technology",
// "default_time_steppers", "default_kwargs"); with `set_config` (`apply`) the
// values also go into the global configuration. Null after recording an
// error in the handler (or with a Python error set).
PyObject* read_config_from_qlf(QlfStream& stream, bool set_config, ErrorHandler& error);
PyObject* import_store_contents(Store& store, bool apply, ErrorHandler& error);

// Python form of a core object: new reference, or null. Null without a
// Python error means the kind has no Python form.
PyObject* object_to_python(const std::shared_ptr<BaseType>& object);

// The core object that stands for a Python object in stored content (a
// store or a design file): the object a wrapper of a core class holds (for a
// type without a core class of its own, that of the bound type it derives
// from), else the value itself as a native value (which decides on writing
// whether it can be stored).
std::shared_ptr<BaseType> python_to_object(PyObject* object);

// Writes each item of the tuple as top-level content of the store; false
// when a Python error was raised.
bool export_object(Store& store, PyObject* objects, ErrorHandler& error);

// New dict from store id to Python object, or null with a Python error.
PyObject* object_map_to_python(const Store::ObjectMap& objects);

}  // namespace zelk::python
