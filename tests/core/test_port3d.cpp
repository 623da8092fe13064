// 3D ports and their modes: placement, comparisons, reflection, the
// axis-aligned plane, beam evaluation and the text and SVG forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry/Rectangle.hpp"
#include "medium_support.hpp"
#include "object/DeepCopyMap.hpp"
#include "port/Port3D.hpp"

using namespace zelk;

namespace {

using Vec3 = std::array<double, 3>;
using Center = std::array<int64_t, 3>;

// Port centres below are snapped with these settings, which leave multiples of 50 unchanged.
// Centres that are expected back exactly, such as 100, 200 or 300, are therefore multiples of 50.
const Settings defaults{};

// Each call builds a new mode, so two ports made here share no mode object and any equality found
// between them rests on values. The vector may have any length, since the port constructor
// normalises it.
std::shared_ptr<Port3D> gaussian_port(Center c, Vec3 v, double position = 0, double angle = 0,
                                      double tolerance = 1e-3) {
    return std::make_shared<Port3D>(c, v, std::make_shared<GaussianMode>(250000, position, angle, tolerance), defaults);
}

// The size and limits are in the integer length unit, of which 100000 print as 1 in the text
// forms. The width and height differ so that a swap of the two shows up in the plane and text
// tests.
std::shared_ptr<FiberMode> fiber_mode(std::vector<FiberMode::Entry> entries = {}) {
    auto mode = std::make_shared<FiberMode>();
    mode->size = {300000, 200000};
    mode->extrusion_limits = {-100000, 100000};
    mode->cross_section = std::move(entries);
    return mode;
}

std::shared_ptr<Rectangle> rectangle_at(int64_t x) {
    return std::make_shared<Rectangle>(Point{x, 0}, Point{400, 200}, 0.0);
}

// The tolerance is relative above 1 and absolute below it: 300000 may be off by 3e-7, while 0.6 or
// 0 may be off by 1e-12. A purely relative bound would demand exact zeros from rotated vectors.
void expect_vector(const Vec3& got, const Vec3& want) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::fabs(want[i]))) << i;
}

}  // namespace

// Reflection negates the waist position and the polarization angle and keeps the radius and
// tolerance, so applying it twice must give back the starting mode.
TEST(PortMode, GaussianReflectionAndAngleComparisons) {
    const GaussianMode mode(250000, 300, 20, 0.01);
    ErrorHandler error;
    auto once = mode.reflected(defaults, error);
    const auto& r = static_cast<const GaussianMode&>(*once);
    EXPECT_EQ(r.waist_radius, 250000);
    EXPECT_EQ(r.waist_position, -300);
    EXPECT_EQ(r.polarization_angle, -20);
    EXPECT_EQ(r.field_tolerance, 0.01);
    EXPECT_TRUE(*once->reflected(defaults, error) == mode);

    struct Case {
        double a, b;
        bool match;
    };
    // Angles compare modulo a full turn. 370 and -350 each differ from 10 by 360 and match, while
    // 190 is only a half turn away, which reverses the sign of the field, and must stay distinct.
    for (const Case& c : {Case{10, 370, true}, Case{10, -350, true}, Case{10, 190, false}}) {
        const GaussianMode a(1000, 0, c.a), b(1000, 0, c.b);
        EXPECT_EQ(PortMode::matches(a, b), c.match) << c.a << " " << c.b;
        EXPECT_EQ(a == b, c.match) << c.a << " " << c.b;
    }
    // The field tolerance takes part in equality only.
    const GaussianMode loose(1000, 0, 0, 0.1), tight(1000, 0, 0, 0.01);
    EXPECT_TRUE(PortMode::matches(loose, tight));
    EXPECT_FALSE(loose == tight);
    // Modes of different kinds compare as unequal instead of raising an error, so a caller may
    // compare two ports without checking their kinds first.
    EXPECT_FALSE(PortMode::matches(loose, FiberMode()));
}

