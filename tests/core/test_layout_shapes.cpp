// Imported shapes becoming circles, rectangles and polygons.
#include <gtest/gtest.h>

#include <limits>

#include "geometry/Circle.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry_support.hpp"
#include "layout/LayoutShapes.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using namespace zelk::layout;

namespace {

constexpr int64_t big = std::numeric_limits<int64_t>::max();
constexpr int64_t small = std::numeric_limits<int64_t>::min();

// The second flag is false here and true for the circle key further down; it decides whether the
// points are read as an outline or as circle data.
ShapeKey contour_shape(Contour contour, std::shared_ptr<Properties> properties = nullptr) {
    return ShapeKey{false, false, Layer{1, 2}, std::move(contour), std::move(properties)};
}

// Builds a new object on every call, so pointer equality in a test can only mean that the very
// same object was shared.
std::shared_ptr<Properties> sample_properties() {
    auto p = std::make_shared<Properties>();
    p->entries["tag"] = {PropertyValue(int64_t{7})};
    return p;
}

}  // namespace

TEST(LayoutShapes, EvenBoxBecomesRectangleAtTheOrigin) {
    ErrorHandler errors;
    std::shared_ptr<Structure> out;
    ASSERT_TRUE(shape_to_structure(contour_shape({{0, 0}, {10, 0}, {10, 4}, {0, 4}}), 5, 5, out, false, 1, errors));
    auto rectangle = std::dynamic_pointer_cast<Rectangle>(out);
    ASSERT_TRUE(rectangle);
    // The box centre (5, 2) moved by (5, 5); the size is not affected by the move.
    EXPECT_EQ(rectangle->center(), (Point{10, 7}));
    EXPECT_EQ(rectangle->size(), (Point{10, 4}));
    EXPECT_EQ(rectangle->rotation(), 0.0);

    // Either orientation, negative coordinates.
    ASSERT_TRUE(shape_to_structure(contour_shape({{-6, -2}, {-6, 8}, {2, 8}, {2, -2}}), 0, 0, out, false, 1, errors));
    // x runs from -6 to 2 and y from -2 to 8, giving centre (-2, 3) and size (8, 10).
    rectangle = std::dynamic_pointer_cast<Rectangle>(out);
    ASSERT_TRUE(rectangle);
    EXPECT_EQ(rectangle->center(), (Point{-2, 3}));
    EXPECT_EQ(rectangle->size(), (Point{8, 10}));
    EXPECT_FALSE(errors.has_error());
}

// The width of 3 would put the centre at x = 1.5, which integer coordinates cannot hold. One odd
// side is enough, although the height of 4 is even.
TEST(LayoutShapes, BoxWithoutWholeCentreStaysPolygon) {
    ErrorHandler errors;
    std::shared_ptr<Structure> out;
    ASSERT_TRUE(shape_to_structure(contour_shape({{0, 0}, {3, 0}, {3, 4}, {0, 4}}), 0, 0, out, false, 1, errors));
    auto polygon = std::dynamic_pointer_cast<Polygon>(out);
    ASSERT_TRUE(polygon);
    EXPECT_EQ(polygon->vertices().size(), 4u);
    EXPECT_EQ(polygon->bounds(), (Bounds{{0, 0}, {3, 4}}));
}

TEST(LayoutShapes, PolygonIsSnappedAndNormalised) {
    ErrorHandler errors;
    std::shared_ptr<Structure> out;
    // Clockwise triangle off the grid of 10.
    ASSERT_TRUE(shape_to_structure(contour_shape({{0, 0}, {4, 98}, {101, 3}}), 100, 0, out, false, 10, errors));
    auto polygon = std::dynamic_pointer_cast<Polygon>(out);
    ASSERT_TRUE(polygon);
    // Moved by 100 the points are (100, 0), (104, 98) and (201, 3); rounded to the nearest
    // multiple of 10 they become (100, 0), (100, 100) and (200, 0).
    EXPECT_EQ(polygon->bounds(), (Bounds{{100, 0}, {200, 100}}));
    EXPECT_GT(polygon->area(), 0);  // counter-clockwise after normalisation
}

