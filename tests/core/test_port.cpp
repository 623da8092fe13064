// Planar ports: snapping, transforms, reversal, deep copies, extension paths,
// the axis-aligned plane, text and SVG forms, content keys and both stored
// forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "object/DeepCopyMap.hpp"
#include "object/Properties.hpp"
#include "geometry/Rectangle.hpp"
#include "path/Path.hpp"
#include "port/Port.hpp"
#include "port/PortFiles.hpp"
#include "port/Terminal.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// Grid step used by the helpers below unless a test passes another. Ports snap to it along their
// axis and to half of it across, so a center such as (1000, 50) facing x is already on the grid.
constexpr int64_t grid = 100;

// Width 0.5 µm between limits 0 and 0.2 µm; one profile at `offset`, or a
// symmetric pair when `symmetric`.
std::shared_ptr<PortSpec> spec_with(int64_t offset, bool symmetric = false) {
    auto spec = std::make_shared<PortSpec>();
    spec->description = "strip";
    spec->width = 50000;
    // The upper limit of 20000 comes back in the axis-aligned test as the plane's height, and its
    // half as the center's third coordinate.
    spec->set_limits(0, 20000);
    spec->path_profiles.emplace("a", PathProfile{10000, offset, {1, 0}});
    // The partner has the same width and layer with the offset negated, so mirroring the spec
    // gives the same pair of profiles.
    if (symmetric) spec->path_profiles.emplace("b", PathProfile{10000, -offset, {1, 0}});
    return spec;
}

// The default argument is evaluated on each call, so two ports made without a spec hold two
// separate specs of equal content. Tests about sharing must pass one spec to both. The center is
// snapped in the constructor with `g`; later writes to the fields are raw.
std::shared_ptr<Port> port_at(Point center, double direction, std::shared_ptr<PortSpec> spec = spec_with(0),
                              int64_t bend_radius = 0, bool inverted = false, int64_t g = grid) {
    return std::make_shared<Port>(center, direction, bend_radius, std::move(spec), true, inverted, g);
}

// Makes a new object on each call, which lets tests tell a copied property set from a shared one
// by comparing pointers.
std::shared_ptr<Properties> properties_with(int64_t value) {
    auto properties = std::make_shared<Properties>();
    properties->entries["n"] = {PropertyValue(value)};
    return properties;
}

// One row of the snapping table: a port built at `in`, facing `direction`, must end up at `out`.
// The field `grid` is the row's own step and hides the constant of the same name inside the
// struct.
struct SnapCase {
    double direction;
    int64_t grid;
    Point in, out;
};

class PortSnapping : public ::testing::TestWithParam<SnapCase> {};

TEST_P(PortSnapping, AlongTheAxisToTheGridAcrossToHalfOfIt) {
    const SnapCase& c = GetParam();
    // Goes through the constructor rather than Port::snap, so the choice of step for x and y from
    // the direction is covered too.
    EXPECT_EQ(port_at(c.in, c.direction, spec_with(0), 0, false, c.grid)->center, c.out);
}

// With direction 0, x uses step 100 and y step 50: (149, 24) gives floor(199/100) = 1 and
// floor(49/50) = 0, hence (100, 0). Ties go up, also below zero: -150 gives floor(-100/100) = -1,
// so -100, while -151 falls to -200. At 90 degrees the steps swap, and at 45 both coordinates use
// the half step. With grid 50 the half step is 25 and its integer half 12, so 13 reaches 25 and
// -13 reaches -25.
INSTANTIATE_TEST_SUITE_P(
    Table, PortSnapping,
    ::testing::Values(SnapCase{0, 100, {149, 24}, {100, 0}}, SnapCase{0, 100, {150, 25}, {200, 50}},
                      SnapCase{0, 100, {-150, -25}, {-100, 0}}, SnapCase{0, 100, {-151, -26}, {-200, -50}},
                      SnapCase{90, 100, {149, 149}, {150, 100}}, SnapCase{45, 100, {149, 149}, {150, 150}},
                      SnapCase{360, 100, {149, 24}, {100, 0}}, SnapCase{-180, 100, {149, 24}, {100, 0}},
                      SnapCase{90 + 1e-12, 100, {124, 124}, {100, 100}},
                      // An odd half grid: floor of (a + h/2) / h for negative values too.
                      SnapCase{0, 50, {0, 12}, {0, 0}}, SnapCase{0, 50, {0, 13}, {0, 25}},
                      SnapCase{0, 50, {0, -12}, {0, 0}}, SnapCase{0, 50, {0, -13}, {0, -25}}));

