// The module functions _route_length and _route_collisions: reports on
// routes that already exist as components.
#include <tuple>
#include <vector>

#include "component/ComponentObject.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "geometry/GeometryConverters.hpp"
#include "geometry/LayerConverters.hpp"
#include "geometry/PolygonObject.hpp"
#include "technology/PortSpecObject.hpp"
#include "object/Registry.hpp"
#include "routing/RoutingArguments.hpp"
#include "routing/RouteCollisions.hpp"
#include "routing/RouteLength.hpp"

namespace zelk::python {

namespace {

// Picks the layer to measure on in order of preference: the explicit layer, then the layer of the
// given port spec, then the layer of a spec found from the component's ports. A port spec passed
// along with a layer is ignored and not even type checked.
PyObject* route_length_function(PyObject*, PyObject* args) {
    PyObject *component_object, *layer_object, *spec_object;
    if (!PyArg_ParseTuple(args, "OOO:_route_length", &component_object, &layer_object, &spec_object)) return nullptr;
    if (!is_component(component_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    const auto component = core_of<Component>(component_object);
    if (!component) return nullptr;
    bool has_layer = false;
    Layer layer;
    if (layer_object != Py_None) {
        // The layer argument is resolved against the technology of the component itself, so this
        // lookup has to come first.
        PyRef technology = layer_technology(component.get());
        if (!technology || !layer_from_object_with_technology(layer_object, technology.get(), "layer", true, layer))
            return nullptr;
        has_layer = true;
    } else {
        std::shared_ptr<PortSpec> spec;
        if (spec_object != Py_None) {
            if (!is_port_spec(spec_object)) {
                PyErr_SetString(PyExc_TypeError, "Argument 'port_spec' must be a PortSpec instance.");
                return nullptr;
            }
            if (!core_of<PortSpec>(spec_object)) return nullptr;
            // Takes a shared pointer to the spec, in the same form the port lookup in the other
            // branch delivers.
            spec = as_core_object<PortSpec>(spec_object)->core;
        } else {
            spec = route_spec_from_ports(*component);
        }
        // Sets both values together, so the measurement can also run with has_layer false.
        std::tie(has_layer, layer) = route_spec_layer(spec);
    }
    const Settings settings = current_settings();
    double length = 0;
    // The lambda writes the result through a reference, and length is only read after the call has
    // succeeded.
    if (!run_core([&](ErrorHandler& error) { length = route_length(*component, has_layer, layer, settings, error); }))
        return nullptr;
    return PyFloat_FromDouble(length);
}

// Collects the polygons of the routes and of the obstacles on the collision layers, then runs the
// collision check on both sets. Arguments are converted in a fixed order, routes, layers,
// obstacles and clearance, which decides the error reported when several are wrong.
PyObject* route_collisions_function(PyObject*, PyObject* args) {
    PyObject *routes_object, *obstacles, *layers_object;
    double clearance = 0;
    if (!PyArg_ParseTuple(args, "OOOd:_route_collisions", &routes_object, &obstacles, &layers_object, &clearance))
        return nullptr;
    // A str is itself a Python sequence, so it is ruled out explicitly instead of being walked
    // character by character.
    PyRef routes =
        fast_sequence(routes_object, "'routes' must be a sequence of components.", !PyUnicode_Check(routes_object));
    if (!routes) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(routes.get());
    HeldCore<Component> first;
    // The first route supplies the technology that the layer names are resolved with. With an
    // empty sequence, or a first item that is no component, the lookup runs without one; the wrong
    // type is then reported by the loop below.
    if (count > 0 && is_component(PySequence_Fast_GET_ITEM(routes.get(), 0))) {
        first = core_of<Component>(PySequence_Fast_GET_ITEM(routes.get(), 0));
        if (!first) return nullptr;
    }
    PyRef technology = layer_technology(first.get());
    if (!technology) return nullptr;
    std::vector<Layer> layers;
    if (!layer_list_from_python(layers_object, technology.get(), "collision_layers", layers)) return nullptr;

    const Settings settings = current_settings();
    ErrorHandler error;
    std::vector<std::vector<Polygon>> route_polygons;
    if (!reserve_items(route_polygons, count, "routes")) return nullptr;
    // Adds one entry per route, so index i in route_polygons stays the route at index i of the
    // argument.
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(routes.get(), i);
        if (!is_component(item)) {
            PyErr_SetString(PyExc_TypeError, "Each route must be a Component instance.");
            return nullptr;
        }
        const auto route = core_of<Component>(item);
        if (!route) return nullptr;
        // Memory for the push and the geometry work can both throw, and an exception must not pass
        // through the Python caller, hence the guard.
        if (!guarded([&] { route_polygons.push_back(route_geometry_polygons(*route, layers, settings, error)); }))
            return nullptr;
        // Checked after each route because the handler is shared: the first route with an error
        // ends the call before the next one is processed.
        if (error_handler_to_python(error)) return nullptr;
    }
    std::vector<Polygon> obstacle_polygons;
    const bool parsed = parse_obstacles(obstacles, layers, settings, obstacle_polygons, error);
    // Parsing can fail with a Python exception already set or with an error in the handler. The
    // first kind returns here so that the conversion below does not run on top of a pending
    // exception.
    if (!parsed && PyErr_Occurred()) return nullptr;
    if (error_handler_to_python(error) || !parsed) return nullptr;

    int64_t clearance_dbu = 0;
    if (!to_database_units(clearance, "clearance", clearance_dbu)) return nullptr;
    RouteCollisionHits hits;
    // The check itself works in integer database units, which is why the clearance was converted
    // first.
    if (!guarded([&] { hits = route_collisions(route_polygons, obstacle_polygons, clearance_dbu, settings); }))
        return nullptr;
    PyRef obstacle_hits = PyRef::steal(polygon_list_to_python(hits.obstacle_hits));
    if (!obstacle_hits) return nullptr;
    PyRef route_hits = PyRef::steal(polygon_list_to_python(hits.route_hits));
    if (!route_hits) return nullptr;
    // PyTuple_Pack adds its own references to both lists, so the two handles still release theirs.
    // Obstacle hits come first in the pair.
    return PyTuple_Pack(2, obstacle_hits.get(), route_hits.get());
}

// Python keeps pointers into this table for the functions it creates, so it must have static
// lifetime. The entry of nulls marks its end.
PyMethodDef route_report_methods[] = {
    {"_route_length", route_length_function, METH_VARARGS,
     "_route_length(component, layer, port_spec)\n--\n\nInternal use."},
    {"_route_collisions", route_collisions_function, METH_VARARGS,
     "_route_collisions(routes, obstacles, collision_layers, clearance)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

// Constructed during static initialization, which hands the table over without any explicit call
// in this code.
RegisterFunctions route_report_registration(route_report_methods);

}  // namespace

}  // namespace zelk::python
