#pragma once
// The `ports` argument of the circuit matrices that name their ports (S and
// pole-residue matrices): planar ports in one map, 3D ports and names
// without a port in the other.
#include <optional>
#include <string>
#include <string_view>

#include "component/ElementConverters.hpp"
#include "object/CopiedItems.hpp"
#include "port/Port3DObject.hpp"
#include "port/PortObject.hpp"

namespace zelk::python {

template <typename Matrix>
bool knows_port(const Matrix& matrix, std::string_view name) {
    const std::string key(name);
    return matrix.ports.contains(key) || matrix.ports_3d.contains(key);
}

// A name stands in one map only, so that it is counted and listed once.
template <typename Matrix>
bool parse_ports(PyObject* ports, Matrix& matrix) {
    if (!ports || ports == Py_None) return true;
    if (!PyDict_Check(ports)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'ports' must be a mapping of port names to port instances.");
        return false;
    }
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(ports, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "Keys in 'ports' must be strings.");
            return false;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) return false;
        std::string name(text, static_cast<size_t>(size));
        if (is_port(value)) {
            matrix.ports_3d.erase(name);
            matrix.ports[name] = as_core_object<Port>(value)->core;
        } else if (PyObject_TypeCheck(value, &fiber_port_type) || PyObject_TypeCheck(value, &gaussian_port_type)) {
            matrix.ports.erase(name);
            matrix.ports_3d[name] = as_core_object<Port3D>(value)->core;
        } else if (value == Py_None) {
            matrix.ports.erase(name);
            matrix.ports_3d[name] = nullptr;
        } else {
            PyErr_Format(PyExc_TypeError, "'ports[%s]' must be a port instance or None.", text);
            return false;
        }
    }
    return true;
}

// New dict from every name to its port object or None; planar, then 3D.
template <typename Matrix>
PyObject* named_ports_to_python(const Matrix& matrix) {
    // Both maps as they are now, before any Python object is made.
    const auto ports = copied_items(matrix.ports);
    const auto ports_3d = ports ? copied_items(matrix.ports_3d) : std::nullopt;
    if (!ports_3d) return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    auto add = [&](const std::string& name, PyObject* object) {
        PyRef value = PyRef::steal(object);
        PyRef key = PyRef::steal(name_to_python(name));
        return value && key && PyDict_SetItem(dict.get(), key.get(), value.get()) == 0;
    };
    for (const auto& [name, port] : *ports)
        if (!add(name, port ? port_to_python(port) : Py_NewRef(Py_None))) return nullptr;
    for (const auto& [name, port] : *ports_3d)
        if (!add(name, port ? port3d_to_python(port) : Py_NewRef(Py_None))) return nullptr;
    return dict.release();
}

}  // namespace zelk::python
