// detect_ports and extrude: ports found in the drawn geometry, and the
// component's tree as 3D solids.
#include "object/CoreCall.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "component/ComponentExtrusion.hpp"
#include "component/ComponentObject.hpp"
#include "component/PortDetection.hpp"
#include "geometry/GeometryConverters.hpp"
#include "port/Port.hpp"
#include "port/PortObject.hpp"
#include "solid/Structure3DBinding.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/ExtrusionSpecObject.hpp"
#include "technology/PortSpec.hpp"
#include "technology/PortSpecObject.hpp"
#include "technology/Technology.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// The two ends of the coordinate range stand for "no limit" in bounds_from_python and are the
// values that boundary_strips clamps to when a sum overflows.
constexpr int64_t coordinate_min = std::numeric_limits<int64_t>::min();
constexpr int64_t coordinate_max = std::numeric_limits<int64_t>::max();

// Every specification of the technology in name order, or those of `specs`
// (objects or names of the technology's).
bool port_specs_from_python(const Component& component, PyObject* specs,
                            std::vector<std::shared_ptr<PortSpec>>& out) {
    // A component without a technology is accepted here: the default then yields an empty list,
    // and PortSpec objects still pass. Only names need the technology, because they are looked up
    // in its port map.
    const std::shared_ptr<Technology>& technology = component.technology;
    if (!specs || specs == Py_None) {
        if (technology)
            for (const auto& [name, spec] : technology->ports) out.push_back(spec);
        return true;
    }
    // Any iterable will do, including a generator, since the items are read exactly once and in
    // order. Repeated specifications are kept as they come.
    PyRef iterator = PyRef::steal(PyObject_GetIter(specs));
    if (!iterator) {
        raise_conversion_error(PyExc_TypeError, "'specs' must be an iterable of 'PortSpec' instances.");
        return false;
    }
    // PyIter_Next returns null both at the end and when the iterator raises, so leaving the loop
    // does not yet mean success; the PyErr_Occurred test after it tells the two apart.
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (is_port_spec(item.get())) {
            if (!core_of<PortSpec>(item.get())) return false;
            // The vector shares ownership of the specification, because the reference to the
            // Python item is dropped at the end of this pass and a generator may hold no other.
            out.push_back(as_core_object<PortSpec>(item.get())->core);
            continue;
        }
        if (!PyUnicode_Check(item.get())) {
            PyErr_SetString(PyExc_TypeError, "All items in 'specs' must be strings or instances of 'PortSpec'.");
            return false;
        }
        // The text belongs to the str object, so it stays valid only while `item` is held, which
        // covers both the lookup and the error message. Null means the string has no UTF-8 form,
        // for instance a lone surrogate, and the Python error is already set.
        const char* name = PyUnicode_AsUTF8(item.get());
        if (!name) return false;
        // Without a technology the iterator is only a placeholder. The test below checks
        // `technology` first, so the placeholder is never compared or dereferenced. An entry whose
        // pointer is null counts as not found.
        const auto found = technology ? technology->ports.find(std::string_view(name)) : Technology::PortMap::const_iterator{};
        if (!technology || found == technology->ports.end() || !found->second) {
            PyErr_Format(PyExc_RuntimeError, "Port specification '%s' not found in component's technology.", name);
            return false;
        }
        out.push_back(found->second);
    }
    return !PyErr_Occurred();
}

// Gives the search box in database units, with min not above max on either axis. Null and None
// leave the box at the full coordinate range, so later clipping against it changes nothing. On
// false a Python error is set and `out` holds the unlimited box, not a partial one.
bool bounds_from_python(PyObject* value, Bounds& out) {
    out = Bounds{{coordinate_min, coordinate_min}, {coordinate_max, coordinate_max}};
    if (!value || value == Py_None) return true;
    const std::vector<Vec2> points = parse_point_vector(value, "bounds", true);
    // The returned vector carries no status, so failure is read from the pending Python error.
    // Without this test the message about the number of points would replace the real cause.
    if (PyErr_Occurred()) return false;
    if (points.size() != 2) {
        PyErr_Format(PyExc_TypeError, "'bounds' must be a sequence of exactly 2 points, %zu found.", points.size());
        return false;
    }
    Point a{}, b{};
    if (!to_database_units(points[0], "bounds", a) || !to_database_units(points[1], "bounds", b)) return false;
    // The two corners may be any opposite pair: (5, 0) and (1, 3) become min (1, 0) and max (5,
    // 3).
    out = Bounds{{std::min(a[0], b[0]), std::min(a[1], b[1])}, {std::max(a[0], b[0]), std::max(a[1], b[1])}};
    return true;
}