TEST(LayoutShapes, CircleKeyBecomesCircle) {
    ErrorHandler errors;
    std::shared_ptr<Structure> out;
    // A circle's contour is a single pair that is not a position: its x is the radius 250 and its
    // y the 64 that min_evals returns. The centre comes from the x and y arguments alone.
    ShapeKey shape{false, true, Layer{3, 0}, {{250, 64}}, nullptr};
    ASSERT_TRUE(shape_to_structure(shape, -40, 70, out, false, 1, errors));
    auto circle = std::dynamic_pointer_cast<Circle>(out);
    ASSERT_TRUE(circle);
    EXPECT_EQ(circle->center(), (Point{-40, 70}));
    EXPECT_EQ(circle->radius(), (Point{250, 250}));
    EXPECT_EQ(circle->inner_radius(), (Point{0, 0}));
    EXPECT_TRUE(circle->is_full());
    EXPECT_EQ(circle->min_evals(), 64u);

    // The centre itself still fits, but adding the radius of 250 passes the largest coordinate.
    ASSERT_FALSE(shape_to_structure(shape, big - 3, 0, out, false, 1, errors));
    EXPECT_EQ(errors.message, "layout circle bounds exceed the coordinate range");
}

TEST(LayoutShapes, PropertiesSharedOrCopied) {
    ErrorHandler errors;
    std::shared_ptr<Structure> shared, copied;
    const ShapeKey shape = contour_shape({{0, 0}, {10, 0}, {10, 4}, {0, 4}}, sample_properties());
    ASSERT_TRUE(shape_to_structure(shape, 0, 0, shared, false, 1, errors));
    ASSERT_TRUE(shape_to_structure(shape, 0, 0, copied, true, 1, errors));
    // With the flag false the structure holds the key's own object, so a change through one is
    // seen by the other. With true it gets an equal but separate object.
    EXPECT_EQ(shared->properties(), shape.properties);
    ASSERT_TRUE(copied->properties());
    EXPECT_NE(copied->properties(), shape.properties);
    EXPECT_EQ(*copied->properties(), *shape.properties);

    // Asking for a copy of absent properties leaves them null and does not create an empty set.
    std::shared_ptr<Structure> bare;
    ASSERT_TRUE(shape_to_structure(contour_shape({{0, 0}, {10, 0}, {0, 10}}), 0, 0, bare, true, 1, errors));
    EXPECT_FALSE(bare->properties());
}

TEST(LayoutShapes, RangeFailures) {
    struct Case {
        const char* name;
        Contour contour;
        int64_t x, y;
        const char* message;
    };
    // Three turns around a square as large as the range allows: each turn
    // adds about 2^127 to the doubled area.
    Contour winding;
    // The width and height still fit, so the span check passes and only the area can fail. Three
    // turns give about 3 * 2^127, which in 128 bits would wrap round to a positive, plausible
    // value; the excess has to be noticed, not read off the sign.
    for (int turn = 0; turn < 3; ++turn)
        for (const Point& p : {Point{0, 0}, Point{big, 0}, Point{big, big}, Point{0, big}}) winding.push_back(p);
    // Both translation cases miss the range by 5, one at each end. The rectangle runs to big - 1,
    // not big, so that its width 2^64 - 2 is even and its centre whole; otherwise it would be
    // treated as a polygon. The last three have no offset, so translation cannot be what fails.
    const Case cases[] = {
        {"translation", {{0, 0}, {10, 0}, {0, 10}}, big - 5, 0, "layout area translation exceeds the coordinate range"},
        {"translation y", {{0, 0}, {10, 0}, {0, -10}}, 0, small + 5, "layout area translation exceeds the coordinate range"},
        {"rectangle span", {{small, 0}, {big - 1, 0}, {big - 1, 2}, {small, 2}}, 0, 0,
         "layout rectangle span exceeds the coordinate range"},
        {"polygon span", {{small, 0}, {big, 0}, {0, 1}}, 0, 0, "layout polygon span exceeds the coordinate range"},
        {"area", winding, 0, 0, "layout polygon exceeds the supported area range"},
    };
    for (const Case& c : cases) {
        ErrorHandler errors;
        std::shared_ptr<Structure> out;
        EXPECT_FALSE(shape_to_structure(contour_shape(c.contour), c.x, c.y, out, false, 1, errors)) << c.name;
        EXPECT_EQ(errors.message, c.message) << c.name;
        // A failed conversion must leave the output null, not a partly built structure.
        EXPECT_FALSE(out) << c.name;
    }
}

// The coordinates lie one to three below the largest value, yet the spans are 2 and the doubled
// area is 4. With a zero offset, closeness to the limit alone must not cause a refusal.
TEST(LayoutShapes, UnmovedContourSkipsTheTranslationCheck) {
    ErrorHandler errors;
    std::shared_ptr<Structure> out;
    ASSERT_TRUE(shape_to_structure(contour_shape({{big - 1, big - 1}, {big - 1, big - 3}, {big - 3, big - 3}}), 0, 0,
                                   out, false, 1, errors))
        << errors.message;
    EXPECT_TRUE(std::dynamic_pointer_cast<Polygon>(out));
}
