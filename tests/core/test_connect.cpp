// Connecting a reference's port to a target port: turning, shifting, array
// instances, mirroring by profile, warnings and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "component/Component.hpp"
#include "component/Reference.hpp"
#include "port/Port.hpp"
#include "technology/ElectricalSpec.hpp"
#include "technology/Technology.hpp"

using namespace zelk;

namespace {

const Settings settings;

// One profile at `offset` from the axis: asymmetric unless the offset is 0.
std::shared_ptr<PortSpec> spec_with(int64_t offset, int64_t width = 50000, bool electrical = false) {
    // Every spec made here names its profile "a" and places it on layer (1, 0), so two specs
    // differ just in offset, width and the electrical part. Those differences alone decide between
    // mirroring, warning and a plain connection.
    auto spec = std::make_shared<PortSpec>();
    spec->width = width;
    spec->set_limits(0, 20000);
    spec->path_profiles.emplace("a", PathProfile{10000, offset, {1, 0}});
    if (electrical) spec->electrical_spec = std::make_shared<ElectricalSpec>();
    return spec;
}

Port port_at(Point center, double direction, std::shared_ptr<PortSpec> spec, bool inverted = false) {
    return Port(center, direction, 0, std::move(spec), true, inverted, settings.grid);
}

// A component with port "P" at (2, 1) µm.
std::shared_ptr<Component> with_port(double direction, std::shared_ptr<PortSpec> spec, bool inverted = false) {
    // The port sits away from the component's origin, so turning the reference also moves the
    // port. The shift has to be worked out after the turn.
    auto c = std::make_shared<Component>("c", std::make_shared<Technology>());
    c->ports["P"] = std::make_shared<Port>(port_at({200000, 100000}, direction, std::move(spec), inverted));
    return c;
}

// Port "P" as instance `index` of `r` shows it.
Port placed(const Reference& r, uint64_t index) {
    // Recomputes the port's position from the reference's fields, independently of connect. The
    // array offset is added to the origin as it is, without turning or mirroring it, while the
    // port itself goes through the whole placement.
    ErrorHandler error;
    Point offset = r.repetition.offset(index, error);
    return r.component->ports.at("P")->transformed({r.origin[0] + offset[0], r.origin[1] + offset[1]},
                                                   r.x_reflection, r.rotation, r.scaling, settings.grid);
}

// Brings an angle into 0 to 360, with 360 excluded. fmod keeps the sign, so -90 gives -90, then
// 270 after adding 360; the outer fmod turns a sum of 360 back into 0.
double turn(double angle) { return std::fmod(std::fmod(angle, 360) + 360, 360); }

struct ConnectCase {
    double port_direction;
    double target_direction;
    double start_rotation;
    Repetition repetition;
    uint64_t index;
    double expected_rotation;
};

}  // namespace

TEST(ReferenceConnect, PortMeetsTargetFacingIt) {
    // The expected rotation is the target direction + 180 - the port direction, modulo 360,
    // whatever the start rotation was. For a port at 90 and a target at 0 that is 90; for the
    // reference starting at 45, 90 + 180 - 0 = 270.
    const ConnectCase cases[] = {
        {0, 0, 0, {}, 0, 180},
        {90, 0, 0, {}, 0, 90},
        {0, 270, 0, {}, 0, 90},  // 270 + 180 wraps to 90
        {0, 30, 0, {}, 0, 210},
        // Array instances other than the first, on a turned reference: the
        // spacing stays in the parent's frame while the reference turns.
        {0, 90, 0, {3, 1, {1000000, 0}}, 2, 270},
        {0, 90, 45, {2, 3, {1000000, 500000}}, 5, 270},
        {180, 0, 90, {1, 4, {0, 700000}}, 3, 0},
    };
    for (const auto& c : cases) {
        Reference r(with_port(c.port_direction, spec_with(0)), {300000, -400000}, c.start_rotation, 1, false,
                    c.repetition);
        Port target = port_at({1000000, 2000000}, c.target_direction, spec_with(0));
        ErrorHandler error;
        ASSERT_TRUE(r.connect("P", target, c.index, settings, error)) << error.message;
        EXPECT_EQ(error.level, ErrorHandler::none);
        EXPECT_NEAR(r.rotation, c.expected_rotation, 1e-9) << c.port_direction << " " << c.target_direction;
        EXPECT_FALSE(r.x_reflection);
        Port p = placed(r, c.index);
        // The centre must match exactly, as it is made of integers, while the angles are compared
        // with a tolerance.
        EXPECT_EQ(p.center, target.center) << c.index;
        EXPECT_NEAR(turn(p.input_direction - target.input_direction), 180, 1e-9);
    }
}

