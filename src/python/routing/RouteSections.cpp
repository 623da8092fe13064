/*
 * Makes route sections by calling Python factories and chains them onto a route component, port to
 * port. A request for a section first looks in the per-call cache and calls the factory only on a
 * miss; placing then appends a reference, connects it to a cursor port and moves the cursor to the
 * section's other end. The cursor is thus the state that links one placement to the next. A
 * failure leaves a Python error set and does not take back references already added to the route.
 */
#include "routing/RouteSections.hpp"

#include <utility>

#include "component/ComponentObject.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Units.hpp"

namespace zelk::python {

namespace {

// The section for `key`, made by `factory` with `items` set in its keyword
// dictionary when not made before in this call.
template <typename SetItems>
std::shared_ptr<Component> section_for(RouteSections& sections, const SectionFactory& factory,
                                       std::tuple<int32_t, int64_t, int64_t, double> key, SetItems&& set_items) {
    // The key compares the angle as an exact double, so bends of 90 and -90 are separate entries.
    auto found = sections.cache.find(key);
    if (found != sections.cache.end()) return found->second.component;
    // Writes into the factory's one keyword dictionary, which is reused for each call: a length of
    // 8 replaces an earlier 5, while the other keywords stay as they were.
    if (!set_items(factory.kwargs)) return nullptr;
    PyRef args = PyRef::steal(PyTuple_New(0));
    if (!args) return nullptr;
    PyRef result = PyRef::steal(PyObject_Call(factory.function, args.get(), factory.kwargs));
    if (!result) return nullptr;
    if (!is_component(result.get())) {
        PyErr_Format(PyExc_TypeError, "Expected Component instance from '%s' call.", factory.name);
        return nullptr;
    }
    if (!core_of<Component>(result.get())) return nullptr;
    // Shares ownership of the core component, so the section outlives the Python result handle.
    std::shared_ptr<Component> component = as_core_object<Component>(result.get())->core;
    // Placing the route inside itself, or inside a section that holds it,
    // would make the hierarchy endless.
    bool cycle = false;
    if (!guarded([&] {
            cycle = component.get() == sections.route.get() || component->dependencies().count(sections.route.get());
        }))
        return nullptr;
    if (cycle) {
        PyErr_SetString(PyExc_RuntimeError, "Adding this reference would create a dependency cycle.");
        return nullptr;
    }
    // Runs only after all checks, so a rejected section never enters the cache. The Python object
    // is moved in and stays alive as long as the cache does.
    if (!guarded([&] { sections.cache.emplace(key, RouteSections::Made{std::move(result), component}); }))
        return nullptr;
    return component;
}

// The dictionary adds its own reference to the number, so the local one is released on return.
bool set_float_item(PyObject* dict, const char* key, double value) {
    PyRef number = PyRef::steal(PyFloat_FromDouble(value));
    return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

}  // namespace

// The fields are copied one by one, so a field added to Port must be added here too, or cursors
// would lose it between sections.
void assign_port(Port& to, const Port& from) {
    to.copy_properties(from);
    to.center = from.center;
    to.input_direction = from.input_direction;
    to.bend_radius = from.bend_radius;
    to.spec = from.spec;
    to.extended = from.extended;
    to.inverted = from.inverted;
}

// Only makes the bend and does not place it, so the same component can be used many times and at
// either end of a route.
std::shared_ptr<Component> make_bend_section(RouteSections& sections, double angle) {
    return section_for(sections, sections.bend, {static_cast<int32_t>(SectionKind::bend), 0, 0, angle},
                       [&](PyObject* kwargs) { return set_float_item(kwargs, "angle", angle); });
}

// Success for a length of 0 or less leaves the cursor alone, and the segment builder relies on
// this to pass signed distances without checking them.
bool add_straight_section(RouteSections& sections, int64_t length, bool backwards, Port& cursor) {
    if (length <= 0) return true;
    // The direction is not part of the key, since one straight serves both ways. The key holds
    // integer database units, while the factory receives user units.
    std::shared_ptr<Component> section =
        section_for(sections, sections.straight, {static_cast<int32_t>(SectionKind::straight), length, 0, 0.0},
                    [&](PyObject* kwargs) { return set_float_item(kwargs, "length", to_user_units(length)); });
    return section && place_route_section(sections, section, backwards, cursor);
}

bool add_s_bend_section(RouteSections& sections, int64_t length, int64_t offset, Port& cursor) {
    if (length <= 0) return true;
    // The offset keeps its sign in the key, so a shift of 500 to the left and one of 500 to the
    // right are two sections.
    std::shared_ptr<Component> section = section_for(
        sections, sections.s_bend, {static_cast<int32_t>(SectionKind::s_bend), length, offset, 0.0},
        [&](PyObject* kwargs) {
            return set_float_item(kwargs, "length", to_user_units(length)) &&
                   set_float_item(kwargs, "offset", to_user_units(offset));
        });
    return section && place_route_section(sections, section, false, cursor);
}

bool place_route_section(RouteSections& sections, const std::shared_ptr<Component>& section, bool backwards,
                         Port& cursor) {
    // Sections are expected to name their ports like the route does. Backwards, the section's end
    // port meets the cursor and its start port becomes the new cursor, so travel through the
    // section still runs from start to end.
    const std::string& near = backwards ? sections.end_name : sections.start_name;
    const std::string& far = backwards ? sections.start_name : sections.end_name;
    std::shared_ptr<Reference> reference;
    if (!guarded([&] {
            // The reference joins the route before it is connected. References therefore stand in
            // order of placement, which differs from the order along the route when sections are
            // added at both ends.
            reference = std::make_shared<Reference>(section);
            sections.route->references.push_back(reference);
        }))
        return false;
    ErrorHandler error;
    bool connected = false;
    if (!guarded([&] { connected = reference->connect(near, cursor, 0, sections.settings, error); })) return false;
    if (!connected || error.has_error()) {
        PyErr_SetString(PyExc_RuntimeError, error.message.c_str());
        return false;
    }
    std::vector<std::shared_ptr<Port>> ports;
    ErrorHandler lookup;
    if (!guarded([&] { ports = reference->get_ports(far, sections.settings, lookup); })) return false;
    // The cursor can continue from one port only, so no match, several matches or an empty entry
    // all end the call.
    if (ports.size() != 1 || !ports.front()) {
        PyErr_Format(PyExc_RuntimeError, "Expected a port with name '%s' in route section.", far.c_str());
        return false;
    }
    // Copies the whole port, so the spec and bend radius of this section's end carry over to the
    // next connection.
    return guarded([&] { assign_port(cursor, *ports.front()); });
}

}  // namespace zelk::python