TEST(PortMode, FiberReflectionMirrorsEachStructureOnceAndSharesMedia) {
    auto medium = fake_medium("core");
    auto shared = rectangle_at(100000);
    // The same structure in two entries: mirrored once, so both entries
    // still hold its mirror image.
    auto mode = fiber_mode({{shared, medium}, {rectangle_at(5000), medium}, {shared, medium}});
    ErrorHandler error;
    auto reflected = mode->reflected(defaults, error);
    ASSERT_TRUE(error.ok()) << error.message;
    const auto& r = static_cast<const FiberMode&>(*reflected);
    ASSERT_EQ(r.cross_section.size(), 3u);
    // Pointers are compared here, not values: entries 0 and 2 must hold one and the same mirrored
    // object, and the next check makes sure it is not the original.
    EXPECT_EQ(r.cross_section[0].first, r.cross_section[2].first);
    EXPECT_NE(r.cross_section[0].first, shared);
    // Mirroring negates x about the centre of the mode, so 100000 becomes -100000 and 5000 becomes
    // -5000. The two entries use different offsets so that a mix-up between them would show.
    EXPECT_EQ(static_cast<const Rectangle&>(*r.cross_section[0].first).center(), (Point{-100000, 0}));
    EXPECT_EQ(static_cast<const Rectangle&>(*r.cross_section[1].first).center(), (Point{-5000, 0}));
    // The source mode may share its structures with other ports, so reflection has to work on new
    // objects and leave the original rectangle where it was.
    EXPECT_EQ(shared->center(), (Point{100000, 0}));
    for (const auto& entry : r.cross_section) EXPECT_EQ(entry.second, medium);
    EXPECT_FALSE(*reflected == *mode);
    // The second reflection creates yet another set of rectangles, so this equality can hold only
    // if structures are compared by value and not by pointer.
    EXPECT_TRUE(*reflected->reflected(defaults, error) == *mode);

    // Deep copies copy a shared structure once; media stay shared.
    DeepCopyMap memo;
    auto clone = mode->clone(memo);
    const auto& c = static_cast<const FiberMode&>(*clone);
    EXPECT_EQ(c.cross_section[0].first, c.cross_section[2].first);
    EXPECT_NE(c.cross_section[0].first, shared);
    EXPECT_EQ(c.cross_section[0].second, medium);
    EXPECT_TRUE(*clone == *mode);
}

// The extrusion limits count for equality but not for matching, whereas the medium and the target
// index count for both. Each step starts from a fresh copy of the first mode, so one changed field
// at a time decides the outcome.
TEST(PortMode, FiberComparisonsLeaveLimitsToEquality) {
    auto a = fiber_mode({{rectangle_at(0), fake_medium("a")}});
    auto b = std::static_pointer_cast<FiberMode>(a->copy());
    b->extrusion_limits = {-1, 1};
    EXPECT_TRUE(PortMode::matches(*a, *b));
    EXPECT_FALSE(*a == *b);
    b = std::static_pointer_cast<FiberMode>(a->copy());
    b->cross_section[0].second = fake_medium("b");
    EXPECT_FALSE(PortMode::matches(*a, *b));
    b = std::static_pointer_cast<FiberMode>(a->copy());
    b->cross_section[0].first = rectangle_at(0);  // another object, equal
    EXPECT_TRUE(*a == *b);
    // The target index is compared without a tolerance: even 1e-12 against the default 0 is a
    // mismatch.
    b->target_neff = 1e-12;
    EXPECT_FALSE(PortMode::matches(*a, *b));
}

