// The module function _route: fills a two-port route component with a
// manhattan waveguide from its first port through optional waypoints to its
// second, out of sections that Python factories make.
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "component/ComponentObject.hpp"
#include "object/ConfigObject.hpp"
#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "geometry/GeometryConverters.hpp"
#include "object/Registry.hpp"
#include "object/TextStream.hpp"
#include "routing/RouteSections.hpp"
#include "solid/SolidConverters.hpp"

namespace zelk::python {

namespace {

// Changes the point in place, with a separate step for each axis that depends on the direction.
void snap_center(Point& center, double direction, int64_t grid) {
    const auto steps = Port::snap_steps(direction, grid);
    center = {Port::snap(center[0], steps[0]), Port::snap(center[1], steps[1])};
}

// The turn that brings a direction onto the nearest multiple of 90 degrees,
// negated: in (-45, 45].
double misalignment(double direction) {
    // fmod keeps the sign of the direction, so both ends of its range need folding: 100 gives 10,
    // 80 gives -10 and -80 gives 10.
    double r = std::fmod(direction, 90.0);
    if (r > 45)
        r -= 90;
    else if (r <= -45)
        r += 90;
    return r;
}

// Component of d along the direction q * 90 degrees. The mask wraps q, so passing q + 1 gives the
// component to the left even for q = 3. With d = (30, 10) and q = 1, forward is 10 and left is
// -30, which means 30 to the right.
int64_t forward(const Point& d, int q) {
    switch (q & 3) {
        case 0:
            return d[0];
        case 1:
            return d[1];
        case 2:
            return -d[0];
        default:
            return -d[1];
    }
}

// Direction of travel through a waypoint left to the router, from the
// cursor's travel and the positions of the waypoint and of the point after
// it; false with ValueError for a cursor off the quadrants.
bool automatic_direction(const Port& cursor, const Point& waypoint, const Point& next, int64_t radius,
                         int64_t grid, double& direction) {
    const double travel = cursor.input_direction + 180;
    const double turns = std::round(travel / 90);
    // Written as a negated comparison so that a NaN direction is rejected too.
    if (!(std::fabs(turns * 90 - travel) < 1e-16)) {
        PyErr_SetString(PyExc_ValueError, "Internal routing received non-manhattan port direction.");
        return false;
    }
    // The remainder is taken while still a double, so many full turns cannot overflow the int.
    // Negative turns wrap: -1 becomes 3.
    int q = static_cast<int>(std::fmod(turns, 4.0));
    if (q < 0) q += 4;
    const Point to_waypoint{waypoint[0] - cursor.center[0], waypoint[1] - cursor.center[1]};
    const Point to_next{next[0] - waypoint[0], next[1] - waypoint[1]};
    // a and b are the distances ahead and to the left from the cursor to the waypoint; c and e are
    // the same from the waypoint to the next point, still measured along the cursor's travel.
    const int64_t a = forward(to_waypoint, q), b = forward(to_waypoint, q + 1);
    const int64_t c = forward(to_next, q), e = forward(to_next, q + 1);
    const int64_t R = radius;
    const int64_t abs_b = b < 0 ? -b : b;
    // Length an S bend needs for the sideways distance, rounded up to the grid. It is consulted
    // only where abs_b is at most 2 * R; beyond 4 * R the fabs merely keeps a NaN from reaching
    // the integer cast.
    const auto L = static_cast<int64_t>(
        std::ceil(std::sqrt(std::fabs(4.0 * R - static_cast<double>(abs_b)) * static_cast<double>(abs_b)) /
                  static_cast<double>(grid)) * static_cast<double>(grid));
    // True when an S bend alone can reach the waypoint without a change of direction.
    const bool fits = abs_b < R && a >= L;
    // Nonzero only if the waypoint and the point after it lie off to the same side: 1 for left, -1
    // for right.
    const int side = (b > 0 && e > 0) ? 1 : (b < 0 && e < 0) ? -1 : 0;
    double added = 0;
    if (fits) {
        // Turns early when the next point is not more than a radius further ahead. With R = 10,
        // grid 1, a = 50, b = 4 and e = 30, c = 5 turns left by 90, while c = 20 keeps going
        // straight.
        if (side != 0 && a >= R && c <= R) added = 90.0 * side;
    } else if (side != 0) {
        // A quarter turn needs a radius of room both ahead and sideways, or a sideways distance of
        // three radii if the next point is not behind. With R = 10, a = 5, b = 30 and c = 0 it
        // turns by 90; with b = 20 it arrives reversed.
        added = (std::min(a, abs_b) >= R || (c >= 0 && abs_b >= 3 * R)) ? 90.0 * side : 180;
    } else if (std::min(a, abs_b) < R) {
        added = 180;
    } else if (c >= R && (a <= 2 * R || (abs_b <= 2 * R && a >= L))) {
        // The next point is well ahead, so the waypoint is crossed in the original direction after
        // a sideways shift.
        added = 0;
    } else {
        added = b > 0 ? 90 : -90;
    }
    // Not normalized: the result lies between -90 and 450.
    direction = q * 90.0 + added;
    return true;
}

// The warning when a leg ends with its cursors apart; false when it became
// an exception.
bool check_joint(const Port& a, const Port& b) {
    if (a.is_connected_to(b)) return true;
    TextStream text;
    text << "Routing unable to connect the required ports. Disconnection between ports at "
         << Vec2{to_user_units(a.center[0]), to_user_units(a.center[1])} << " and "
         << Vec2{to_user_units(b.center[0]), to_user_units(b.center[1])} << ".";
    // PyErr_WarnEx returns -1 when warning filters turn the warning into an exception. Otherwise
    // routing goes on despite the gap.
    return PyErr_WarnEx(PyExc_RuntimeWarning, text.str().c_str(), 3) == 0;
}

// (x, y, angle) per waypoint: an (N, 3) array or a sequence of 3-number
// sequences.
bool waypoints_from_python(PyObject* object, std::vector<Vector<double, 3>>& out) {
    if (object == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'waypoints' cannot be 'None'.");
        return false;
    }
    // Strings pass PySequence_Check, so they are excluded by hand.
    PyRef items =
        fast_sequence(object, "'waypoints' must be a sequence.", PySequence_Check(object) && !PyUnicode_Check(object));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    if (!reserve_items(out, count, "waypoints")) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Vector<double, 3> point = vector3_from_python(PySequence_Fast_GET_ITEM(items.get(), i), "waypoints", true);
        // The vector comes back by value, so a pending exception is the only sign of failure.
        if (PyErr_Occurred()) {
            raise_conversion_error(PyExc_RuntimeError, "Error parsing item 'waypoints[%zd]'.", i);
            return false;
        }
        out.push_back(point);
    }
    return true;
}

// Validates the arguments, copies both ports into cursors, bends those onto the quadrants where
// needed, then routes one leg per waypoint and a last leg to the end. Each failure returns null at
// once, without undoing sections placed before it.
PyObject* route_function(PyObject*, PyObject* args) {
    if (PyTuple_GET_SIZE(args) != 9) {
        PyErr_SetString(PyExc_RuntimeError, "Expected 9 arguments.");
        return nullptr;
    }
    PyObject* component_object = PyTuple_GET_ITEM(args, 0);
    if (!is_component(component_object)) {
        PyErr_SetString(PyExc_TypeError, "Argument 'component' must be a Component instance.");
        return nullptr;
    }
    if (!core_of<Component>(component_object)) return nullptr;
    RouteSections sections;
    sections.route = as_core_object<Component>(component_object)->core;
    if (sections.route->ports.size() != 2) {
        PyErr_SetString(PyExc_TypeError, "Component expected to have 2 ports.");
        return nullptr;
    }
    // The container's own order decides the roles: its first port is the start, its second the
    // end.
    std::shared_ptr<Port> start_port = sections.route->ports.begin()->second;
    std::shared_ptr<Port> end_port = std::next(sections.route->ports.begin())->second;
    if (!start_port || !end_port) {
        PyErr_SetString(PyExc_TypeError, "Component expected to have 2 ports.");
        return nullptr;
    }
    if (!guarded([&] {
            sections.start_name = sections.route->ports.begin()->first;
            sections.end_name = std::next(sections.route->ports.begin())->first;
        }))
        return nullptr;

    const double radius_value = PyFloat_AsDouble(PyTuple_GET_ITEM(args, 1));
    // -1.0 is also a valid float, so only a pending exception marks failure; a real -1.0 goes on
    // to the negative check below.
    if (radius_value == -1.0 && PyErr_Occurred()) {
        raise_conversion_error(PyExc_TypeError, "Argument 'radius' must be a float.");
        return nullptr;
    }
    int64_t radius = 0;
    if (!to_database_units(radius_value, "radius", radius)) return nullptr;
    if (radius < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'radius' cannot be negative.");
        return nullptr;
    }
    std::vector<Vector<double, 3>> waypoints;
    if (!waypoints_from_python(PyTuple_GET_ITEM(args, 2), waypoints)) return nullptr;

    SectionFactory* factories[] = {&sections.straight, &sections.bend, &sections.s_bend};
    const char* names[] = {"straight_fn", "bend_fn", "s_bend_fn"};
    const char* kwarg_names[] = {"straight_kwargs", "bend_kwargs", "s_bend_kwargs"};
    for (int i = 0; i < 3; ++i) {
        // Functions and dictionaries alternate from index 3: 3 and 4 for straights, 5 and 6 for
        // bends, 7 and 8 for S bends. The three arrays above must keep this order.
        PyObject* function = PyTuple_GET_ITEM(args, 3 + 2 * i);
        PyObject* kwargs = PyTuple_GET_ITEM(args, 4 + 2 * i);
        if (!PyCallable_Check(function)) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' must be callable.", names[i]);
            return nullptr;
        }
        if (!PyDict_Check(kwargs)) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' must be a dictionary.", kwarg_names[i]);
            return nullptr;
        }
        *factories[i] = {function, kwargs, names[i]};
    }
    sections.settings = current_settings();
    const int64_t grid = sections.settings.grid;

    // Cursors face back into the placed sections.
    Port start(*start_port), end(*end_port);
    for (Port* cursor : {&start, &end}) {
        cursor->input_direction -= 180;
        cursor->inverted = !cursor->inverted;
    }
    // Ends off the quadrants get a bend onto the nearest one first.
    const double r1 = misalignment(start.input_direction + 180);
    if (!std::isnan(r1) && std::fabs(r1) >= 1e-16) {
        // The bend undoes the misalignment: travel at 100 degrees gives r1 = 10 and a bend of -10,
        // back to 90.
        std::shared_ptr<Component> bend = make_bend_section(sections, -r1);
        if (!bend || !place_route_section(sections, bend, false, start)) return nullptr;
    }
    const double r2 = misalignment(end.input_direction + 180);
    if (!std::isnan(r2) && std::fabs(r2) >= 1e-16) {
        // The sign is opposite to the one at the start because the route runs through this bend
        // towards the end port, and a bend travelled backwards turns the other way.
        std::shared_ptr<Component> bend = make_bend_section(sections, r2);
        if (!bend || !place_route_section(sections, bend, true, end)) return nullptr;
    }
    // Both quarter bends are made once, even if no turn turns out to be needed, and are handed to
    // each leg.
    std::shared_ptr<Component> left = make_bend_section(sections, 90);
    if (!left) return nullptr;
    std::shared_ptr<Component> right = make_bend_section(sections, -90);
    if (!right) return nullptr;

    std::optional<Port> joint_a, joint_b;
    if (!guarded([&] {
            joint_a.emplace(Point{0, 0}, 0.0, 0, start.spec, false, false, grid);
            joint_b.emplace(Point{0, 0}, 0.0, 0, start.spec, false, false, grid);
        }))
        return nullptr;
    for (size_t i = 0; i < waypoints.size(); ++i) {
        const Vector<double, 3>& w = waypoints[i];
        Point position;
        if (!to_database_units(Vec2{w[0], w[1]}, "waypoints", position)) return nullptr;
        double direction = w[2];
        // A negative angle leaves the direction to the router, so an explicit -90 has to be given
        // as 270. The choice looks ahead to the following waypoint, or to the end cursor after the
        // last one.
        if (w[2] < 0) {
            Point next = end.center;
            if (i + 1 < waypoints.size() &&
                !to_database_units(Vec2{waypoints[i + 1][0], waypoints[i + 1][1]}, "waypoints", next))
                return nullptr;
            if (!automatic_direction(start, position, next, radius, grid, direction)) return nullptr;
        }
        std::optional<Port> waypoint;
        // The waypoint stands in as the end of this leg, so it takes the start's profile and the
        // opposite inversion.
        if (!guarded([&] { waypoint.emplace(position, direction, 0, start.spec, false, !start.inverted, grid); }))
            return nullptr;
        if (!route_segment(sections, left, right, start, *waypoint, radius, false, *joint_a, *joint_b)) return nullptr;
        if (!check_joint(*joint_a, *joint_b)) return nullptr;
        Point moved = waypoint->center;
        // Must come before the direction is replaced below, since the snapping uses the one start
        // holds now.
        snap_center(moved, start.input_direction, grid);
        start.center = moved;
        // Turned by 180 so that the cursor faces back again and the next leg travels in the
        // waypoint's direction.
        start.input_direction = direction + 180;
        start.inverted = !waypoint->inverted;
    }
    // The flag is true only when this single leg is the whole route.
    if (!route_segment(sections, left, right, start, end, radius, waypoints.empty(), *joint_a, *joint_b))
        return nullptr;
    if (!check_joint(*joint_a, *joint_b)) return nullptr;
    return Py_NewRef(component_object);
}

// CPython function objects keep pointers to their table entries, so the table needs static
// storage; the null entry ends it.
PyMethodDef route_methods[] = {
    {"_route", route_function, METH_VARARGS,
     "_route(component, radius, waypoints, straight_fn, straight_kwargs, bend_fn, bend_kwargs, s_bend_fn, "
     "s_bend_kwargs)\n--\n\nInternal use."},
    {nullptr, nullptr, 0, nullptr},
};

RegisterFunctions route_registration(route_methods);

}  // namespace

}  // namespace zelk::python