// Adding half a step to the largest int64_t would pass the end of the type, and a wrapped sum
// would show as a negative result. The sign checks catch that without fixing the exact value.
TEST(Port, SnappingNearTheEndsOfTheRangeStaysInIt) {
    EXPECT_EQ(Port::snap(std::numeric_limits<int64_t>::max(), 100) % 100, 0);
    EXPECT_GT(Port::snap(std::numeric_limits<int64_t>::max(), 100), 0);
    EXPECT_LT(Port::snap(std::numeric_limits<int64_t>::min(), 100), 0);
}

TEST(Port, TransformInPlaceKeepsTheRadiusMagnitude) {
    auto port = port_at({1000, 0}, 30, spec_with(0), 500);
    // The mirror comes before the rotation: 30 becomes -30, then plus 90 gives 60. The center
    // (1000, 0) lies on the mirror axis and is only rotated, to (0, 1000). Mirroring also flips
    // the sign of the bend radius and the inverted flag.
    port->transform({0, 0}, true, 90, 1, grid);
    EXPECT_DOUBLE_EQ(port->input_direction, 60);
    EXPECT_EQ(port->bend_radius, -500);
    EXPECT_TRUE(port->inverted);
    EXPECT_EQ(port->center, (Point{0, 1000}));

    auto scaled = port_at({1000, 0}, 0, spec_with(0), 500);
    scaled->transform({10, 0}, false, 0, 2, grid);
    // The in-place form leaves the radius at 500 although the center is scaled by 2. The copying
    // form in the next test scales both.
    EXPECT_EQ(scaled->bend_radius, 500);
    EXPECT_EQ(scaled->center, (Point{2000, 0}));  // 2010 snapped along x
}

TEST(Port, TransformedCopiesScaleTheRadiusAndDropProperties) {
    auto port = port_at({1000, 0}, 30, spec_with(0), 500);
    port->set_properties(properties_with(1));
    // Takes the same arguments as transform but returns a new port: the radius becomes 500 * 2 =
    // 1000, and the properties set above are not carried over.
    const Port plain = port->transformed({0, 0}, false, 0, 2, grid);
    EXPECT_EQ(plain.bend_radius, 1000);
    EXPECT_EQ(plain.center, (Point{2000, 0}));
    EXPECT_FALSE(plain.properties());
    // Scale and mirror combine in the radius: 500 * 2 with the sign flipped is -1000. The spec
    // pointer is shared with the source, not copied.
    const Port mirrored = port->transformed({0, 0}, true, 90, 2, grid);
    EXPECT_EQ(mirrored.bend_radius, -1000);
    EXPECT_DOUBLE_EQ(mirrored.input_direction, 60);
    EXPECT_TRUE(mirrored.inverted);
    EXPECT_EQ(mirrored.spec, port->spec);
    // Both copies were taken from `port`, so its radius must still be the original one.
    EXPECT_EQ(port->bend_radius, 500);
}

TEST(Port, ReversedFacesTheOtherWayWithoutReducingTheAngle) {
    auto port = port_at({1000, 0}, 350, spec_with(0), -700);
    port->set_properties(properties_with(1));
    auto back = port->reversed();
    // 350 + 180 stays 530 and is not folded to 170. Code that compares directions has to allow for
    // values of 360 and more.
    EXPECT_DOUBLE_EQ(back->input_direction, 530);
    EXPECT_TRUE(back->inverted);
    EXPECT_EQ(back->center, port->center);
    EXPECT_EQ(back->bend_radius, -700);
    EXPECT_EQ(back->spec, port->spec);
    ASSERT_TRUE(back->properties());
    // The properties are equal in content but held in a separate object, whereas the spec above is
    // the same pointer. Editing the reversed port's properties therefore leaves the source alone.
    EXPECT_NE(back->properties(), port->properties());
    EXPECT_EQ(*back->properties(), *port->properties());
}