// Lengths are printed divided by 100000, so a waist of 250000 reads 2.5 and a size of 300000 by
// 200000 reads (3, 2). The field tolerance is a plain ratio and is printed as it is.
TEST(PortMode, Texts) {
    EXPECT_EQ(GaussianMode(250000).str(),
              "waist_radius=2.5, waist_position=0, polarization_angle=0, field_tolerance=0.001");
    FiberMode empty;
    EXPECT_EQ(empty.str(),
              "size=(0, 0), extrusion_limits=(0, 0), cross_section=[], num_modes=1, added_solver_modes=0, "
              "target_neff=0, polarization=\"\"");
    auto mode = fiber_mode({{rectangle_at(0), fake_medium("si")}});
    // Polarization is stored as a number and printed as a name: 2 gives TM, while the default in
    // the empty mode above gives an empty string.
    mode->polarization = 2;
    const std::string text = mode->str();
    EXPECT_NE(text.find("size=(3, 2), extrusion_limits=(-1, 1), cross_section=[(Rectangle("), std::string::npos) << text;
    EXPECT_NE(text.find(", Fake(si))], num_modes=1"), std::string::npos) << text;
    EXPECT_NE(text.find("polarization=\"TM\""), std::string::npos) << text;
}

TEST(GaussianMode, BeamValues) {
    const GaussianMode at_plane(250000);
    // The field is relative to its peak, so at the waist centre it is exactly 1 whatever the
    // frequency. The absolute amplitudes come from normalization().
    EXPECT_NEAR(std::abs(at_plane.field(0, 0, 2e14, 1) - std::complex<double>(1, 0)), 0, 1e-15);
    const auto [e, h] = at_plane.normalization(1);
    // This amplitude gives the beam unit power. The squared field exp(-2r²/w²) integrates to
    // πw²/2, and e²/(2·z0) times that area is 1 when e = (2/w)·sqrt(z0/π).
    EXPECT_DOUBLE_EQ(e, 2.0 / 250000 * std::sqrt(GaussianMode::z0 / std::numbers::pi));
    EXPECT_DOUBLE_EQ(h, e / GaussianMode::z0);
    // The medium enters through its index, the square root of the permittivity: 2.25 gives 1.5,
    // and the magnetic amplitude grows by that factor relative to the electric one.
    EXPECT_DOUBLE_EQ(at_plane.normalization(2.25).second, at_plane.normalization(2.25).first * 1.5 / GaussianMode::z0);

    // A waist in front of the plane: real and positive at the centre, with
    // the magnitude of the beam radius there.
    const GaussianMode ahead(250000, 2000000);
    const double f = 2e14;
    // This is the Rayleigh range k·w²/2, with k = 2πf/c0 for permittivity 1. On the axis the
    // magnitude falls as 1/sqrt(1 + (z/zr)²), which is the expected value below for a waist
    // 2000000 away.
    const double zr = 0.5 * (2 * std::numbers::pi * f / GaussianMode::c0) * 250000.0 * 250000.0;
    const auto centre = ahead.field(0, 0, f, 1);
    EXPECT_NEAR(centre.imag(), 0, 1e-14);
    EXPECT_NEAR(centre.real(), 1 / std::sqrt(1 + (2000000 / zr) * (2000000 / zr)), 1e-14);
}

TEST(GaussianMode, TransverseExtents) {
    const GaussianMode mode(250000, 0, 0, 1e-3);
    // The half extent is the radius at which exp(-r²/w²) falls to the tolerance. For 1e-3 this is
    // 250000 · sqrt(6.908), about 657065, and the extents returned are full widths, hence the
    // factor 2.
    const double a = 250000 * std::sqrt(-std::log(1e-3));
    const std::vector<double> f{2e14}, eps{1};
    auto [e0, e1] = mode.transverse_extents(f, eps, 0, 0);
    EXPECT_NEAR(e0, 2 * a, 1e-6);
    EXPECT_NEAR(e1, 2 * a, 1e-6);
    // With no frequencies there is no beam radius to compute, so the extents are zero and not an
    // error. The plane tests for ports rely on this when they pass empty lists.
    EXPECT_EQ(mode.transverse_extents({}, {}, 0, 0), (std::pair<double, double>{0, 0}));
    // A tilted beam reaches farther along the tilt only.
    auto [t0, t1] = mode.transverse_extents(f, eps, 30, 0);
    EXPECT_GT(t0, 2 * a);
    EXPECT_NEAR(t1, 2 * a, 1e-6);
    // The largest beam over the frequencies sets the extent.
    const GaussianMode ahead(250000, 5000000, 0, 1e-3);
    // Away from the waist a lower frequency spreads more, so 1e14 must set the result and exceed
    // the extent at 2e14, although 3e14 in the same list gives a narrower beam.
    const std::vector<double> two{1e14, 3e14}, ones{1, 1};
    EXPECT_GT(ahead.transverse_extents(two, ones, 0, 0).first, ahead.transverse_extents(f, eps, 0, 0).first);
}

