/*
 * Converts Python mappings and iterables into the layer, port, extrusion and connection tables of
 * a technology. Each table converter collects into a local container and swaps it into `out` only
 * after the last entry has passed, so a bad entry can't leave a table half replaced.
 * Specifications are taken by sharing their core objects, not by copying them. Connections depend
 * on the layers: their names are resolved in the layer map passed in, so that map has to be
 * converted first.
 */
#include "technology/TechnologyConverters.hpp"

#include <string>
#include <string_view>

#include "geometry/LayerConverters.hpp"
#include "object/ErrorConversion.hpp"
#include "technology/ExtrusionSpecObject.hpp"
#include "technology/LayerSpecObject.hpp"
#include "technology/PortSpecObject.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

using zelk::Technology;

namespace {

constexpr const char* technology_pairs_message = "All objects in 'connected_layers' must be sequences with 2 layers.";

// Messages name the argument and say what its entries are.
template <typename Map>
bool technology_named_table(PyObject* value, const char* argument, const char* entries, PyTypeObject* type,
                            const char* type_name, Map& out) {
    using Spec = typename Map::mapped_type::element_type;
    // A value whose type has no items() is no dictionary: its AttributeError
    // would say nothing about what the argument must be.
    const bool mapping =
        PyDict_Check(value) || PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "items");
    // PyMapping_Items gives a separate list, so the loop does not depend on the mapping staying
    // unchanged. For a value that is no mapping the null falls into the same error branch.
    PyRef items = PyRef::steal(mapping ? PyMapping_Items(value) : nullptr);
    if (!items || !PyList_Check(items.get())) {
        raise_conversion_error(PyExc_TypeError, "Argument '%s' must be a dictionary of %s names and specifications.",
                               argument, entries);
        return false;
    }
    Map result;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        // A class other than dict may return anything from its items(), so the shape of each entry
        // is checked before the unchecked tuple macros are used.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_TypeError, "Argument '%s' must be a dictionary of %s names and specifications.",
                         argument, entries);
            return false;
        }
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        PyObject* spec = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "Key %zd from '%s' is not a string instance.", i, argument);
            return false;
        }
        Py_ssize_t size = 0;
        // The text belongs to `key` and needs no freeing. Its length is carried along so that a
        // name containing a null character is not cut short.
        const char* name = PyUnicode_AsUTF8AndSize(key, &size);
        if (!name) return false;
        if (!PyObject_TypeCheck(spec, type)) {
            PyErr_Format(PyExc_TypeError, "Value %zd from '%s' is not a %s instance.", i, argument, type_name);
            return false;
        }
        if (!core_of<Spec>(spec)) return false;
        // emplace does not overwrite, which matters for mappings whose items() repeats a name:
        // ("a", x) followed by ("a", y) keeps x. The table shares the core with the Python object,
        // so later changes to that object show in the technology.
        result.emplace(std::string(name, static_cast<size_t>(size)), as_core_object<Spec>(spec)->core);
    }
    out.swap(result);
    return true;
}

}  // namespace

bool technology_layers_from_python(PyObject* value, Technology::LayerMap& out) {
    return technology_named_table(value, "layers", "layer", &layer_spec_type, "LayerSpec", out);
}

bool technology_ports_from_python(PyObject* value, Technology::PortMap& out) {
    return technology_named_table(value, "ports", "port", &port_spec_type, "PortSpec", out);
}

bool technology_extrusion_specs_from_python(PyObject* value,
                                            std::vector<std::shared_ptr<zelk::ExtrusionSpec>>& out) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError,
                               "Argument 'extrusion_specs' must be an iterable of ExtrusionSpec instances.");
        return false;
    }
    std::vector<std::shared_ptr<zelk::ExtrusionSpec>> result;
    // PyIter_Next returns null both at the end and when the iterator raises. The PyErr_Occurred
    // test after the loop separates the two, and without it a failing generator would pass as a
    // shorter list.
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!is_extrusion_spec(item.get())) {
            PyErr_SetString(PyExc_TypeError, "All objects in 'extrusion_specs' must be ExtrusionSpec instances.");
            return false;
        }
        if (!core_of<zelk::ExtrusionSpec>(item.get())) return false;
        result.push_back(as_core_object<zelk::ExtrusionSpec>(item.get())->core);
    }
    if (PyErr_Occurred()) return false;
    out.swap(result);
    return true;
}

bool technology_layer_from_python(PyObject* value, const Technology::LayerMap& layers, const char* name,
                                  Layer& out) {
    // Anything but a string, null included, goes to the general layer converter. Strings are
    // handled here because they must be looked up in `layers`, the table being built or edited,
    // and not in the default technology.
    if (!value || !PyUnicode_Check(value)) return layer_from_object_with_technology(value, nullptr, name, true, out);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return false;
    auto found = layers.find(std::string_view(text, static_cast<size_t>(size)));
    // A name whose entry holds no specification has no layer to give and is treated like an
    // unknown one.
    if (found == layers.end() || !found->second) {
        PyErr_SetString(PyExc_ValueError, "Layer name not found in technology.");
        return false;
    }
    out = found->second->layer;
    return true;
}

bool technology_connections_from_python(PyObject* value, const Technology::LayerMap& layers,
                                        Technology::ConnectionSet& out) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, "Argument 'connected_layers' must be an iterable of layer pairs.");
        return false;
    }
    Technology::ConnectionSet result;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        // The items as they are now: converting one runs Python code.
        PyRef pair = PySequence_Check(item.get()) ? sequence_tuple(item.get()) : PyRef();
        // A non-sequence, a failed copy and a wrong length all end in the same message. The length
        // test also covers the two unchecked item reads below.
        if (!pair || PyTuple_GET_SIZE(pair.get()) != 2) {
            raise_conversion_error(PyExc_TypeError, "%s", technology_pairs_message);
            return false;
        }
        Layer a, b;
        // The second layer is converted only if the first succeeded, so the error raised is that
        // of the first bad one.
        if (!technology_layer_from_python(PyTuple_GET_ITEM(pair.get(), 0), layers, "layer[0]", a) ||
            !technology_layer_from_python(PyTuple_GET_ITEM(pair.get(), 1), layers, "layer[1]", b))
            return false;
        // No connection comes back when both sides are the same layer. The test is on resolved
        // layers, so two different names for layer (1, 0) are refused as well.
        auto connection = Technology::connection(a, b);
        if (!connection) {
            PyErr_SetString(PyExc_ValueError, technology_self_connection);
            return false;
        }
        // Inserting into a set, so a pair given twice is stored once and raises nothing.
        result.insert(*connection);
    }
    if (PyErr_Occurred()) return false;
    out.swap(result);
    return true;
}

}  // namespace zelk::python