TEST(Port, DeepCopiesShareOneSpecCopyPerMemoAndSnapAgain) {
    auto spec = spec_with(0);
    auto a = port_at({1000, 0}, 0, spec);
    auto b = port_at({0, 1000}, 90, spec);
    a->center = {1010, 30};  // off the grid, as only a raw edit leaves it
    a->set_properties(properties_with(2));
    DeepCopyMap memo;
    // Must be set before the first copy, since the copies snap with the memo's grid and not with
    // the one the ports were built on. With 1000, x = 1010 goes to 1000, and y = 30, on the half
    // step of 500, goes to 0.
    memo.settings.grid = 1000;
    auto ca = Port::copy(a, memo);
    auto cb = Port::copy(b, memo);
    // A second request for the same source under the same memo returns the earlier copy, pointer
    // for pointer. This is also how both ports end up with one spec copy.
    EXPECT_EQ(Port::copy(a, memo), ca);
    EXPECT_NE(ca->spec, spec);
    EXPECT_EQ(ca->spec, cb->spec);
    EXPECT_TRUE(*ca->spec == *spec);
    EXPECT_EQ(ca->center, (Point{1000, 0}));
    ASSERT_TRUE(ca->properties());
    EXPECT_EQ(*ca->properties(), *a->properties());
}

TEST(Port, ExtensionPathOffsetsFollowSymmetryInversionAndSide) {
    struct Case {
        bool symmetric, inverted;
        int64_t length, offset;
    };
    // For a spec that isn't symmetric, a negative length and inversion each flip the offset's
    // sign, so together they cancel: inverted with length -5000 gives 1000 again. For a symmetric
    // pair the first path keeps 1000 with either sign of the length.
    for (const Case& c : {Case{true, false, 5000, 1000}, Case{true, false, -5000, 1000}, Case{false, false, 5000, 1000},
                          Case{false, false, -5000, -1000}, Case{false, true, 5000, -1000},
                          Case{false, true, -5000, 1000}}) {
        auto port = port_at({1000, 0}, 0, spec_with(1000, c.symmetric), 0, c.inverted);
        ErrorHandler error;
        auto paths = port->extension_paths(c.length, grid, error);
        ASSERT_TRUE(error.ok()) << error.message;
        // One path is made for each profile in the spec.
        ASSERT_EQ(paths.size(), c.symmetric ? 2u : 1u);
        const auto& [layer, path] = paths.front();
        EXPECT_EQ(layer, (Layer{1, 0}));
        EXPECT_EQ(path->end_offset(), c.offset) << c.symmetric << c.inverted << c.length;
        // The port faces +x, so the end is the center moved by the signed length: a length of
        // -5000 ends at x = -4000, behind the port.
        EXPECT_EQ(path->end_position(), (Point{1000 + c.length, 0}));
        EXPECT_EQ(path->end_width(), 10000);
        EXPECT_EQ(path->sections().size(), 1u);
        EXPECT_EQ(path->cap_extensions()[0], 0.0);
    }
}

TEST(Port, OffAxisExtensionPathsStartAGridUnitEarly) {
    auto port = port_at({0, 0}, 30, spec_with(0));
    ErrorHandler error;
    auto paths = port->extension_paths(-10000, grid, error);
    ASSERT_EQ(paths.size(), 1u);
    // One grid unit of 100 over 10000 gives 0.01, where a port along an axis has a cap extension
    // of 0.
    EXPECT_DOUBLE_EQ(paths[0].second->cap_extensions()[0], 100.0 / 10000.0);
    // 10000 * cos 30° = 8660.25 and 10000 * sin 30° = 5000, both negated by the length. The end is
    // rounded to whole units and not to the grid, as -8660 is no multiple of 50.
    EXPECT_EQ(paths[0].second->end_position(), (Point{-8660, -5000}));
    // A port may hold no spec. It then has no profiles to extend, and the result is an empty list
    // without a crash.
    Port bare({0, 0}, 0, 0, nullptr, true, false, grid);
    EXPECT_TRUE(bare.extension_paths(100, grid, error).empty());
}

