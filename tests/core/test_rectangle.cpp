// Rectangle: construction, polygon, measures, transforms, slices and text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry_support.hpp"
#include "object/Properties.hpp"

using namespace zelk;

namespace {

// The largest coordinate; results beyond it are expected to stop here.
constexpr int64_t big = std::numeric_limits<int64_t>::max();

// The handler is shared by all calls of a test. Calls that are meant to fail therefore come after
// the last check for ok, or use a handler of their own.
class RectangleTest : public ::testing::Test {
protected:
    Settings settings{1, 500};
    ErrorHandler error;
};

std::shared_ptr<Properties> sample_properties() {
    auto p = std::make_shared<Properties>();
    p->entries["name"] = {PropertyValue(std::string("wg")), PropertyValue(int64_t{3})};
    return p;
}

}  // namespace

TEST_F(RectangleTest, ConstructorsMakeSizesNonNegative) {
    Rectangle r({5, -6}, {-4, 2}, 30.0);
    EXPECT_EQ(r.center(), (Point{5, -6}));
    EXPECT_EQ(r.size(), (Point{4, 2}));
    EXPECT_EQ(r.rotation(), 30.0);
    EXPECT_EQ(r.type(), TypeId::Rectangle);
    EXPECT_EQ(r.kind(), Structure::Kind::Rectangle);
    EXPECT_FALSE(r.properties());

    // The smallest int64_t has no positive counterpart, so its size becomes the largest value
    // instead of overflowing.
    Rectangle extreme({0, 0}, {std::numeric_limits<int64_t>::min(), -1}, 0.0);
    EXPECT_EQ(extreme.size(), (Point{big, 1}));
    extreme.set_size({-7, -8});
    EXPECT_EQ(extreme.size(), (Point{7, 8}));

    struct Case {
        Bounds box;
        Point center, size;
    };
    // In the first box the x centre is (-3 + 4)/2, which truncates to 0, and the width is 7. In
    // the last one the centre sum cancels to 0, but the width of twice the maximum does not fit
    // and is held at the maximum.
    const Case cases[] = {
        {{{-3, -3}, {4, 6}}, {0, 1}, {7, 9}},
        {{{-5, -9}, {-4, -2}}, {-4, -5}, {1, 7}},  // halves truncate toward zero
        {{{4, 6}, {-3, -3}}, {0, 1}, {7, 9}},       // swapped corners
        {{{-big, -big}, {big, big}}, {0, 0}, {big, big}},
    };
    for (const Case& c : cases) {
        Rectangle b(c.box, 15.0);
        EXPECT_EQ(b.center(), c.center);
        EXPECT_EQ(b.size(), c.size);
        EXPECT_EQ(b.rotation(), 15.0);
    }
}

TEST_F(RectangleTest, PolygonCornersAndOrientation) {
    struct Case {
        double rotation;
        Contour expected;
    };
    const Case cases[] = {
        {0.0, {{2, 1}, {-2, 1}, {-2, -1}, {2, -1}}},
        // A quarter turn gives a clockwise corner order, which normalising reverses.
        {90.0, {{-1, -2}, {1, -2}, {1, 2}, {-1, 2}}},
        {-90.0, {{-1, -2}, {1, -2}, {1, 2}, {-1, 2}}},
        {180.0, {{2, 1}, {-2, 1}, {-2, -1}, {2, -1}}},
        // Half extents rounded after turning: u = (1, 1), v = (-1, 1).
        {45.0, {{0, 2}, {-2, 0}, {0, -2}, {2, 0}}},
    };
    for (const Case& c : cases) {
        Rectangle r({0, 0}, {4, 2}, c.rotation);
        r.set_properties(sample_properties());
        Polygon p = r.to_polygon(settings, error);
        // The corners are compared in order, so the starting corner and the direction count as
        // well as the positions.
        EXPECT_EQ(p.vertices(), c.expected) << c.rotation;
        EXPECT_TRUE(p.holes().empty());
        EXPECT_GT(p.area().sign(), 0);
        ASSERT_TRUE(p.properties());
        // The polygon gets its own copy of the properties: another object with equal contents, so
        // that changing one shape's leaves the other's alone.
        EXPECT_NE(p.properties(), r.properties());
        EXPECT_TRUE(*p.properties() == *r.properties());
    }
    EXPECT_TRUE(error.ok());

    // Corners land on the grid.
    settings.grid = 100;
    Polygon snapped = Rectangle({0, 0}, {200000, 200000}, 45.0).to_polygon(settings, error);
    for (const Point& v : snapped.vertices()) {
        EXPECT_EQ(v[0] % 100, 0);
        EXPECT_EQ(v[1] % 100, 0);
    }
    // The corners lie 100000·√2, about 141421, from the centre, and the nearest multiple of 100 is
    // 141400.
    EXPECT_EQ(snapped.bounds(), (Bounds{{-141400, -141400}, {141400, 141400}}));

    // Degenerate rectangles still give their polygon, without an error.
    settings.grid = 1;
    Polygon flat = Rectangle({0, 0}, {0, 2}, 0.0).to_polygon(settings, error);
    // With no width the four corners fall together in pairs, and the repeated points are dropped.
    EXPECT_EQ(flat.vertices(), (Contour{{0, 1}, {0, -1}}));
    EXPECT_TRUE(error.ok());
}