// The size is laid out on the plane normal to the given axis, with a zero in the axis component.
// The second value is the extra length that a tilted port needs along that axis, and it is zero
// without tilt.
TEST(FiberMode, AxisAlignedSize) {
    FiberMode mode;
    mode.size = {300000, 200000};
    auto [size, length] = mode.axis_aligned_size({0, 0, 1}, 2);
    expect_vector(size, {300000, 200000, 0});
    EXPECT_EQ(length, 0);
    const double t = 10 * std::numbers::pi / 180;
    auto [tilted, tilted_length] = mode.axis_aligned_size({std::sin(t), 0, std::cos(t)}, 2);
    // The length is the second size times the tangent of the tilt, rounded to an integer: 200000 ·
    // tan(10°) is about 35265.4 and gives 35265.
    EXPECT_EQ(tilted_length, std::llround(200000 * std::tan(t)));
    EXPECT_EQ(tilted[2], 0);
    auto [along_x, x_length] = mode.axis_aligned_size({1, 0, 0}, 0);
    expect_vector(along_x, {0, 300000, 200000});
    EXPECT_EQ(x_length, 0);
}

TEST(Port3D, ConstructionSnapsAndNormalises) {
    // The centre snaps to multiples of 50 with ties going up: 25 becomes 50, -25 becomes 0 and -26
    // becomes -50. The vector has length 5 and is divided by it.
    auto port = gaussian_port({25, -25, -26}, {0, 3, 4});
    EXPECT_EQ(port->center, (Center{50, 0, -50}));
    expect_vector(port->input_vector, {0, 0.6, 0.8});
    EXPECT_EQ(port->type(), TypeId::GaussianPort);
    // A zero vector cannot be normalised and must come out as zeros, not as NaN. The constructor
    // accepts it, unlike the file readers, which refuse such a port.
    EXPECT_EQ(Port3D({0, 0, 0}, {0, 0, 0}, fiber_mode(), defaults).input_vector, (Vec3{0, 0, 0}));
    EXPECT_EQ(Port3D({0, 0, 0}, {1, 0, 0}, fiber_mode(), defaults).type(), TypeId::FiberPort);

    // The copy constructor keeps an off-grid centre; a deep copy snaps on the
    // memo's grid and copies a shared structure once.
    auto shared = rectangle_at(0);
    auto fiber = std::make_shared<Port3D>(Center{0, 0, 0}, Vec3{1, 0, 0},
                                          fiber_mode({{shared, fake_medium("a")}, {shared, fake_medium("b")}}), defaults);
    // Writing to the member directly bypasses the snapping done by the constructor, which is how
    // an off-grid centre can arise at all.
    fiber->center = {130, 0, 0};
    EXPECT_EQ(Port3D(*fiber).center, (Center{130, 0, 0}));
    // The copy constructor is shallow with respect to the structures: the copy refers to the same
    // rectangle, so changing that rectangle through either port affects both.
    EXPECT_EQ(Port3D(*fiber).fiber_mode()->cross_section[0].first, shared);
    DeepCopyMap memo;
    // Centres snap to half the grid, so a grid of 200 means steps of 100 and 130 becomes 100.
    // Snapping to the full grid would have given 200.
    memo.settings.grid = 200;
    auto copy = Port3D::copy(fiber, memo);
    EXPECT_EQ(copy->center, (Center{100, 0, 0}));
    // The memo remembers what was copied, so a second request for the same port returns the first
    // copy instead of making another.
    EXPECT_EQ(Port3D::copy(fiber, memo), copy);
    EXPECT_NE(copy->fiber_mode()->cross_section[0].first, shared);
    EXPECT_EQ(copy->fiber_mode()->cross_section[0].first, copy->fiber_mode()->cross_section[1].first);
    EXPECT_NE(copy->mode(), fiber->mode());
}