TEST(Port, AxisAlignedPlane) {
    // Expected plane for a direction: `axis` is 0 for x and 1 for y, `sign` the way along it,
    // `theta` the angle away from it and `phi` the side of the tilt. `across` is the extent along
    // the other planar axis.
    struct Case {
        double direction;
        int64_t axis;
        char sign;
        double theta, phi;
        int64_t across;
    };
    // The plane stays on the axis while the port is tilted, so the width is stretched by
    // 1/cos(theta): 50000 becomes 70711 at 45 degrees and 57735 at 30.
    const int64_t w45 = std::llround(50000 / std::cos(M_PI / 4));
    const int64_t w30 = std::llround(50000 / std::cos(M_PI / 6));
    // The nearer axis wins: 120 is 30 degrees from +y, so axis 1 with '+'. At 135 both axes are 45
    // degrees away and x is expected. The side shows in phi, with 30 giving 0 and -30 giving 180
    // for the same theta.
    for (const Case& c : {Case{135, 0, '-', 45, 180, w45}, Case{30, 0, '+', 30, 0, w30}, Case{180, 0, '-', 0, 0, 50000},
                          Case{90, 1, '+', 0, 180, 50000}, Case{-90, 1, '-', 0, 180, 50000},
                          Case{-30, 0, '+', 30, 180, w30}, Case{120, 1, '+', 30, 180, w30}, Case{60, 1, '+', 30, 0, w30}}) {
        auto p = port_at({1000, 2000}, c.direction)->axis_aligned_properties();
        EXPECT_EQ(p.axis, c.axis) << c.direction;
        EXPECT_EQ(p.direction, c.sign) << c.direction;
        EXPECT_NEAR(p.theta, c.theta, 1e-9) << c.direction;
        EXPECT_EQ(p.phi, c.phi) << c.direction;
        // The plane has no thickness along its axis; its height is the distance between the spec's
        // limits.
        const std::array<int64_t, 3> size =
            c.axis == 0 ? std::array<int64_t, 3>{0, c.across, 20000} : std::array<int64_t, 3>{c.across, 0, 20000};
        EXPECT_EQ(p.size, size) << c.direction;
        EXPECT_EQ(p.center, (std::array<int64_t, 3>{1000, 2000, 10000})) << c.direction;
    }
}

TEST(Port, TextForms) {
    auto port = port_at({150000, -200000}, 90, spec_with(0), 150000);
    // Lengths are printed in µm, at 100000 units each, so 150000 reads 1.5. The long form embeds
    // the spec's own long form, while the short one names the spec by its description.
    EXPECT_EQ(port->str(true), "Port(center=(1.5, -2), input_direction=90, spec=" + port->spec->str(true) +
                                   ", extended=True, inverted=False, bend_radius=1.5)");
    EXPECT_EQ(port->str(false), "Port at (1.5, -2) at 90 deg with spec \"strip\"");
}

TEST(Port, SvgFragments) {
    // The last value scales the label: 2.0 below wraps the text in a scale group, and -1 leaves
    // the group out.
    const PortSvgSettings shown{true, true, true, true, -1.0};
    auto port = port_at({100000, 200000}, 90, spec_with(0));
    const std::string group = "<g transform=\"translate(1.000000 2.000000) rotate(90.000000)\">";
    // The line runs half the width to either side of the origin, 0.25 µm for a width of 50000. It
    // is drawn before the group's rotation, so the path doesn't depend on the direction.
    const std::string symbol = "<path class=\"port\" d=\"M 0,-0.250000 V 0.250000\" /><use href=\"#port-symbol\" />";
    // The label sits outside the rotated group and has its y negated, so it appears at -2 while
    // the group is translated to +2. Its text must be escaped, as "a<b" would otherwise open a
    // tag.
    EXPECT_EQ(port->to_svg("a<b", true, shown),
              group + symbol +
                  "</g><text class=\"label\" text-anchor=\"end\" dominant-baseline=\"text-after-edge\" "
                  "x=\"1.000000\" y=\"-2.000000\">a&lt;b</text>");
    // With false as the second argument the reference symbol replaces the line and the port
    // symbol. An empty label writes no text element.
    EXPECT_EQ(port->to_svg("", false, shown), group + "<use href=\"#ref-port-symbol\" /></g>");

    // Direct writes to the fields are enough here, since to_svg reads them at the time of the
    // call. The negative radius moves the bend symbol to -0.25, half the width.
    port->bend_radius = -10;
    port->input_direction = -90;  // quadrant 2
    const std::string bent = port->to_svg("p", true, {true, true, false, false, 2.0});
    EXPECT_NE(bent.find("<g transform=\"translate(0 -0.250000)\"><use href=\"#port-bend-symbol\" /></g></g>"),
              std::string::npos);
    EXPECT_NE(bent.find("<g transform=\"scale(2.000000)\"><text class=\"label\" text-anchor=\"end\" "
                        "dominant-baseline=\"text-before-edge\" x=\"1.000000\" y=\"-2.000000\">p</text></g>"),
              std::string::npos);

    // The first flag turns off the port form altogether. The third and fourth act on the reference
    // form, hiding it or just its label; the call above has both false and still draws the port
    // with its label.
    EXPECT_EQ(port->to_svg("p", true, {false, true, true, true, -1}), "");
    EXPECT_EQ(port->to_svg("p", false, {true, true, false, true, -1}), "");
    EXPECT_EQ(port->to_svg("p", false, {true, true, true, false, -1}).find("<text"), std::string::npos);
}