TEST_F(RectangleTest, Measures) {
    Rectangle r({10, 20}, {4, 2}, 30.0);
    EXPECT_EQ(r.area(settings, error), Int128(8));
    // 2·(4 + 2) = 12. Neither measure depends on the rotation of 30 degrees.
    EXPECT_EQ(r.perimeter(settings, error), 12);
    EXPECT_FALSE(r.is_empty(settings, error));
    EXPECT_TRUE(Rectangle({0, 0}, {0, 5}, 0.0).is_empty(settings, error));
    EXPECT_TRUE(Rectangle({0, 0}, {5, 0}, 0.0).is_empty(settings, error));

    Rectangle huge({0, 0}, {big, big}, 0.0);
    // The product of two 64-bit sizes fits in 128 bits, so the area is exact and no error is
    // raised. The perimeter, four times the maximum, does not fit in its 64-bit result: it stops
    // at the maximum and is reported.
    EXPECT_EQ(huge.area(settings, error), Int128::product(big, big));
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(huge.perimeter(settings, error), big);
    EXPECT_TRUE(error.has_error());
}

TEST_F(RectangleTest, Bounds) {
    struct Case {
        Point center, size;
        double rotation;
        Bounds expected;
    };
    // For size 3 at the origin the box runs from -2 to 1 and keeps the full extent of 3, while the
    // polygon below halves 3 to 1 on both sides and is only 2 wide. Quarter turns swap the sizes:
    // 4 by 2 around (10, 20) becomes 9 to 11 by 18 to 22, and -270 degrees equals 90.
    const Case cases[] = {
        // An odd extent puts its extra unit on the minimum side.
        {{0, 0}, {3, 3}, 0.0, {{-2, -2}, {1, 1}}},
        {{10, 20}, {4, 2}, 0.0, {{8, 19}, {12, 21}}},
        {{10, 20}, {4, 2}, 90.0, {{9, 18}, {11, 22}}},
        {{10, 20}, {4, 2}, -270.0, {{9, 18}, {11, 22}}},
        {{0, 0}, {2, 2}, 45.0, {{-2, -2}, {2, 2}}},  // from the polygon
    };
    for (const Case& c : cases)
        EXPECT_EQ(Rectangle(c.center, c.size, c.rotation).bounds(settings, error), c.expected) << c.rotation;
    // The polygon of the odd square is the smaller one.
    EXPECT_EQ(Rectangle({0, 0}, {3, 3}, 0.0).to_polygon(settings, error).bounds(), (Bounds{{-1, -1}, {1, 1}}));
    EXPECT_TRUE(error.ok());

    Rectangle edge({big, 0}, {4, 4}, 0.0);
    // The right edge would be 2 past the largest coordinate; it is held there and the overflow is
    // reported.
    EXPECT_EQ(edge.bounds(settings, error).max[0], big);
    EXPECT_TRUE(error.has_error());
}

TEST_F(RectangleTest, TransformAndTranslate) {
    Rectangle r({10, 20}, {4, 2}, 30.0);
    // A magnification of -1 is a half turn about the origin. It negates the centre, but a
    // rectangle looks the same after half a turn, so the size stays positive and the rotation
    // stays 30.
    r.transform({0, 0}, 0.0, -1.0, false, settings, error);
    EXPECT_EQ(r.center(), (Point{-10, -20}));
    EXPECT_EQ(r.size(), (Point{4, 2}));
    EXPECT_EQ(r.rotation(), 30.0);

    Rectangle m({10, 20}, {4, 2}, 30.0);
    m.transform({1, 1}, 90.0, 2.5, true, settings, error);
    EXPECT_EQ(m.center(), (Point{51, 26}));  // (25, -50) turned a quarter, then moved
    EXPECT_EQ(m.size(), (Point{10, 5}));
    // The reflection turns 30 into -30, and the quarter turn adds 90.
    EXPECT_EQ(m.rotation(), 60.0);

    m.translate({-51, 4}, settings, error);
    EXPECT_EQ(m.center(), (Point{0, 30}));
    EXPECT_TRUE(error.ok());

    // Shared operations of the structure interface work through transform.
    Rectangle turned({10, 0}, {4, 2}, 0.0);
    turned.rotate(90.0, {0, 0}, settings, error);
    EXPECT_EQ(turned.center(), (Point{0, 10}));
    EXPECT_EQ(turned.rotation(), 90.0);
    EXPECT_TRUE(error.ok());

    Rectangle far({big - 1, 0}, {4, 2}, 0.0);
    far.translate({10, 0}, settings, error);
    // big - 1 + 10 would wrap around to a negative coordinate; the centre is clamped instead.
    EXPECT_EQ(far.center()[0], big);
    EXPECT_TRUE(error.has_error());

    // A new handler, because the shared one already holds the overflow from the translation above
    // and would hide whether the NaN is reported.
    ErrorHandler nan_error;
    Rectangle odd({0, 0}, {4, 2}, 0.0);
    odd.transform({0, 0}, 0.0, std::nan(""), false, settings, nan_error);
    EXPECT_TRUE(nan_error.has_error());
}