TEST(Port3D, AxisAlignedPropertiesAndPolarization) {
    const double r = 1 / std::sqrt(2.0);
    struct Case {
        Vec3 input;
        uint64_t axis;
        char direction;
        double theta, phi;
    };
    // The axis is that of the component with the largest magnitude, and a tie goes to the earlier
    // axis: {r, r, 0} gives x. The direction is the sign of that component, theta the angle from
    // the axis in degrees, and phi the heading of the tilt. For {0, 0.6, -0.8} theta is acos(0.8),
    // about 36.87.
    for (const Case& c : {Case{{0, 0, -1}, 2, '-', 0, 0}, Case{{1, 0, 0}, 0, '+', 0, 0}, Case{{r, r, 0}, 0, '+', 45, 0},
                          Case{{-r, r, 0}, 0, '-', 45, 180}, Case{{-0.8, 0.6, 0}, 0, '-', std::acos(0.8) * 180 / std::numbers::pi, 180},
                          Case{{0, 0.6, -0.8}, 2, '-', std::acos(0.8) * 180 / std::numbers::pi, 270}}) {
        auto port = gaussian_port({0, 0, 0}, c.input);
        const auto plane = port->axis_aligned_properties({}, {});
        EXPECT_EQ(plane.axis, c.axis) << c.input[0] << c.input[1] << c.input[2];
        EXPECT_EQ(plane.direction, c.direction);
        EXPECT_NEAR(plane.theta, c.theta, 1e-12);
        EXPECT_NEAR(plane.phi, c.phi, 1e-12);
        // Both lists are empty here, so a Gaussian port has no extent to report, although its axis
        // and angles are still filled in.
        EXPECT_EQ(plane.size, (Vec3{0, 0, 0}));
    }
    expect_vector(gaussian_port({0, 0, 0}, {0, 0, -1})->reference_polarization(), {1, 0, 0});
    expect_vector(gaussian_port({0, 0, 0}, {1, 0, 0})->reference_polarization(), {0, 1, 0});
    // The reference is a unit vector perpendicular to the input, from which the polarization angle
    // is measured. Here the product with the input is r·r - r·r = 0.
    expect_vector(gaussian_port({0, 0, 0}, {1, 1, 0})->reference_polarization(), {r, -r, 0});
    auto [e, h] = gaussian_port({0, 0, 0}, {0, 0, 1}, 0, 90)->polarization_vectors();
    expect_vector(e, {0, 1, 0});
    // The magnetic direction is the input vector crossed with the electric one: (0, 0, 1) × (0, 1,
    // 0) = (-1, 0, 0).
    expect_vector(h, {-1, 0, 0});
    // With a zero vector no component is positive, so the direction falls to '-'.
    EXPECT_EQ(Port3D({0, 0, 0}, {0, 0, 0}, fiber_mode(), defaults).axis_aligned_properties({}, {}).direction, '-');
}

