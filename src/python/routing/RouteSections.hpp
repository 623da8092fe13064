#pragma once
// What the manhattan routing entry and its segment builder share: the route
// sections that Python factories make, kept once per call, and their
// placement port to port at the open ends of a route component.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "object/PyRef.hpp"
#include "component/Component.hpp"
#include "object/Settings.hpp"
#include "port/Port.hpp"

namespace zelk::python {

enum class SectionKind : int32_t { straight = 0, bend = 1, s_bend = 2 };

// A Python factory of route sections with its keyword dictionary (borrowed
// from the call's arguments) and the name its messages use.
struct SectionFactory {
    PyObject* function = nullptr;
    PyObject* kwargs = nullptr;
    const char* name = "";
};

// One call of the manhattan router: the route component, its two port
// names (start first), the factories and the sections made so far. The
// cache's references are released with it.
struct RouteSections {
    std::shared_ptr<Component> route;
    std::string start_name;
    std::string end_name;
    SectionFactory straight;
    SectionFactory bend;
    SectionFactory s_bend;
    Settings settings;
    struct Made {
        PyRef object;
        std::shared_ptr<Component> component;
    };
    // By (kind, length, offset, angle); unused fields are 0.
    std::map<std::tuple<int32_t, int64_t, int64_t, double>, Made> cache;
};

// Every field of `from` into `to` (ports cannot be assigned): properties,
// centre, input direction, bend radius, spec and both flags.
void assign_port(Port& to, const Port& from);

// The bend of `angle` degrees (positive turns left), made once per call;
// empty with a Python error.
std::shared_ptr<Component> make_bend_section(RouteSections& sections, double angle);
// A straight of `length` database units placed at `cursor`, forwards or
// backwards; nothing for a length of 0 or less. False with a Python error.
bool add_straight_section(RouteSections& sections, int64_t length, bool backwards, Port& cursor);
// An S bend of `length` shifting by `offset` to the left, placed forwards.
bool add_s_bend_section(RouteSections& sections, int64_t length, int64_t offset, Port& cursor);
// Appends a reference to `section` to the route and connects it to the
// cursor through the port named like the route's start port (forwards) or
// end port (backwards); the cursor becomes the section's far port.
bool place_route_section(RouteSections& sections, const std::shared_ptr<Component>& section, bool backwards,
                         Port& cursor);

// One leg of a manhattan route from the start cursor `from` to the end
// cursor `to` with bends `left` (+90) and `right` (-90) of radius `radius`;
// `top` for the last leg of a route without waypoints, which may set the
// extended flags of the route's ports. The final cursors go to `out_start`
// and `out_end`. False with a Python error.
bool route_segment(RouteSections& sections, const std::shared_ptr<Component>& left,
                   const std::shared_ptr<Component>& right, const Port& from, const Port& to, int64_t radius, bool top,
                   Port& out_start, Port& out_end);

}  // namespace zelk::python