TEST_F(RectangleTest, NonFiniteRotationDoesNotBreakOperations) {
    // No angle: the corners cannot be placed, which is reported, and every
    // operation still returns.
    for (double rotation : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        Rectangle r({7, -3}, {4, 2}, rotation);
        // One handler per operation, so that the report of one cannot stand in for that of
        // another.
        ErrorHandler polygon_error, bounds_error, slice_error, svg_error;
        Polygon polygon = r.to_polygon(settings, polygon_error);
        EXPECT_EQ(polygon_error.message, "Rectangle coordinates exceed the representable range.") << rotation;
        // Corners that cannot be computed fall back to the centre, which keeps the polygon made of
        // valid coordinates.
        for (const Point& p : polygon.vertices()) EXPECT_EQ(p, (Point{7, -3})) << rotation;
        Bounds b = r.bounds(settings, bounds_error);
        EXPECT_TRUE(bounds_error.has_error()) << rotation;
        // Even after the error the box must not be inverted, since callers may go on to use it.
        EXPECT_LE(b.min[0], b.max[0]);
        r.slice(0, 7, settings, slice_error);
        EXPECT_TRUE(slice_error.has_error()) << rotation;
        // The SVG form needs no corners, only the centre, the size and the angle as text, so it
        // raises no error here.
        EXPECT_NE(r.svg("c", true, settings, svg_error).find("<rect class=\"c\""), std::string::npos);
        EXPECT_TRUE(svg_error.ok()) << svg_error.message;
        EXPECT_NE(r.str(true).find(std::isnan(rotation) ? "rotation=nan" : "rotation=inf"), std::string::npos)
            << r.str(true);
    }
    // A huge finite angle is an ordinary rotation.
    Rectangle r({0, 0}, {4, 2}, 1e300);
    ErrorHandler e;
    Polygon polygon = r.to_polygon(settings, e);
    EXPECT_TRUE(e.ok()) << e.message;
    ASSERT_EQ(polygon.vertices().size(), 4u);
    // The effective angle is impractical to work out by hand, so only limits are checked. Half
    // extents of 2 and 1 put an exact corner at squared distance 5 from the centre, and 6 leaves a
    // little for rounding.
    for (const Point& p : polygon.vertices()) EXPECT_LE(p[0] * p[0] + p[1] * p[1], 6) << p;
    Bounds b = r.bounds(settings, e);
    EXPECT_TRUE(b.min[0] < 0 && b.max[0] > 0 && b.min[1] < 0 && b.max[1] > 0);
    EXPECT_FALSE(r.slice(0, 0, settings, e).empty());
    EXPECT_TRUE(e.ok()) << e.message;
}

TEST_F(RectangleTest, Slice) {
    struct Case {
        double rotation;
        int axis;
        int64_t position;
        std::vector<Interval> expected;
    };
    const std::vector<Interval> none;
    // Unrotated, the rectangle covers x from 8 to 12 and y from 19 to 21. Axis 0 cuts at a fixed x
    // and returns the y interval; axis 1 does the reverse. A cut on an edge still counts, and one
    // unit further finds nothing. An axis other than 0 or 1 gives an empty result without an
    // error.
    const Case cases[] = {
        {0.0, 0, 12, {{19, 21}}},  // on the right edge
        {0.0, 0, 13, none},
        {0.0, 0, 8, {{19, 21}}},
        {0.0, 1, 21, {{8, 12}}},
        {0.0, 1, 22, none},
        {90.0, 0, 11, {{18, 22}}},
        {90.0, 0, 12, none},
        {90.0, 1, 18, {{9, 11}}},
        {0.0, 2, 10, none},
        {0.0, -1, 10, none},
    };
    for (const Case& c : cases) {
        Rectangle r({10, 20}, {4, 2}, c.rotation);
        EXPECT_EQ(r.slice(c.axis, c.position, settings, error), c.expected) << c.rotation << ' ' << c.position;
    }
    // Off quarter turns the polygon is cut.
    Rectangle tilted({0, 0}, {2000, 2000}, 45.0);
    EXPECT_EQ(tilted.slice(0, 0, settings, error), tilted.to_polygon(settings, error).slice(0, 0, settings, error));
    // The cut goes through the centre of a convex shape, so it must give a single interval.
    EXPECT_EQ(tilted.slice(0, 0, settings, error).size(), 1u);
    EXPECT_TRUE(error.ok());
}