// The strips of the component's boundary named by `which`, within `user`.
std::vector<Bounds> boundary_strips(const std::string& which, const Bounds& c, const Bounds& user, int64_t w) {
    // A sum can only overflow towards the sign of `b`, so that sign picks the end to clamp to:
    // adding 10 to coordinate_max - 3 gives coordinate_max instead of wrapping to a negative
    // value.
    const auto sat_add = [](int64_t a, int64_t b) {
        int64_t r = 0;
        return __builtin_add_overflow(a, b, &r) ? (b > 0 ? coordinate_max : coordinate_min) : r;
    };
    // The outer edges are the overlap of the component's box `c` with `user`. Each inner edge is
    // measured from the component's own side, not from the clipped one. With `c` spanning 0 to 100
    // in x, `w` 10 and no user limit, left covers 0 to 10 and right 90 to 100; a user box starting
    // at 5 trims left to 5 to 10 rather than moving it to 5 to 15.
    const int64_t x0 = std::max(c.min[0], user.min[0]);
    const int64_t x1 = std::min(user.max[0], c.max[0]);
    const int64_t y0 = std::max(c.min[1], user.min[1]);
    const int64_t y1 = std::min(user.max[1], c.max[1]);
    const Bounds left{{x0, y0}, {std::min(user.max[0], sat_add(c.min[0], w)), y1}};
    // Negating `w` cannot overflow, because the caller passes a width that is zero or positive and
    // below 9.2e18.
    const Bounds right{{std::max(sat_add(c.max[0], -w), user.min[0]), y0}, {x1, y1}};
    const Bounds bottom{{x0, y0}, {x1, std::min(user.max[1], sat_add(c.min[1], w))}};
    const Bounds top{{x0, std::max(sat_add(c.max[1], -w), user.min[1])}, {x1, y1}};
    if (which == "xy") return {left, right, bottom, top};
    if (which == "x") return {left, right};
    if (which == "y") return {bottom, top};
    if (which == "-x") return {left};
    if (which == "+x") return {right};
    if (which == "-y") return {bottom};
    // Only "+y" is left at this point, since component_detect_ports checks the name against its
    // list of choices before calling. A new choice added there needs its own branch here, or it
    // would silently search the top strip.
    return {top};
}