TEST(ReferenceConnect, RefusalsLeaveTheReferenceUnchanged) {
    Port target = port_at({0, 0}, 0, spec_with(0));
    struct Case {
        Repetition repetition;
        const char* port_name;
        uint64_t index;
        // With zero columns even index 0 is too large, and with two instances the highest valid
        // index is 1. The last row has a valid index and fails on the name.
        const char* message;
    } cases[] = {
        {{0, 1, {0, 0}}, "P", 0, "Index larger than the number of repetitions in this reference."},
        {{2, 1, {100000, 0}}, "P", 2, "Index larger than the number of repetitions in this reference."},
        {{}, "Q", 0, "Port not found in this reference's component (3D ports not included)."},
    };
    for (const auto& c : cases) {
        Reference r(with_port(0, spec_with(0)), {100, 200}, 30, 1, false, c.repetition);
        ErrorHandler error;
        EXPECT_FALSE(r.connect(c.port_name, target, c.index, settings, error));
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(r.origin, (Point{100, 200}));
        EXPECT_EQ(r.rotation, 30);
    }

    // Without a component there is no port to find.
    Reference empty;
    ErrorHandler error;
    EXPECT_FALSE(empty.connect("P", target, 0, settings, error));
    EXPECT_EQ(error.message, "Port not found in this reference's component (3D ports not included).");

    // A failing turn undoes the mirroring made before it.
    Reference mirrored(with_port(0, spec_with(5000)), {100, 200}, 30);
    Port bad = port_at({0, 0}, 0, spec_with(5000));
    bad.input_direction = std::nan("");
    ErrorHandler turn_error;
    EXPECT_FALSE(mirrored.connect("P", bad, 0, settings, turn_error));
    EXPECT_EQ(turn_error.message, "Rotation must be a finite number.");
    EXPECT_FALSE(mirrored.x_reflection);
    EXPECT_EQ(mirrored.origin, (Point{100, 200}));
    EXPECT_EQ(mirrored.rotation, 30);

    // A shift beyond the coordinate range is refused as a whole.
    Reference far(with_port(180, spec_with(0)), {0, 0});
    // Port and target already face each other (180 against 0), so only the shift remains. It would
    // be (max - 100) - (min + 1200000), which does not fit into int64_t.
    Port distant = port_at({std::numeric_limits<int64_t>::max() - 100, 0}, 0, spec_with(0));
    ErrorHandler range;
    far.origin = {std::numeric_limits<int64_t>::min() + 1000000, 0};
    EXPECT_FALSE(far.connect("P", distant, 0, settings, range));
    EXPECT_EQ(range.message, "Reference origin out of range.");
    EXPECT_EQ(far.origin, (Point{std::numeric_limits<int64_t>::min() + 1000000, 0}));
    EXPECT_EQ(far.rotation, 0);
}

TEST(ReferenceConnect, MirrorsOnlyWhereTheProfilesAskForIt) {
    // Turning the port to face the target carries an offset to the other side of the axis.
    // Profiles at +5000 on both sides therefore meet only after a mirror, while +5000 against
    // -5000 already fits. A difference between the inverted flags swaps both answers.
    struct Case {
        int64_t port_offset;
        bool port_inverted;
        int64_t target_offset;
        bool target_inverted;
        bool mirrored;
    } cases[] = {
        {0, false, 0, false, false},          // symmetric target: never mirrored
        {0, true, 0, false, false},
        {5000, false, 5000, false, true},     // direct match, equal flags
        {5000, true, 5000, false, false},     // direct match, flags differ
        {5000, false, -5000, false, false},   // matches the inverted target, equal flags
        {5000, false, -5000, true, true},     // matches the inverted target, flags differ
    };
    for (const auto& c : cases) {
        Reference r(with_port(0, spec_with(c.port_offset), c.port_inverted), {0, 0}, 30);
        Port target = port_at({500000, 0}, 0, spec_with(c.target_offset), c.target_inverted);
        ErrorHandler error;
        ASSERT_TRUE(r.connect("P", target, 0, settings, error));
        EXPECT_EQ(error.level, ErrorHandler::none) << error.message;
        EXPECT_EQ(r.x_reflection, c.mirrored) << c.port_offset << " " << c.target_offset;
        Port p = placed(r, 0);
        EXPECT_EQ(p.center, target.center);
        EXPECT_NEAR(turn(p.input_direction - target.input_direction), 180, 1e-9);

        // Connecting again changes nothing: no turn and no second mirror.
        Reference again = r;
        ASSERT_TRUE(r.connect("P", target, 0, settings, error));
        EXPECT_EQ(r.x_reflection, again.x_reflection);
        EXPECT_EQ(r.origin, again.origin);
        EXPECT_NEAR(r.rotation, again.rotation, 1e-9);
    }
}

TEST(ReferenceConnect, IncompatibleConnectionsWarnOnceAndStillPlace) {
    Reference r(with_port(0, spec_with(5000, 80000, true)), {0, 0});
    Port target = port_at({500000, 0}, 0, spec_with(5000));
    ErrorHandler error;
    ASSERT_TRUE(r.connect("P", target, 0, settings, error));
    // The same handler receives both calls, yet the list below holds each message once: a repeated
    // warning is not added again.
    ASSERT_TRUE(r.connect("P", target, 0, settings, error));
    EXPECT_EQ(error.level, ErrorHandler::warning_level);
    EXPECT_EQ(error.warnings,
              (std::vector<std::string>{"Incompatible connection between an electrical with an optical port.",
                                        "Connecting ports with incompatible specifications."}));
    // Equal offsets and flags would call for a mirror, but the widths (80000 and 50000) and the
    // electrical part differ, so the profiles are not consulted for it.
    EXPECT_FALSE(r.x_reflection);  // unfitting profiles are never mirrored
    EXPECT_EQ(placed(r, 0).center, target.center);
}