TEST_F(RectangleTest, Svg) {
    Rectangle r({100000, 200000}, {200000, 100000}, 0.0);
    // Lengths are divided by 100000. The corner is the centre less half the size: x is (100000 -
    // 100000)/100000 = 0 and y is (200000 - 50000)/100000 = 1.5.
    EXPECT_EQ(r.svg("c", true, settings, error),
              R"(<rect class="c" x="0.000000" y="1.500000" width="2.000000" height="1.000000" />)");
    Rectangle turned({0, 0}, {200000, 100000}, 10.0);
    // A rotated rectangle keeps its unrotated corner and gets a transform that turns it about its
    // centre. Negating the zero centre prints as -0.000000. The second literal needs its own
    // delimiter x, because the text contains a closing parenthesis followed by a quote, which
    // would end a plain raw string.
    EXPECT_EQ(turned.svg("c", true, settings, error),
              R"(<rect class="c" x="-1.000000" y="-0.500000" width="2.000000" height="1.000000" )"
              R"x(transform="translate(0.000000 0.000000) rotate(10.000000) translate(-0.000000 -0.000000)" />)x");
    // With false the same element is wrapped in a complete SVG document.
    std::string document = r.svg("c", false, settings, error);
    EXPECT_NE(document.find(r.svg("c", true, settings, error)), std::string::npos);
    EXPECT_NE(document.find("<svg"), std::string::npos);
    EXPECT_TRUE(error.ok());
}

TEST_F(RectangleTest, TextForms) {
    Rectangle r({100000, -250000}, {300000, 150000}, 30.0);
    EXPECT_EQ(r.str(true), "Rectangle(center=(1, -2.5), size=(3, 1.5), rotation=30)");
    EXPECT_EQ(r.str(false), "Rectangle at (1, -2.5)");
    Rectangle small({1, 0}, {1234567, 0}, 0.1234567);
    // Numbers are written with six significant digits: 1234567/100000 is 12.34567 and appears as
    // 12.3457, and a single unit appears as 1e-05.
    EXPECT_EQ(small.str(true), "Rectangle(center=(1e-05, 0), size=(12.3457, 0), rotation=0.123457)");
}

TEST_F(RectangleTest, ContentKey) {
    Rectangle r({1, -2}, {3, 4}, 90.0);
    std::string key;
    ContentKeyTable table;
    ASSERT_TRUE(r.append_content_key(key, table));
    // 4 bytes of kind, four 8-byte integers and an 8-byte double, with no padding between them.
    // The rotation thus starts at byte 36, which is not a multiple of 8, so the fields are read
    // with memcpy and not through a cast pointer.
    ASSERT_EQ(key.size(), 44u);
    int32_t kind;
    int64_t values[4];
    double rotation;
    std::memcpy(&kind, key.data(), 4);
    std::memcpy(values, key.data() + 4, 32);
    std::memcpy(&rotation, key.data() + 36, 8);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], -2);
    EXPECT_EQ(values[2], 3);
    EXPECT_EQ(values[3], 4);
    EXPECT_EQ(rotation, 90.0);

    // Properties are not part of the key.
    Rectangle same({1, -2}, {3, 4}, 90.0);
    same.set_properties(sample_properties());
    std::string other;
    same.append_content_key(other, table);
    // Shapes that differ only in their properties share a key, so equal keys alone do not make two
    // rectangles interchangeable.
    EXPECT_EQ(key, other);
}

TEST_F(RectangleTest, CopyIsIndependent) {
    Rectangle r({1, 2}, {3, 4}, 5.0);
    r.set_properties(sample_properties());
    // copy returns a pointer to a base type, and the cast also checks that the copy is still a
    // Rectangle.
    auto copy = std::dynamic_pointer_cast<Rectangle>(r.copy(settings));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy == r);
    ASSERT_TRUE(copy->properties());
    EXPECT_NE(copy->properties(), r.properties());
    EXPECT_TRUE(*copy->properties() == *r.properties());
    // Equality does not extend to identity: the copy compares equal above, yet has an id of its
    // own.
    EXPECT_NE(copy->ensure_id(), r.ensure_id());
    copy->translate({1, 0}, settings, error);
    // Moving the copy must leave the source where it was.
    EXPECT_EQ(r.center(), (Point{1, 2}));
}
