/*
 * Turns Python arguments of the electrical routing functions into C++ values. parse_routing_rules
 * passes each entry through item_tuple, so lists serve as well as tuples, then converts the layer
 * and the two lengths.
 */
#include "routing/ElectricalArguments.hpp"

#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

PyRef item_tuple(PyObject* item, const char* name) {
    if (PyTuple_Check(item)) return PyRef::borrow(item);
    if (!PyUnicode_Check(item) && !PyBytes_Check(item) && PySequence_Check(item))
        return sequence_tuple(item);
    PyErr_Format(PyExc_TypeError, "Each item of '%s' must be a tuple.", name);
    return {};
}

bool parse_routing_rules(PyObject* rules, PyObject* technology, std::vector<RoutingRule>& out) {
    PyRef items = fast_sequence(rules, "'rules' must be a sequence.", !PyUnicode_Check(rules) && !PyBytes_Check(rules));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // Reserves on top of what the vector already holds, because the rules are appended. On a later
    // failure the rules read so far stay in it.
    if (!reserve_items(out, Py_ssize_t(out.size()) + count, "rules")) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* layer_object;
        double width, spacing;
        // Owns the tuple for this turn: layer_object is borrowed from it and would dangle if the
        // tuple went first.
        PyRef item = item_tuple(PySequence_Fast_GET_ITEM(items.get(), i), "rules");
        if (!item || !PyArg_ParseTuple(item.get(), "Odd", &layer_object, &width, &spacing)) return false;
        RoutingRule rule;
        if (!layer_from_object_with_technology(layer_object, technology, "rules", true, rule.layer)) return false;
        if (!to_database_units(width, "rules", rule.width) || !to_database_units(spacing, "rules", rule.spacing))
            return false;
        out.push_back(rule);
    }
    return true;
}

}  // namespace zelk::python
