// The module function _electrical_mesh: the electrical routing mesh of a
// component's geometry, refined at given targets, as a list of cells.
#include <memory>
#include <vector>

#include "component/ComponentObject.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"
#include "routing/ElectricalArguments.hpp"
#include "routing/RouteCollisions.hpp"
#include "routing/RoutingArguments.hpp"
#include "routing/RoutingMesh.hpp"

namespace zelk::python {

namespace {

// Builds one dict per cell, in mesh order, with the bounds as ((min x, min y), (max x, max y)) in
// user units. Returns a new reference, or null with a Python error.
PyObject* cells_to_python(const std::vector<MeshCell>& cells) {
    PyRef list = PyRef::steal(PyList_New(Py_ssize_t(cells.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < cells.size(); ++i) {
        const MeshCell& cell = cells[i];
        PyObject* item = Py_BuildValue(
            "{s:((dd)(dd)),s:i,s:O}", "bounds", to_user_units(double(cell.bounds.min[0])),
            to_user_units(double(cell.bounds.min[1])), to_user_units(double(cell.bounds.max[0])),
            to_user_units(double(cell.bounds.max[1])), "depth", int(cell.depth), "target",
            cell.target ? Py_True : Py_False);
        if (!item) return nullptr;
        // Takes over the reference to item, so item must not be released here. If a later cell
        // fails, the list is freed along with the items it already holds.
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
    }
    return list.release();
}

// Works in a fixed order: rules, the component's bounds widened by the targets, the mesh, then
// obstacles and targets, and last build, which needs them all in place. Failures come by two ways:
// guarded catches exceptions, and error_handler_to_python raises what a call recorded in the error
// handler, so guarded calls that take the handler are followed by both checks.
PyObject* electrical_mesh_function(PyObject*, PyObject* args) {
    PyObject *component_object, *rules_object, *targets_object;
    int depth = 0;
    if (!PyArg_ParseTuple(args, "OOOi:_electrical_mesh", &component_object, &rules_object, &targets_object, &depth))
        return nullptr;
    if (!is_component(component_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    // Tested before the core is read directly below.
    if (!core_of<Component>(component_object)) return nullptr;
    // Held for the call: the rules' conversion may run Python code.
    const std::shared_ptr<Component> component = as_core_object<Component>(component_object)->core;
    // Layer names in the rules are looked up in this component's own technology.
    PyRef technology = layer_technology(component.get());
    if (!technology) return nullptr;
    std::vector<RoutingRule> rules;
    if (!parse_routing_rules(rules_object, technology.get(), rules)) return nullptr;

    const Settings settings = current_settings();
    ErrorHandler error;
    // Starts as the component's box and grows with each target, so that targets outside the
    // geometry still lie in the mesh. With the component ending at x = 100 and a target at x =
    // 120, the maximum x becomes 120.
    Bounds bounds{};
    if (!guarded([&] { bounds = component->bounds(false, false, settings, error); })) return nullptr;
    if (error_handler_to_python(error)) return nullptr;

    PyRef targets_sequence = fast_sequence(targets_object, "'targets' must be a sequence.",
                                           !PyUnicode_Check(targets_object) && !PyBytes_Check(targets_object));
    if (!targets_sequence) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(targets_sequence.get());
    std::vector<Point> targets;
    if (!reserve_items(targets, count, "targets")) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Point point;
        if (!point_from_python(PySequence_Fast_GET_ITEM(targets_sequence.get(), i), "targets", true, point))
            return nullptr;
        targets.push_back(point);
        bounds.min[0] = std::min(bounds.min[0], point[0]);
        bounds.min[1] = std::min(bounds.min[1], point[1]);
        bounds.max[0] = std::max(bounds.max[0], point[0]);
        bounds.max[1] = std::max(bounds.max[1], point[1]);
    }

    std::unique_ptr<RoutingMesh> mesh;
    // A negative depth arrives as a large unsigned value, which the mesh refuses.
    if (!guarded([&] { mesh = std::make_unique<RoutingMesh>(rules, bounds, uint32_t(depth), error); }))
        return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    for (const RoutingRule& rule : rules) {
        if (!guarded([&] {
                std::vector<Polygon> polygons = route_geometry_polygons(*component, {rule.layer}, settings, error);
                // The polygons are used only if collecting them recorded no error; the check after
                // the lambda then raises it.
                if (error.ok()) mesh->add_obstacles(rule.layer, polygons, error);
            }))
            return nullptr;
        if (error_handler_to_python(error)) return nullptr;
    }
    for (const Point& target : targets) {
        mesh->add_target(target[0], target[1], error);
        if (error_handler_to_python(error)) return nullptr;
    }
    if (!guarded([&] { mesh->build(error); })) return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    return cells_to_python(mesh->cells);
}

// The entry of null pointers ends the table; new functions go before it.
PyMethodDef electrical_mesh_methods[] = {
    {"_electrical_mesh", electrical_mesh_function, METH_VARARGS,
     "_electrical_mesh(component, rules, targets, depth)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions electrical_mesh_registration(electrical_mesh_methods);

}  // namespace

}  // namespace zelk::python
