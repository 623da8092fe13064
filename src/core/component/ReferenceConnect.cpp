/*
 * Joins a port of a placed component to a target port by changing only the placement of the
 * reference. connect first settles from the two port specs whether a mirror is needed, then
 * mirrors, turns and shifts the reference in that order, asking placed_port before the turn and
 * again before the shift where the port lies. Coordinates are summed in 128 bits and checked
 * before they are narrowed, and a failing step brings the saved placement back.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "component/Component.hpp"
#include "port/Port.hpp"
#include "technology/PortSpec.hpp"

namespace zelk {

namespace {

bool fits(__int128 value) {
    return value >= std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max();
}

// Port `port` of the placed component as instance `index` shows it.
std::optional<Port> placed_port(const Reference& reference, const Port& port, uint64_t index, int64_t grid,
                                ErrorHandler& error) {
    Point offset = reference.repetition.offset(index, error);
    if (error.has_error()) return std::nullopt;
    // Two 64-bit values can leave the 64-bit range when added, as an origin of 2^63 - 1 and an
    // offset of 1 do, and signed overflow is undefined. The sum is therefore formed in 128 bits
    // and refused if it does not fit.
    __int128 x = static_cast<__int128>(reference.origin[0]) + offset[0];
    __int128 y = static_cast<__int128>(reference.origin[1]) + offset[1];
    if (!fits(x) || !fits(y)) {
        error.error("Reference origin out of range.");
        return std::nullopt;
    }
    return port.transformed({static_cast<int64_t>(x), static_cast<int64_t>(y)}, reference.x_reflection,
                            reference.rotation, reference.scaling, grid);
}

}  // namespace

bool Reference::connect(const std::string& port_name, const Port& target, uint64_t repetition_index,
                        const Settings& settings, ErrorHandler& error) {
    if (repetition_index >= repetition.size()) {
        error.error("Index larger than the number of repetitions in this reference.");
        return false;
    }
    const Port* port = nullptr;
    if (component) {
        auto found = component->ports.find(port_name);
        if (found != component->ports.end()) port = found->second.get();
    }
    if (!port) {
        error.error("Port not found in this reference's component (3D ports not included).");
        return false;
    }

    const auto& spec = port->spec;
    const auto& target_spec = target.spec;
    // A missing spec counts as not electrical, so an electrical port meeting one without a spec
    // draws this warning too.
    if ((spec && spec->is_electrical()) != (target_spec && target_spec->is_electrical()))
        error.warning("Incompatible connection between an electrical with an optical port.");
    // Placed by this reference, the port is inverted when exactly one of the
    // port and the placement is mirrored.
    const bool inverted = port->inverted != x_reflection;
    bool mirror = false;
    bool profiles_fit;
    if (!spec || !target_spec) {
        profiles_fit = !spec && !target_spec;
    } else if (target_spec->is_symmetric()) {
        profiles_fit = spec->profile_matches(*target_spec);
    } else if (spec->profile_matches(*target_spec)) {
        // This match needs the two ports to differ in inversion once joined: when they are equal,
        // mirroring flips the placed one.
        mirror = inverted == target.inverted;
        profiles_fit = true;
    } else if (spec->profile_matches(*target_spec->inverted())) {
        // Against the flipped profile the rule turns round: both must end up equal, so the mirror
        // is needed when they differ.
        mirror = inverted != target.inverted;
        profiles_fit = true;
    } else {
        profiles_fit = false;
    }
    if (!profiles_fit) error.warning("Connecting ports with incompatible specifications.");

    // The steps run on this reference; a failing one restores it.
    const Point saved_origin = origin;
    const double saved_rotation = rotation;
    const bool saved_reflection = x_reflection;
    // The steps report here and not in `error`, so that only their own failures, and not one the
    // caller's handler already holds, set off the restore.
    ErrorHandler step;
    auto fail = [&] {
        origin = saved_origin;
        rotation = saved_rotation;
        x_reflection = saved_reflection;
        error.error(step.message);
        return false;
    };

    if (mirror) {
        transform({0, 0}, true, 0, 1, step);
        if (step.has_error()) return fail();
    }
    std::optional<Port> placed = placed_port(*this, *port, repetition_index, settings.grid, step);
    if (!placed) return fail();
    // After the turn the port's direction is the target's plus 180. For a target at 270 and a port
    // at 0 the sum is 450, and the next line brings it to 90.
    double angle = target.input_direction - placed->input_direction + 180;
    if (angle >= 360) angle = target.input_direction - placed->input_direction - 180;
    rotate(angle, placed->center, step);
    if (step.has_error()) return fail();

    // Turning about the chosen instance's port moves the other instances'
    // ports (the spacing does not turn), so the port is placed again before
    // the final shift.
    std::optional<Port> turned = placed_port(*this, *port, repetition_index, settings.grid, step);
    if (!turned) return fail();
    __int128 dx = static_cast<__int128>(target.center[0]) - turned->center[0];
    __int128 dy = static_cast<__int128>(target.center[1]) - turned->center[1];
    if (!fits(dx) || !fits(dy)) {
        step.error("Reference origin out of range.");
        return fail();
    }
    translate({static_cast<int64_t>(dx), static_cast<int64_t>(dy)}, step);
    if (step.has_error()) return fail();
    return true;
}

}  // namespace zelk