// Turns the Python arguments into specifications and one or more search boxes, runs the core
// search once per box into a single vector, and wraps the ports found in a new list. Without
// `on_boundary` the single box is the user's; with it, the boxes are strips of the component's
// outline clipped to the user's.
PyObject* component_detect_ports(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The order must match both the format string and the output pointers of the parsing call, as
    // values are matched to names by position.
    static const char* keywords[] = {"specs",          "bounds",          "skip_internal_connections",
                                     "on_boundary",    "boundary_margin", "minimal_turn_angle",
                                     nullptr};
    PyObject* specs_arg = nullptr;
    PyObject* bounds_arg = nullptr;
    int skip_internal = 1;
    const char* on_boundary = nullptr;
    double margin = 0.0;
    double minimal_turn_angle = 10.0;
    // The "z" code lets None through as a null pointer, so on_boundary=None behaves like leaving
    // it out. The "p" code accepts any object by its truth value. The object arguments are
    // borrowed references that live as long as the call's arguments.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOpzdd:detect_ports", const_cast<char**>(keywords),
                                     &specs_arg, &bounds_arg, &skip_internal, &on_boundary, &margin,
                                     &minimal_turn_angle))
        return nullptr;
    if (!core_of<Component>(self)) return nullptr;
    // The copy of the shared pointer keeps this component alive for the whole call, even if an
    // iterator or a number conversion below runs Python code that gives `self` another core.
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;

    std::string boundary;
    if (on_boundary) {
        boundary = on_boundary;
        static constexpr const char* choices[] = {"xy", "x", "+x", "-x", "y", "-y", "+y"};
        // The comparison is by content and exact, so neither "XY" nor an empty string is accepted.
        if (std::none_of(std::begin(choices), std::end(choices), [&](const char* c) { return boundary == c; })) {
            PyErr_SetString(PyExc_ValueError,
                            "Argument 'on_boundary' must be one of 'xy', 'x', '+x', '-x', 'y', '-y', '+y'.");
            return nullptr;
        }
    }
    // Adding 0.5 before the cast rounds to the nearest database unit: a product of 12.3 becomes 12
    // and 12.5 becomes 13. The sign of the margin is dropped. A margin of 0 gives a width of 0, so
    // the strips shrink to the edge lines themselves.
    const double strip = std::fabs(margin) * user_to_database + 0.5;
    // Casting a double that does not fit int64_t is undefined, hence the test before it. The limit
    // lies just below 2^63, about 9.22e18, and isfinite also catches NaN, which would pass the
    // comparison.
    if (!std::isfinite(strip) || strip >= 9.2e18) {
        PyErr_SetString(PyExc_ValueError, "Argument 'boundary_margin' is out of range.");
        return nullptr;
    }
    const auto strip_width = static_cast<int64_t>(strip);
    Bounds user{};
    if (!bounds_from_python(bounds_arg, user)) return nullptr;
    std::vector<std::shared_ptr<PortSpec>> specs;
    bool specs_ok = false;
    // Two results are checked: whether the guarded call itself went through, and whether the
    // conversion inside it succeeded. Testing one alone would let an incomplete list reach the
    // search.
    if (!guarded([&] { specs_ok = port_specs_from_python(*component, specs_arg, specs); }) || !specs_ok)
        return nullptr;

    // Taken once, after the arguments are converted, so that the outline and every box are
    // computed with the same settings.
    const Settings settings = current_settings();
    std::vector<Bounds> boxes{user};
    if (on_boundary) {
        Bounds outline{};
        if (!run_core([&](ErrorHandler& error) { outline = component->bounds(true, false, settings, error); }))
            return nullptr;
        // The strips replace the single user box; the user's limits still hold because
        // boundary_strips clips to them.
        if (!guarded([&] { boxes = boundary_strips(boundary, outline, user, strip_width); })) return nullptr;
    }

    std::vector<std::shared_ptr<Port>> ports;
    if (!run_core([&](ErrorHandler& error) {
            for (const Bounds& box : boxes) {
                // Every call receives the same `ports` vector, so the results of all strips end up
                // in one list. The loop stops at the first box that reports an error, and then
                // nothing is returned to Python, not even the ports of earlier boxes.
                detect_ports(*component, specs, box, skip_internal != 0, ports, minimal_turn_angle, settings, error);
                if (error.has_error()) return;
            }
        }))
        return nullptr;
    // The list starts with empty slots that must all be filled before Python sees it. If a
    // conversion fails halfway, `list` frees itself together with the items already stored; list
    // deallocation copes with the slots still empty.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ports.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < ports.size(); ++i) {
        PyObject* item = port_to_python(ports[i]);
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference, so `item` must not be released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// A float is a length; anything else counts by its truth value.
bool extrude_heal_from_python(PyObject* value, int64_t tolerance, int64_t& out) {
    out = 0;
    if (!value) return true;
    // The float test has to come first, since a float also has a truth value: 0.5 is a length of
    // 0.5, while True and the integer 2 both select the tolerance. A plain 0 or False turns
    // healing off.
    if (PyFloat_Check(value)) return to_database_units(PyFloat_AS_DOUBLE(value), "heal", out);
    const int truth = PyObject_IsTrue(value);
    // A negative result means that the object's own truth test raised an exception.
    if (truth < 0) {
        raise_conversion_error(PyExc_RuntimeError, "Unable to get truth value from 'heal'.");
        return false;
    }
    out = truth ? tolerance : 0;
    return true;
}