TEST(Port, ContentKeysWriteASharedSpecOnce) {
    auto spec = spec_with(0);
    auto a = port_at({1000, 0}, 0, spec);
    auto b = port_at({2000, 0}, 0, spec);
    // This spec equals the first in content but is a different object, which is what separates the
    // results for `c` from those for `b`.
    auto c = port_at({1000, 0}, 0, spec_with(0));
    ContentKeyTable table;
    std::string ka, kb, kc;
    // The order matters: the table hands out indices on first use, so `a` takes index 0 and writes
    // the spec's content, and `b` then needs the index alone.
    ASSERT_TRUE(a->append_content_key(ka, table));
    ASSERT_TRUE(b->append_content_key(kb, table));
    ASSERT_TRUE(c->append_content_key(kc, table));
    // One type byte, four 8-byte values and three single bytes, 36 in all. The spec's index
    // follows at that offset.
    constexpr size_t fields = 1 + 4 * 8 + 3;
    ASSERT_EQ(kb.size(), fields + 8);  // the index alone
    EXPECT_EQ(ka.size(), kc.size());
    EXPECT_GT(ka.size(), fields + 16);
    EXPECT_EQ(ka[0], 20);
    // The index starts at byte 36, which need not be aligned for a uint64_t, so it is copied out
    // instead of being read through a cast pointer.
    uint64_t index_b = 0, index_c = 0;
    std::memcpy(&index_b, kb.data() + fields, 8);
    std::memcpy(&index_c, kc.data() + fields, 8);
    EXPECT_EQ(index_b, 0u);
    // The table tells specs apart by object and not by content: the equal spec of `c` gets a new
    // index and is written out again, which is why its key is as long as that of `a`.
    EXPECT_EQ(index_c, 1u);
    // Equal content under fresh tables gives equal keys.
    ContentKeyTable fresh;
    std::string again;
    ASSERT_TRUE(c->append_content_key(again, fresh));
    // Keys can be compared only when their tables were in the same state. In a fresh table `c`
    // gets index 0, and its key matches that of `a` byte for byte.
    EXPECT_EQ(again, ka);
}

