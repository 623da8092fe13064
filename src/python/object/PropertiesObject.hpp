#pragma once
#include <memory>

#include "object/Properties.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class BaseType;
}

namespace zelk::python {

struct PropertiesObject {
    PyObject_HEAD
    std::shared_ptr<zelk::Properties> properties;
};

extern PyTypeObject properties_type;

inline bool is_properties_object(PyObject* object) { return PyObject_TypeCheck(object, &properties_type); }

// The Python object bound to the set, or a new one that is then bound
// (new reference; null only when allocation fails).
PyObject* get_properties_object(const std::shared_ptr<zelk::Properties>& properties);

// The `properties` attribute of every bound object: the getter creates an empty
// set on first access and returns its live view; the setter copies the entries
// of another Properties into the object's own set.
PyObject* properties_getter(zelk::BaseType& object);
int properties_setter(zelk::BaseType& object, PyObject* value);

// The `_id` attribute: identifier text, made on first use; the setter parses
// UUID text and leaves the identifier unchanged when it does not parse.
PyObject* id_getter(const zelk::BaseType& object);
int id_setter(zelk::BaseType& object, PyObject* value);

}  // namespace zelk::python