// Converts all arguments to database units, has the core build the solids, then reports the
// specifications used and returns the solids as a new list. Arguments are checked in full before
// the extrusion starts.
PyObject* component_extrude(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"port_extension", "heal", "extrusion_tolerance", "classification",
                                     "used_extrusions", nullptr};
    double port_extension_arg = 0.0;
    PyObject* heal_arg = nullptr;
    double tolerance_arg = 0.0;
    const char* classification_arg = "optical";
    PyObject* used_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|dOdsO:extrude", const_cast<char**>(keywords),
                                     &port_extension_arg, &heal_arg, &tolerance_arg, &classification_arg, &used_arg))
        return nullptr;
    if (!core_of<Component>(self)) return nullptr;
    std::shared_ptr<Component> component = as_core_object<Component>(self)->core;
    // Read before the conversions because heal=True takes its length from these settings.
    const Settings settings = current_settings();
    int64_t heal = 0;
    int64_t port_extension = 0;
    int64_t extrusion_tolerance = 0;
    if (!extrude_heal_from_python(heal_arg, settings.tolerance, heal) ||
        !to_database_units(port_extension_arg, "port_extension", port_extension) ||
        !to_database_units(tolerance_arg, "extrusion_tolerance", extrusion_tolerance))
        return nullptr;
    // The test follows the conversion, so it catches the default 0, negative values and positive
    // ones that round to less than one database unit.
    if (extrusion_tolerance < 1) extrusion_tolerance = settings.tolerance;
    // The port extension also widens the bounds face on every side.
    if (port_extension > MaskSpec::max_length || port_extension < -MaskSpec::max_length) {
        PyErr_SetString(PyExc_ValueError, "Argument 'port_extension' is out of range.");
        return nullptr;
    }
    // The core takes the classification as a number: 0 for optical, 1 for electrical.
    int classification = 0;
    if (std::strcmp(classification_arg, "electrical") == 0)
        classification = 1;
    else if (std::strcmp(classification_arg, "optical") != 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'.");
        return nullptr;
    }

    std::vector<std::shared_ptr<Structure3D>> solids;
    std::vector<std::shared_ptr<ExtrusionSpec>> used;
    if (!run_core([&](ErrorHandler& error) {
            solids = extrude_component(*component, port_extension, heal, extrusion_tolerance, classification, used,
                                       settings, error);
        }))
        return nullptr;
    // Only a real list, or a subclass of it, receives the specifications; None or another type is
    // ignored without an error. Entries already in the list stay, and the new ones follow them.
    if (used_arg && PyList_Check(used_arg)) {
        for (const auto& spec : used) {
            PyRef item = PyRef::steal(extrusion_spec_to_python(spec));
            // PyList_Append adds its own reference, so `item` still releases the one it holds.
            // This differs from PyList_SET_ITEM further down, which takes the reference over.
            if (!item || PyList_Append(used_arg, item.get()) < 0) return nullptr;
        }
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(solids.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < solids.size(); ++i) {
        PyObject* item = structure3d_to_python(solids[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace

// The docstrings open with a signature followed by "--" and a blank line, the form from which
// CPython builds __text_signature__. Defaults written there are plain text and must be kept equal
// to those in the functions by hand. The vector has no closing null entry, which a CPython method
// table needs at its end.
std::vector<PyMethodDef> component_derivation_methods() {
    return {
        {"detect_ports", method_cast(component_detect_ports), METH_VARARGS | METH_KEYWORDS,
         "detect_ports(self, specs=None, bounds=None, skip_internal_connections=True, on_boundary=None, "
         "boundary_margin=0, minimal_turn_angle=10)\n--\n\n"
         "Ports where the component's geometry ends in a matching cross-section.\n\n"
         "The ports are not added to the component, and ports it already has\n"
         "are not returned.\n\n"
         "Args:\n"
         "    specs (Sequence[PortSpec | str] | None): Port specifications to\n"
         "      look for, or names of the technology's; all of the\n"
         "      technology's when None.\n"
         "    bounds (Sequence[Sequence[float]] | None): Two corners of the\n"
         "      search region.\n"
         "    skip_internal_connections (bool): Leave out pairs of detected\n"
         "      ports that connect to each other.\n"
         "    on_boundary (str | None): Search only strips along the\n"
         "      component's bounds: 'xy', 'x', 'y', '-x', '+x', '-y' or '+y'.\n"
         "    boundary_margin (float): Width of those strips.\n"
         "    minimal_turn_angle (float): Smallest turn (degrees) at a vertex\n"
         "      for it to count as a corner.\n\n"
         "Returns:\n    list[Port]"},
        {"extrude", method_cast(component_extrude), METH_VARARGS | METH_KEYWORDS,
         "extrude(self, port_extension=0, heal=False, extrusion_tolerance=0, classification='optical', "
         "used_extrusions=None)\n--\n\n"
         "The component's tree as 3D structures, by the technology's extrusion\n"
         "specifications.\n\n"
         "Args:\n"
         "    port_extension (float): Length by which extended ports are\n"
         "      prolonged outwards, also added around the bounds.\n"
         "    heal (bool | float): Healing length for the masks; True uses\n"
         "      the configured tolerance.\n"
         "    extrusion_tolerance (float): Tolerance of the extruder; the\n"
         "      configured tolerance when not positive.\n"
         "    classification (str): 'optical' or 'electrical' media.\n"
         "    used_extrusions (list | None): Receives the extrusion\n"
         "      specifications that produced structures.\n\n"
         "Returns:\n    list[Polyhedron | Extruded | ConstructiveSolid]"},
    };
}

}  // namespace zelk::python