TEST(PortJson, RoundTripSnapsWithTheReadersGrid) {
    auto port = port_at({1000, 50}, 0, spec_with(300), -5000, true);
    port->extended = false;
    port->set_properties(properties_with(3));
    ErrorHandler error;
    Store store(error);
    const json form = json_write(store, *port, error);
    // Coordinates are stored as whole units and not in µm. The keys come out in alphabetical order
    // because nlohmann::json sorts objects by default, so bend_radius is first.
    EXPECT_EQ(form.dump().substr(0, 40), R"({"bend_radius":-5000,"center":[1000,50],)");
    EXPECT_EQ(form["type"], 20);
    // The flags are stored as the integers 0 and 1; a JSON boolean is refused on reading, as the
    // next test shows.
    EXPECT_EQ(form["extended"], 0);
    EXPECT_EQ(form["inverted"], 1);
    // The null pointer carries no data; its type selects the overload that reads a Port.
    auto back = json_read(store, form, error, static_cast<Port*>(nullptr));
    ASSERT_TRUE(back) << error.message;
    EXPECT_TRUE(*back == *port);
    ASSERT_TRUE(back->properties());
    EXPECT_EQ(*back->properties(), *port->properties());

    Store coarse(error);
    // Set before reading, because the grid of the reading store decides the snapping. With 1000
    // the half step is 500, so y = 50 falls to 0 although the stored form holds 50.
    coarse.settings.grid = 1000;
    auto snapped = json_read(coarse, form, error, static_cast<Port*>(nullptr));
    ASSERT_TRUE(snapped);
    EXPECT_EQ(snapped->center, (Point{1000, 0}));
}

// Refusals take two forms that callers must both handle: a wrong type or a value out of range
// returns null and sets the message, while a missing or malformed field throws.
TEST(PortJson, BadFormsAreRefused) {
    auto port = port_at({1000, 0}, 0);
    ErrorHandler error;
    Store store(error);
    const json form = json_write(store, *port, error);
    // Takes the form by value, so reading can't alter the caller's JSON.
    auto read = [&](json value, ErrorHandler& e) { return json_read(store, value, e, static_cast<Port*>(nullptr)); };
    {
        json wrong = form;
        // 10 is the type number of a PortSpec, and the message names both kinds.
        wrong["type"] = 10;
        ErrorHandler e;
        EXPECT_FALSE(read(wrong, e));
        EXPECT_EQ(e.message, "Expected type 'Port', found 'PortSpec'.");
    }
    {
        json flag = form;
        flag["extended"] = true;
        ErrorHandler e;
        EXPECT_THROW(
            {
                try {
                    read(flag, e);
                } catch (const std::runtime_error& failure) {
                    EXPECT_STREQ(failure.what(), "Expected integer 0 or 1.");
                    // EXPECT_THROW must see the exception itself to check its type, so it is
                    // passed on once its text has been compared.
                    throw;
                }
            },
            std::runtime_error);
    }
    for (auto change : std::vector<std::function<void(json&)>>{
             [](json& v) { v.erase("center"); }, [](json& v) { v["center"] = json::array({1}); },
             [](json& v) { v["center"] = 5; }, [](json& v) { v["input_direction"] = "x"; },
             [](json& v) { v.erase("spec"); }}) {
        // Each change starts from the intact form, so a refusal has one cause.
        json bad = form;
        change(bad);
        ErrorHandler e;
        EXPECT_ANY_THROW(read(bad, e));
    }
    // These values are well formed but unusable: 2^62 fits an int64_t yet lies outside the
    // coordinate range. The infinity reaches the reader because the JSON stays in memory; dump()
    // would have written null.
    for (auto change : std::vector<std::function<void(json&)>>{
             [](json& v) { v["center"] = json::array({int64_t{1} << 62, 0}); },
             [](json& v) { v["bend_radius"] = -(int64_t{1} << 62); }, [](json& v) { v["input_direction"] = std::numeric_limits<double>::infinity(); }}) {
        json bad = form;
        change(bad);
        ErrorHandler e;
        EXPECT_FALSE(read(bad, e));
        EXPECT_EQ(e.message,
                  "Port center and bend radius must be within the coordinate range and its direction finite.");
    }
}

// The record of a port without index: type byte, the fields, and the
// offset of its spec's record, which is written first (offset 26).
std::string expected_record(uint8_t flags, int64_t x, int64_t y, double direction, int64_t bend_radius) {
    std::ostringstream out;
    write_u8(out, 20);
    write_u8(out, flags);
    write_signed_varint(out, x);
    write_signed_varint(out, y);
    write_f64(out, direction);
    // A radius of 0 is left out of the record, and bit 4 of the flags says whether it is there.
    // The caller has to pass flags that match: 0x05 with a radius, 0x01 without.
    if (bend_radius != 0) write_signed_varint(out, bend_radius);
    write_varint(out, 26);
    return out.str();
}