TEST(Port3D, GaussianPlaneExtentsFollowTheTilt) {
    // A y-dominant beam tilted toward z: the larger extent lies along x, the
    // axis from which phi is measured, and x comes first.
    const double t = 20 * std::numbers::pi / 180;
    auto port = gaussian_port({0, 0, 0}, {std::sin(t), std::cos(t), 0});
    const std::vector<double> f{2e14}, eps{1};
    const auto plane = port->axis_aligned_properties(f, eps);
    EXPECT_EQ(plane.axis, 1u);
    EXPECT_NEAR(plane.phi, 0, 1e-12);
    EXPECT_EQ(plane.size[1], 0);
    EXPECT_GT(plane.size[0], plane.size[2]);
    // A fiber port takes its plane from the stored size, so unlike the Gaussian one it needs no
    // frequencies.
    auto fiber = std::make_shared<Port3D>(Center{0, 0, 0}, Vec3{1, 0, 0}, fiber_mode(), defaults);
    expect_vector(fiber->axis_aligned_properties({}, {}).size, {0, 300000, 200000});
}

TEST(Port3D, TransformsAndBeamCoordinates) {
    auto port = gaussian_port({100, 200, 300}, {0.6, 0.8, 0}, 5, 7);
    auto moved = Port3D::transformed(*port, {1000, 0}, true, 90, 1);
    // The order is mirror in y, rotate, then translate: (100, 200) becomes (100, -200), then (200,
    // 100) after 90 degrees, then (1200, 100). Z stays as it was. The input vector takes the first
    // two steps but not the translation.
    EXPECT_EQ(moved->center, (Center{1200, 100, 300}));
    expect_vector(moved->input_vector, {0.8, 0.6, 0});
    EXPECT_TRUE(*moved->mode() == *port->mode());
    EXPECT_EQ(port->center, (Center{100, 200, 300}));

    auto [radial, axial] = gaussian_port({0, 0, 0}, {0, 0, 1})->beam_coordinates(3, 4, 10);
    EXPECT_DOUBLE_EQ(radial, 5);
    EXPECT_DOUBLE_EQ(axial, 10);
}

TEST(Port3D, ConnectionsAndComparisons) {
    ErrorHandler error;
    const Center c{500, 0, 0};
    const Vec3 v{0, 0.6, 0.8};
    auto port = gaussian_port(c, v, 300, 20, 1e-3);
    auto opposite = gaussian_port(c, {0, -0.6, -0.8}, -300, -20, 0.1);
    // Two ports connect when their centres agree, their inputs are opposite and one mode matches
    // the reflection of the other. The tolerances 1e-3 and 0.1 differ on purpose, since matching
    // ignores them.
    EXPECT_TRUE(port->is_connected_to(*opposite, defaults, error));
    EXPECT_TRUE(opposite->is_connected_to(*port, defaults, error));
    EXPECT_FALSE(port->matches(*opposite));
    EXPECT_FALSE(port->is_connected_to(*gaussian_port(c, {0, -0.6, -0.8}, 300, 20), defaults, error));
    EXPECT_TRUE(gaussian_port(c, v, 0, 180)->is_connected_to(*gaussian_port(c, {0, -0.6, -0.8}, 0, 180), defaults, error));
    EXPECT_FALSE(gaussian_port(c, v, 0, 90)->is_connected_to(*gaussian_port(c, {0, -0.6, -0.8}, 0, 90), defaults, error));
    EXPECT_FALSE(port->is_connected_to(*gaussian_port({550, 0, 0}, {0, -0.6, -0.8}, -300, -20), defaults, error));
    // Ports that merely fail to connect are an ordinary result and must not leave an error behind.
    EXPECT_TRUE(error.ok());

    auto other_tolerance = gaussian_port(c, v, 300, 20, 0.5);
    EXPECT_TRUE(port->matches(*other_tolerance));
    EXPECT_FALSE(*port == *other_tolerance);
    EXPECT_TRUE(*port == *gaussian_port(c, v, 300, 380, 1e-3));

    auto reflected = port->reflected(defaults, error);
    EXPECT_TRUE(reflected->is_connected_to(*port, defaults, error));
    EXPECT_FALSE(reflected->properties());

    // The rectangle sits off centre so that mirroring moves it. The connection check below then
    // has to compare mirrored structures by value, as the two ports hold different rectangle
    // objects.
    auto fiber = std::make_shared<Port3D>(c, v, fiber_mode({{rectangle_at(100000), fake_medium("a")}}), defaults);
    auto fiber_reflected = fiber->reflected(defaults, error);
    EXPECT_TRUE(fiber_reflected->is_connected_to(*fiber, defaults, error));
    EXPECT_FALSE(fiber->matches(*fiber_reflected));
    EXPECT_FALSE(fiber->matches(*port));
}

