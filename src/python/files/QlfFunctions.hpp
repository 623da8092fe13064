#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/StoreFunctions.hpp"
#include "object/ErrorHandler.hpp"
#include "object/PyRef.hpp"

namespace zelk {
class AbstractQlfStream;
class QlfStream;
}  // namespace zelk

namespace zelk::python {

// Conversions between the objects of design files and Python objects, shared
// by the module functions and the QlfStream type.

// The object of the record at `offset` (listed with type byte `type`) of a
// stream opened for reading, as its Python object: new reference, or null
// with a Python error (the loader's report is raised from `error`).
PyObject* stored_object_to_python(uint64_t offset, uint8_t type, QlfStream& stream, ErrorHandler& error);

// Stores `object` as an explicit object of a stream opened for writing, by
// its Python type: a wrapper's core object, a model of the simulation package
// as a medium, any other value as a native value. False with a Python error
// when it could not be stored (the stream stays usable; nothing of the
// refused object is listed).
bool write_python_object(QlfStream& stream, PyObject* object);

// The configuration a stream opened for reading holds, as a dict (all the
// stored settings of the current version, grid and tolerance of the older
// ones), also applied to the global configuration with `set_config`. The
// stream reads its records with the settings in force afterwards. Null after
// recording an error in `error`, or with a Python error.
PyObject* stored_config_to_python(AbstractQlfStream& stream, bool set_config, ErrorHandler& error);

// New list of the Python objects of core objects, or null with a Python error.
template <typename T>
PyObject* object_list_to_python(const std::vector<std::shared_ptr<T>>& objects) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(objects.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < objects.size(); ++i) {
        PyObject* item = object_to_python(objects[i]);
        if (!item) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unsupported type in qlf stream.");
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// The bytes of a name converted by PyUnicode_FSConverter.
inline std::string converted_path(PyObject* converted) {
    return std::string(PyBytes_AS_STRING(converted), static_cast<size_t>(PyBytes_GET_SIZE(converted)));
}

}  // namespace zelk::python