TEST(PortQlf, RecordLayout) {
    for (int64_t radius : {int64_t{0}, int64_t{-5000}}) {
        auto port = port_at({150000, -250000}, 90, spec_with(0), radius);
        ErrorHandler error;
        const std::string bytes = qlf_content_bytes(port, false, false, error);
        ASSERT_TRUE(error.ok()) << error.message;
        // The spec's record comes before the port's, because the port refers to it by offset. 10
        // is the type byte of a PortSpec, and 26 is the offset expected at the end of the port's
        // record.
        EXPECT_EQ(bytes[26], 10);  // the port specification
        const uint8_t flags = radius ? 0x05 : 0x01;
        EXPECT_NE(bytes.find(expected_record(flags, 150000, -250000, 90.0, radius)), std::string::npos) << radius;
    }
}

TEST(PortQlf, RoundTripsShareSpecsAndSnapWithTheReadersGrid) {
    auto spec = spec_with(-300);
    auto a = port_at({1000, 50}, 0, spec, 700, true);
    a->set_properties(properties_with(4));
    auto b = port_at({0, 0}, 45, spec);
    b->extended = false;
    ErrorHandler error;
    uint64_t offset_a = 0, offset_b = 0;
    const std::string bytes = qlf_file(
        [&](QlfStream& s) {
            // The returned offsets are the handles for load_object later, so they are taken out of
            // the callback by reference.
            offset_a = s.store_object(a, true, error);
            offset_b = s.store_object(b, true, error);
        },
        error);
    ASSERT_TRUE(error.ok()) << error.message;
    auto reader = qlf_reader(bytes, error);
    auto ra = reader->load_object<Port>(offset_a, true, "Port", error);
    auto rb = reader->load_object<Port>(offset_b, true, "Port", error);
    ASSERT_TRUE(ra && rb) << error.message;
    EXPECT_TRUE(*ra == *a);
    EXPECT_TRUE(*rb == *b);
    // Both records point to one stored spec, and a reader hands out one object for it, so sharing
    // survives the round trip.
    EXPECT_EQ(ra->spec, rb->spec);
    ASSERT_TRUE(ra->properties());
    EXPECT_EQ(*ra->properties(), *a->properties());

    // The bytes and offsets stay the same; a new reader with grid 1000 snaps the stored (1000, 50)
    // to (1000, 0).
    auto coarse = qlf_reader(bytes, error, Settings{1000, 500});
    auto snapped = coarse->load_object<Port>(offset_a, true, "Port", error);
    ASSERT_TRUE(snapped) << error.message;
    EXPECT_EQ(snapped->center, (Point{1000, 0}));
}

// Reads one record (type byte, properties reference 0, body) with the tables
// of an empty file.
class RecordReader {
public:
    RecordReader() {
        ErrorHandler error;
        file_ = qlf_file([](QlfStream&) {}, error);
    }
    std::shared_ptr<Port> read(const std::string& body, ErrorHandler& error) {
        // The stream is first opened on the complete empty file so that its tables are in place,
        // and then pointed at the bare record. It is built anew on each call, so a failed read
        // doesn't affect the next.
        QlfStream in(byte_stream(file_), AbstractQlfStream::read_mode, error);
        // The length 2 is needed because the second byte is zero: without it the string would end
        // after the type byte 0x14, which is 20.
        const std::string record = std::string("\x14\x00", 2) + body;
        in.stream = byte_stream(record);
        // Must follow the swap of the stream, or the size would still be that of the file.
        in.input_size = record.size();
        return qlf_read(in, error, static_cast<Port*>(nullptr));
    }

private:
    std::string file_;
};

// Builds the part that follows the type byte and properties reference, which RecordReader::read
// puts in front. y is fixed at 0.
std::string body_of(uint8_t flags, int64_t x, double direction, uint64_t spec_offset) {
    std::ostringstream out;
    write_u8(out, flags);
    write_signed_varint(out, x);
    write_signed_varint(out, 0);
    write_f64(out, direction);
    // Keeps flags and content consistent: when bit 4 announces a radius, one is written. Other
    // bits are passed through as given, so a test can set one that is not accepted.
    if (flags & 4) write_signed_varint(out, 5);
    write_varint(out, spec_offset);
    return out.str();
}

