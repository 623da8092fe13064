/*
 * Turns loosely typed Python arguments of routing calls into core values: obstacles into one flat
 * list of polygons, and layer lists into layers looked up in a technology object. The obstacle
 * parser calls itself for nested sequences and appends to a single list shared by all levels, so
 * the output follows the order of the input. When it returns false, the reason is either pending
 * in Python or held in the `ErrorHandler`, and its caller has to look at both.
 */
#include "routing/RoutingArguments.hpp"

#include <memory>
#include <string>

#include "component/ComponentObject.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "geometry/LayerConverters.hpp"
#include "component/ReferenceObject.hpp"
#include "geometry/StructureMethods.hpp"
#include "technology/TechnologyObject.hpp"
#include "routing/RouteCollisions.hpp"

namespace zelk::python {

namespace {

constexpr const char* obstacle_kind_message =
    "Obstacles must be 2D structures, components, references, or sequences of those.";

// The polygons are collected in a local vector first, so an exception while they are computed
// leaves `polygons` as it was. An error merely recorded in `error` is seen after the append, so
// false can come back with polygons already added.
template <typename Source>
bool append_route_polygons(const Source& source, const std::vector<Layer>& layers, const Settings& settings,
                           std::vector<Polygon>& polygons, ErrorHandler& error) {
    return guarded([&] {
        std::vector<Polygon> found = route_geometry_polygons(source, layers, settings, error);
        polygons.insert(polygons.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }) && !error.has_error();
}

}  // namespace

PyRef layer_technology(const Component* component) {
    if (component && component->technology) return PyRef::steal(component_technology_object(*component));
    // Kept for the life of the process, like the module's own objects.
    static PyObject* empty = nullptr;
    // `empty` is assigned a usable object or stays null: after a failed attempt the next call
    // tries again.
    if (!empty) {
        std::shared_ptr<Technology> technology;
        if (!guarded([&] { technology = std::make_shared<Technology>(); })) return {};
        empty = technology_to_python(technology);
        if (!empty) return {};
    }
    return PyRef::borrow(empty);
}

bool parse_obstacles(PyObject* obstacles, const std::vector<Layer>& layers, const Settings& settings,
                     std::vector<Polygon>& polygons, ErrorHandler& error) {
    if (std::shared_ptr<Structure> structure = structure_from_python(obstacles)) {
        return guarded([&] { polygons.push_back(structure->to_polygon(settings, error)); }) && !error.has_error();
    }
    if (is_component(obstacles)) {
        const auto component = core_of<Component>(obstacles);
        return component && append_route_polygons(*component, layers, settings, polygons, error);
    }
    if (is_reference(obstacles)) {
        const auto reference = core_of<Reference>(obstacles);
        return reference && append_route_polygons(*reference, layers, settings, polygons, error);
    }
    // A string's items are strings again: it would never end.
    if (PyUnicode_Check(obstacles) || PyBytes_Check(obstacles) || PyByteArray_Check(obstacles)) {
        PyErr_SetString(PyExc_TypeError, obstacle_kind_message);
        return false;
    }
    PyRef items = fast_sequence(obstacles, obstacle_kind_message);
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        // A list that contains itself ends here in RecursionError. The result is held in `ok` so
        // that the matching leave runs before either way out.
        if (Py_EnterRecursiveCall(" while reading obstacles")) return false;
        const bool ok = parse_obstacles(PySequence_Fast_GET_ITEM(items.get(), i), layers, settings, polygons, error);
        Py_LeaveRecursiveCall();
        if (!ok) return false;
    }
    return true;
}

bool layer_list_from_python(PyObject* value, PyObject* technology, const char* name, std::vector<Layer>& out) {
    out.clear();
    if (value == Py_None) return true;
    // A string passes the sequence check and would be read one character at a time, "WG" as the
    // layers "W" and "G", so it is refused first. Sets and generators fail the sequence check
    // itself.
    if (PyUnicode_Check(value) || !PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a sequence.", name);
        return false;
    }
    const std::string message = std::string("'") + name + "' must be a sequence.";
    PyRef items = fast_sequence(value, message.c_str());
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    if (!reserve_items(out, count, name)) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Layer layer;
        // On a bad item `out` keeps the layers converted before it; callers should use it only
        // after true.
        if (!layer_from_object_with_technology(PySequence_Fast_GET_ITEM(items.get(), i), technology, name, true,
                                               layer))
            return false;
        out.push_back(layer);
    }
    return true;
}

}  // namespace zelk::python