TEST(Port3D, TextAndSvg) {
    EXPECT_EQ(gaussian_port({0, 0, 100000}, {0, 0, -1})->str(true),
              "GaussianPort((0, 0, 1), (0, 0, -1), waist_radius=2.5, waist_position=0, polarization_angle=0, "
              "field_tolerance=0.001)");
    EXPECT_EQ(Port3D({0, 0, 0}, {1, 0, 0}, fiber_mode(), defaults).str(false), "FiberPort at (0, 0, 0)");

    // The input points along -x, hence the rotation by 180 degrees. The symbol keeps y at -0.5
    // while the label carries the negated 0.5, and the '<' in the name has to be escaped to keep
    // the markup valid.
    auto port = gaussian_port({100000, -50000, 0}, {-1, 0, 0});
    EXPECT_EQ(port->svg("a<b", true, -1),
              "<g transform=\"translate(1.000000 -0.500000) rotate(180.000000)\"><use href=\"#port-symbol\" /></g>"
              "<text class=\"label\" text-anchor=\"end\" dominant-baseline=\"text-before-edge\" x=\"1.000000\" "
              "y=\"0.500000\">a&lt;b</text>");
    // With the flag off, the reference symbol is used and the label is left out even though a name
    // is given.
    EXPECT_EQ(port->svg("a", false, -1),
              "<g transform=\"translate(1.000000 -0.500000) rotate(180.000000)\"><use href=\"#ref-port-symbol\" /></g>");
    const std::string scaled = gaussian_port({0, 0, 0}, {0, -1, 0})->svg("p", true, 2);
    EXPECT_NE(scaled.find("<g transform=\"scale(2.000000)\"><text class=\"label\" text-anchor=\"end\" "
                          "dominant-baseline=\"text-before-edge\""),
              std::string::npos)
        << scaled;
    // A positive scale wraps the label in a group of its own, which must be closed again. The last
    // 11 characters are exactly the two closing tags.
    EXPECT_EQ(scaled.substr(scaled.size() - 11), "</text></g>");
}

TEST(Port3D, AmplitudesAgreeWithTheModeField) {
    auto port = gaussian_port({1000, 0, 0}, {0, 0.6, 0.8}, 40000, 0);
    // The single y value serves all three points, while x and z give one value per point. The
    // first point is the port centre, where both beam coordinates are zero.
    const std::vector<double> x{1000, 50000, -30000}, y{0}, z{0, 120000, -70000};
    const std::vector<double> f{1.5e14, 2e14}, eps{1, 2.25};
    // The caller supplies the output buffer, which needs one slot per point and frequency: 3 · 2 =
    // 6. The frequency index runs fastest, so point n at frequency k is at n * 2 + k.
    std::vector<std::complex<double>> out(6);
    gaussian_amplitudes(*port, x, y, z, 3, f, eps, out.data());
    const auto& mode = *port->gaussian_mode();
    for (size_t n = 0; n < 3; ++n) {
        auto [radial, axial] = port->beam_coordinates(x[n], 0, z[n]);
        for (size_t k = 0; k < 2; ++k)
            EXPECT_NEAR(std::abs(out[n * 2 + k] - mode.field(radial, axial, f[k], eps[k])), 0, 1e-12) << n << k;
    }
}