TEST(PortQlf, DamagedRecordsAreRefused) {
    RecordReader reader;
    const std::string truncated = "Truncated or corrupted Port record in qlf stream.";
    // Flags 5 include the radius, so the cuts below run through all the fields a record can have.
    const std::string body = body_of(5, 100, 0.0, 26);
    // Cuts at each length from empty to one byte short. All must give the same message, wherever
    // the data ends.
    for (size_t cut = 0; cut < body.size(); ++cut) {
        ErrorHandler error;
        EXPECT_FALSE(reader.read(body.substr(0, cut), error)) << cut;
        EXPECT_EQ(error.message, truncated) << cut;
    }
    struct Case {
        std::string body, message;
    };
    const std::string range =
        "Port center and bend radius must be within the coordinate range and its direction finite.";
    // Flag bit 8 is refused as corruption although the record is complete. The values out of range
    // report the range and not the spec, though the empty file holds none at 26. Offset 0 means no
    // location was given, while 2^58 is a location that can't be found, printed in hex.
    for (const Case& c : {
             Case{body_of(8, 100, 0.0, 26), truncated},
             Case{body_of(1, 100, std::nan(""), 26), range},
             Case{body_of(1, 100, INFINITY, 26), range},
             Case{body_of(1, int64_t{1} << 62, 0.0, 26), range},
             Case{body_of(1, 100, 0.0, 0), "PortSpec required, but no location provided. Invalid qlf file."},
             Case{body_of(1, 100, 0.0, uint64_t{1} << 58),
                  "PortSpec not found in data: unknown location 0x400000000000000"},
         }) {
        ErrorHandler error;
        EXPECT_FALSE(reader.read(c.body, error));
        EXPECT_EQ(error.message, c.message);
    }
}

}  // namespace

namespace {

TEST(Port, TerminalsLieAcrossThePortAtTheProfileOffsets) {
    auto spec = spec_with(1000);
    // The second profile differs in width, layer and offset, so a mix-up between the two would
    // show.
    spec->path_profiles.emplace("b", PathProfile{-4000, 0, {2, 0}});
    for (bool inverted : {false, true}) {
        auto port = port_at({5000, 0}, 90, spec, 0, inverted);
        auto all = port->terminals();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all.begin()->first, "a");
        auto a = port->terminal("a");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->routing_layer, (Layer{1, 0}));
        auto rectangle = std::dynamic_pointer_cast<Rectangle>(a->structure);
        ASSERT_TRUE(rectangle);
        // Facing +y, the offset runs along -x.
        EXPECT_EQ(rectangle->center(), (Point{inverted ? 6000 : 4000, 0}));
        // The rectangle has no extent along the port's direction and the profile's width across
        // it. The size is given before the rotation, so it is the same for other directions.
        EXPECT_EQ(rectangle->size(), (Point{0, 10000}));
        EXPECT_EQ(rectangle->rotation(), 90.0);
        EXPECT_TRUE(*all.at("a") == *a);
        auto b = std::dynamic_pointer_cast<Rectangle>(port->terminal("b")->structure);
        EXPECT_EQ(b->size(), (Point{0, 4000}));
    }
    auto port = port_at({0, 0}, 30, spec);
    EXPECT_FALSE(port->terminal("c"));
    // The name must be matched over its full length: a lookup that stopped at the zero byte would
    // find "a".
    EXPECT_FALSE(port->terminal(std::string("a\0", 2)));
    auto tilted = std::dynamic_pointer_cast<Rectangle>(port->terminal("a")->structure);
    // At 30 degrees the offset runs along (-sin 30°, cos 30°), so 1000 gives (-500, 866.03),
    // rounded to whole units.
    EXPECT_EQ(tilted->center(), (Point{-500, 866}));

    auto unnamed = spec_with(0);
    unnamed->path_profiles.clear();
    // A profile stored under a generated key has no name to offer, so terminals() leaves it out
    // and the map is empty.
    unnamed->path_profiles.emplace(unnamed_profile_key(0), PathProfile{10, 0, {1, 0}});
    EXPECT_TRUE(port_at({0, 0}, 0, unnamed)->terminals().empty());
}

}  // namespace
