// Circle: discretisation, measures, transforms, slices, text and file forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files_support.hpp"
#include "geometry/Arcs.hpp"
#include "geometry/Circle.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Transform.hpp"
#include "geometry_support.hpp"
#include "object/Properties.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

constexpr double pi = 3.141592653589793;

std::shared_ptr<Circle> make_circle(Point center, Point radius, Point inner = {0, 0}, Vec2 sector = {0, 0},
                                    double rotation = 0, uint32_t min_evals = 0) {
    return std::make_shared<Circle>(center, radius, inner, sector, rotation, min_evals);
}

// Coordinates of p in the shape's own frame (unrotated, about the center).
Vec2 own_frame(const Point& p, const Point& center, double rotation) {
    double a = -rotation / 180.0 * pi;
    double x = static_cast<double>(p[0] - center[0]), y = static_cast<double>(p[1] - center[1]);
    return {x * std::cos(a) - y * std::sin(a), x * std::sin(a) + y * std::cos(a)};
}

// Unit grid and a fine tolerance unless a test says otherwise.
class CircleTest : public ::testing::Test {
protected:
    Settings settings{1, 100};

    Polygon polygon_of(const Circle& c) const {
        ErrorHandler error;
        return c.to_polygon(settings, error);
    }

    // Checks a closed contour discretising an ellipse: vertices on the grid and
    // on the curve (up to snapping), chords within the tolerance of it.
    void expect_on_ellipse(const Contour& contour, const Point& center, double rx, double ry,
                           double rotation) const;
};

void CircleTest::expect_on_ellipse(const Contour& contour, const Point& center, double rx, double ry,
                                   double rotation) const {
    const double grid = static_cast<double>(settings.grid), tolerance = static_cast<double>(settings.tolerance);
    const double slack = grid + 1.0;
    // First-order distance to the curve, signed positive inside.
    auto inside_by = [&](const Vec2& q) {
        double f = std::sqrt(q[0] * q[0] / (rx * rx) + q[1] * q[1] / (ry * ry));
        double gradient = std::hypot(q[0] / (rx * rx), q[1] / (ry * ry)) / f;
        return (1.0 - f) / gradient;
    };
    for (size_t i = 0; i < contour.size(); ++i) {
        const Point& p = contour[i];
        const Point& n = contour[(i + 1) % contour.size()];
        EXPECT_EQ(p[0] % settings.grid, 0) << i;
        EXPECT_EQ(p[1] % settings.grid, 0) << i;
        Vec2 m = own_frame(p, center, rotation), mn = own_frame(n, center, rotation);
        EXPECT_LE(std::fabs(inside_by(m)), slack) << i;
        EXPECT_LE(inside_by(Vec2{(m[0] + mn[0]) / 2, (m[1] + mn[1]) / 2}), tolerance + slack) << i;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TEST_F(CircleTest, ConstructorOrdersTheSectorOnly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto c = make_circle({1, 2}, {-3, 0}, {7, 9}, {90, 0}, 720, 5);
    EXPECT_EQ(c->sector(), (Vec2{0, 90}));
    EXPECT_EQ(c->radius(), (Point{-3, 0}));
    EXPECT_EQ(c->inner_radius(), (Point{7, 9}));
    EXPECT_EQ(c->rotation(), 720);
    EXPECT_EQ(c->type_id(), 13);
    EXPECT_EQ(c->kind(), Structure::Kind::Circle);
    EXPECT_TRUE(make_circle({0, 0}, {1, 1}, {0, 0}, {30, 30})->is_full());
    auto n = make_circle({0, 0}, {1, 1}, {0, 0}, {30, nan});
    EXPECT_EQ(n->sector(), (Vec2{30, 30}));
    n->set_sector({50, 10});
    EXPECT_EQ(n->sector(), (Vec2{10, 50}));
}

TEST_F(CircleTest, ShapeClasses) {
    struct Case {
        Point radius, inner;
        bool ring, circular;
    } cases[] = {
        {{5, 5}, {0, 0}, false, true},  {{5, 5}, {0, 5}, false, false}, {{5, 5}, {1, 1}, true, true},
        {{5, 4}, {0, 0}, false, false}, {{5, 5}, {2, 3}, true, false},  {{5, 5}, {-1, -1}, false, true},
    };
    for (const auto& c : cases) {
        auto circle = make_circle({0, 0}, c.radius, c.inner);
        EXPECT_EQ(circle->is_ring(), c.ring);
        EXPECT_EQ(circle->is_circular(), c.circular);
    }
}

// ---------------------------------------------------------------------------
// Discretisation

TEST_F(CircleTest, FullShapePointCountsFollowTheTolerance) {
    struct Case {
        int64_t radius, tolerance;
        uint32_t min_evals;
        size_t count;
    } cases[] = {
        {1000000, 100, 0, 222}, {1000000, 100, 500, 500}, {1000000, 100, 10, 222}, {1000000, 500, 0, 99},
        {5000, 100, 0, 16},     {1000, 1, 0, 70},         {10000000, 5, 0, 3142},
        // A tolerance reaching the radius leaves the built-in minimum of 3.
        {150, 100, 0, 3},       {100, 100, 0, 3},         {50, 100, 0, 3},
    };
    for (const auto& c : cases) {
        settings.tolerance = c.tolerance;
        Polygon p = polygon_of(*make_circle({0, 0}, {c.radius, c.radius}, {0, 0}, {0, 0}, 0, c.min_evals));
        EXPECT_EQ(p.vertices().size(), c.count) << c.radius << " " << c.tolerance << " " << c.min_evals;
        EXPECT_TRUE(p.holes().empty());
        // The first point lies on the shape's own x axis.
        EXPECT_EQ(p.vertices()[0], (Point{c.radius, 0}));
    }
    // Zero radius: three coinciding points collapse into the snapped center.
    settings.grid = 100;
    Polygon z = polygon_of(*make_circle({149, 251}, {0, 0}));
    EXPECT_EQ(z.vertices(), (Contour{{100, 300}}));
}

TEST_F(CircleTest, SectorPointCounts) {
    auto quarter = make_circle({0, 0}, {1000000, 1000000}, {0, 0}, {0, 90});
    Polygon p = polygon_of(*quarter);
    ASSERT_EQ(p.vertices().size(), 57u);
    EXPECT_EQ(p.vertices().front(), (Point{1000000, 0}));
    EXPECT_EQ(p.vertices()[55], (Point{0, 1000000}));
    EXPECT_EQ(p.vertices().back(), (Point{0, 0}));

    auto ring = make_circle({0, 0}, {1000000, 1000000}, {500000, 500000}, {0, 90});
    Polygon r = polygon_of(*ring);
    ASSERT_EQ(r.vertices().size(), 95u);
    // The inner arc runs back from the final angle to the initial one.
    EXPECT_EQ(r.vertices()[56], (Point{0, 500000}));
    EXPECT_EQ(r.vertices().back(), (Point{500000, 0}));
    EXPECT_TRUE(r.holes().empty());

    // min_evals raises both arcs; a tiny span keeps the minimum of 2.
    EXPECT_EQ(polygon_of(*make_circle({0, 0}, {1000000, 1000000}, {500000, 500000}, {0, 90}, 0, 100))
                  .vertices().size(), 200u);
    EXPECT_EQ(polygon_of(*make_circle({0, 0}, {1000000, 1000000}, {0, 0}, {0, 1e-3})).vertices().size(), 3u);
}

TEST_F(CircleTest, TinyToleranceIsCapped) {
    settings.tolerance = 0;
    Polygon p = polygon_of(*make_circle({0, 0}, {1000000000, 1000000000}, {0, 0}, {0, 90}));
    EXPECT_EQ(p.vertices().size(), max_arc_points + 1);
    settings.tolerance = 100;
    Polygon q = polygon_of(*make_circle({0, 0}, {1000000000, 1000000000}, {0, 0}, {0, 90}, 0, 0xFFFFFFFFu));
    EXPECT_EQ(q.vertices().size(), max_arc_points + 1);
}

TEST_F(CircleTest, PolygonsLieOnTheCurve) {
    settings.grid = 100;
    settings.tolerance = 500;
    struct Case {
        Point center, radius, inner;
        double rotation;
    } cases[] = {
        {{0, 0}, {1000000, 1000000}, {0, 0}, 0},
        {{12345, -67890}, {2000000, 2000000}, {1500000, 1500000}, 17},
        {{-500, 300}, {3000000, 1000000}, {0, 0}, 30},
        {{700, 700}, {3000000, 1000000}, {1000000, 400000}, -115},
        {{0, 0}, {40000, 40000}, {0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.radius[0] << "x" << c.radius[1] << " rot " << c.rotation);
        Polygon p = polygon_of(*make_circle(c.center, c.radius, c.inner, {0, 0}, c.rotation));
        expect_on_ellipse(p.vertices(), c.center, c.radius[0], c.radius[1], c.rotation);
        EXPECT_TRUE(polygon_area(p.vertices()).sign() > 0);
        if (c.inner[0] == 0) {
            EXPECT_TRUE(p.holes().empty());
            continue;
        }
        ASSERT_EQ(p.holes().size(), 1u);
        expect_on_ellipse(p.holes()[0], c.center, c.inner[0], c.inner[1], c.rotation);
        EXPECT_TRUE(polygon_area(p.holes()[0]).sign() < 0);
    }
}

TEST_F(CircleTest, SectorPolygonsAreCounterClockwise) {
    const Vec2 sectors[] = {{0, 90}, {-30, 200}, {170, 190}, {0, 360}, {45, 405}};
    for (const Vec2& s : sectors) {
        for (Point inner : {Point{0, 0}, Point{400000, 300000}}) {
            auto c = make_circle({1000, 2000}, {1000000, 800000}, inner, s, 20);
            Polygon p = polygon_of(*c);
            EXPECT_TRUE(polygon_area(p.vertices()).sign() > 0) << s[0] << " " << s[1];
            EXPECT_TRUE(p.holes().empty());
            // The outer arc starts on the ray of the initial angle.
            Vec2 first = own_frame(p.vertices().front(), {1000, 2000}, 20);
            EXPECT_NEAR(std::atan2(first[1], first[0]), std::remainder(s[0] / 180 * pi, 2 * pi), 1e-5);
        }
    }
}

// ---------------------------------------------------------------------------
// Measures

TEST_F(CircleTest, ClosedFormAreaAndPerimeter) {
    ErrorHandler error;
    struct Case {
        Point radius, inner;
        Vec2 sector;
        Int128 area;
        int64_t perimeter;
    } cases[] = {
        {{1000000, 1000000}, {0, 0}, {0, 180}, Int128(int64_t{1570796326794}), 5141593},
        {{1000000, 1000000}, {500000, 500000}, {0, 0}, Int128(int64_t{2356194490192}), 9424778},
        {{1000000, 1000000}, {0, 0}, {0, 0}, Int128(int64_t{3141592653589}), 6283185},
        // An elliptical hole still has a closed-form area in a full shape.
        {{3000000, 1000000}, {1000000, 500000}, {0, 0}, Int128(int64_t{7853981633974}), -1},
        // A partial hole is no hole.
        {{1000000, 1000000}, {0, 5}, {0, 0}, Int128(int64_t{3141592653589}), -1},
        // Degenerate values follow the formulas.
        {{0, 0}, {0, 0}, {0, 0}, Int128(), 0},
        {{10, 10}, {20, 20}, {0, 0}, Int128(int64_t{-942}), 188},
    };
    for (const auto& c : cases) {
        auto circle = make_circle({77, -5}, c.radius, c.inner, c.sector);
        EXPECT_EQ(circle->area(settings, error), c.area) << c.radius[0] << " " << c.inner[0];
        if (c.perimeter >= 0)
            EXPECT_EQ(circle->perimeter(settings, error), c.perimeter) << c.radius[0] << " " << c.inner[0];
    }
    // Circular closed forms never build the polygon, whatever the tolerance.
    settings.tolerance = 0;
    EXPECT_EQ(make_circle({0, 0}, {1000000, 1000000}, {0, 0}, {0, 180})->area(settings, error), cases[0].area);
    EXPECT_TRUE(error.ok());
}

TEST_F(CircleTest, PolygonMeasuresStayWithinTheDiscretisationBound) {
    ErrorHandler error;
    const double a = 3000000, b = 1000000, tolerance = 100;
    // Quarter of an ellipse: exactly a quarter of pi a b.
    auto sector = make_circle({0, 0}, {3000000, 1000000}, {0, 0}, {0, 90});
    double arc = pi * (3 * (a + b) - std::sqrt((3 * a + b) * (a + 3 * b))) / 4;  // Ramanujan
    double area = sector->area(settings, error).to_double();
    EXPECT_LE(area, pi * a * b / 4);
    EXPECT_GE(area, pi * a * b / 4 - arc * tolerance);
    EXPECT_NEAR(static_cast<double>(sector->perimeter(settings, error)), arc + a + b, arc * 1e-4);

    auto ellipse = make_circle({0, 0}, {3000000, 1000000}, {0, 0}, {0, 0}, 33);
    EXPECT_NEAR(static_cast<double>(ellipse->perimeter(settings, error)), 4 * arc, 4 * arc * 1e-4);
    EXPECT_EQ(ellipse->area(settings, error), Int128(int64_t{9424777960769}));

    // A circular sector of a ring is both arcs plus the two radial edges.
    auto ring_sector = make_circle({0, 0}, {1000000, 1000000}, {600000, 600000}, {0, 90});
    EXPECT_EQ(ring_sector->perimeter(settings, error), 2513274 + 800000);
    Polygon p = polygon_of(*ring_sector);
    EXPECT_NEAR(p.area().to_double(), ring_sector->area(settings, error).to_double(), 1600000 * pi / 4 * tolerance);
    EXPECT_NEAR(static_cast<double>(p.perimeter()), 2513274 + 800000, 2513274 * 1e-4);
}

TEST_F(CircleTest, Bounds) {
    ErrorHandler error;
    const Point c{100, -200};
    auto ellipse = make_circle(c, {3000000, 1000000}, {0, 0}, {0, 0}, 90);
    EXPECT_EQ(ellipse->bounds(settings, error),
              (Bounds{{100 - 1000000, -200 - 3000000}, {100 + 1000000, -200 + 3000000}}));
    for (double rotation : {0.0, 180.0, -360.0, 1e6 * 90}) {
        ellipse->set_rotation(rotation);
        EXPECT_EQ(ellipse->bounds(settings, error),
                  (Bounds{{100 - 3000000, -200 - 1000000}, {100 + 3000000, -200 + 1000000}}));
    }
    ellipse->set_rotation(45);
    Bounds b = ellipse->bounds(settings, error);
    EXPECT_EQ(b, polygon_of(*ellipse).bounds());
    // The extreme lies on a chord, at most the tolerance inside the curve.
    EXPECT_NEAR(static_cast<double>(b.max[0] - c[0]), std::sqrt(5e12) - 50, 51);

    // Closed-form bounds are not snapped.
    settings.grid = 100;
    auto small = make_circle({0, 0}, {150, 150});
    EXPECT_EQ(small->bounds(settings, error), (Bounds{{-150, -150}, {150, 150}}));
    // A sector takes the polygon's bounds, even unrotated.
    settings.grid = 1;
    auto half = make_circle({0, 0}, {1000, 1000}, {0, 0}, {0, 180});
    EXPECT_EQ(half->bounds(settings, error), (Bounds{{-1000, 0}, {1000, 1000}}));
    // NaN rotation cannot be a quarter turn.
    auto nan_rotated = make_circle({0, 0}, {1000, 1000}, {0, 0}, {0, 0}, std::nan(""));
    EXPECT_NO_FATAL_FAILURE(nan_rotated->bounds(settings, error));
    // Saturation instead of wrap-around.
    auto far = make_circle({std::numeric_limits<int64_t>::max() - 5, 0}, {10, 10});
    EXPECT_EQ(far->bounds(settings, error).max[0], std::numeric_limits<int64_t>::max());
}

TEST_F(CircleTest, Emptiness) {
    ErrorHandler error;
    EXPECT_TRUE(make_circle({0, 0}, {0, 10})->is_empty(settings, error));
    EXPECT_TRUE(make_circle({0, 0}, {10, 0})->is_empty(settings, error));
    EXPECT_FALSE(make_circle({0, 0}, {10, 10}, {10, 10})->is_empty(settings, error));
    EXPECT_FALSE(make_circle({0, 0}, {10, 10}, {0, 0}, {5, 6})->is_empty(settings, error));
}

// ---------------------------------------------------------------------------
// Transforms

TEST_F(CircleTest, TransformParameters) {
    struct Case {
        double rotation;
        double scaling;
        bool reflection;
        Vec2 sector;
        double result_rotation;
        Point center, radius;
    } cases[] = {
        {0, 1, true, {-50, -10}, -30, {1000, -2000}, {300, 100}},
        {15, 1, true, {-50, -10}, -15, {0, 0}, {300, 100}},  // center checked below
        {0, -1, false, {190, 230}, 30, {-1000, -2000}, {300, 100}},
        {0, -1, true, {130, 170}, -30, {-1000, 2000}, {300, 100}},
        {0, 2.5, false, {10, 50}, 30, {2500, 5000}, {750, 250}},
        {90, 1, false, {10, 50}, 120, {-2000, 1000}, {300, 100}},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        auto circle = make_circle({1000, 2000}, {300, 100}, {0, 0}, {10, 50}, 30);
        circle->transform({0, 0}, c.rotation, c.scaling, c.reflection, settings, error);
        EXPECT_EQ(circle->sector(), c.sector) << c.rotation << " " << c.scaling << " " << c.reflection;
        EXPECT_DOUBLE_EQ(circle->rotation(), c.result_rotation);
        EXPECT_EQ(circle->radius(), c.radius);
        EXPECT_EQ(circle->center(),
                  transform_point({1000, 2000}, {0, 0}, c.rotation, c.scaling, c.reflection));
        EXPECT_TRUE(error.ok());
    }
    // A full shape needs no half turn.
    auto full = make_circle({0, 0}, {300, 100});
    ErrorHandler error;
    full->transform({5, 6}, 0, -1, false, settings, error);
    EXPECT_EQ(full->sector(), (Vec2{0, 0}));
    EXPECT_EQ(full->center(), (Point{5, 6}));
    // Neither angle is reduced.
    auto turned = make_circle({0, 0}, {300, 100}, {0, 0}, {0, 0}, 350);
    turned->transform({0, 0}, 30, 1, false, settings, error);
    EXPECT_EQ(turned->rotation(), 380);
}

// Transforming the parameters must draw the same region as transforming the
// polygon.
TEST_F(CircleTest, TransformMatchesThePolygonTransform) {
    struct Case {
        Point translation;
        double rotation, scaling;
        bool reflection;
    } cases[] = {
        {{0, 0}, 0, 1, true},        {{123, -45}, 25, 1, true},  {{0, 0}, 0, -1, false},
        {{1000, 0}, 0, -1.5, true},  {{0, 7}, 200, 0.5, false},  {{-9, 9}, -70, -2, false},
    };
    for (Vec2 sector : {Vec2{0, 0}, Vec2{10, 130}, Vec2{-40, 20}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "sector " << sector[0] << " rot " << c.rotation << " scale "
                                            << c.scaling << " refl " << c.reflection);
            ErrorHandler error;
            auto circle = make_circle({300000, -100000}, {1000000, 600000}, {400000, 200000}, sector, 30);
            Polygon before = polygon_of(*circle);
            before.transform(c.translation, c.rotation, c.scaling, c.reflection, settings, error);
            circle->transform(c.translation, c.rotation, c.scaling, c.reflection, settings, error);
            Polygon after = polygon_of(*circle);
            // Elliptical arcs are counted by their polar span, so their chords
            // may stray somewhat beyond the tolerance.
            const double slack = 3 * settings.tolerance * std::max(1.0, std::fabs(c.scaling)) + 4;
            Bounds a = after.bounds(), b = before.bounds();
            for (int i = 0; i < 2; ++i) {
                EXPECT_NEAR(static_cast<double>(a.min[i]), static_cast<double>(b.min[i]), slack);
                EXPECT_NEAR(static_cast<double>(a.max[i]), static_cast<double>(b.max[i]), slack);
            }
            EXPECT_NEAR(after.area().to_double(), before.area().abs().to_double(),
                        before.area().abs().to_double() * 1e-3);
            EXPECT_TRUE(error.ok());
        }
    }
}

TEST_F(CircleTest, QuarterTurnsAreExact) {
    ErrorHandler error;
    auto circle = make_circle({1000, 0}, {5000, 3000}, {1000, 1000}, {10, 100}, 0);
    Polygon expected = polygon_of(*circle);
    for (int k = 1; k <= 4; ++k) {
        circle->rotate(90, {0, 0}, settings, error);
        expected.transform({0, 0}, 90, 1, false, settings, error);
        EXPECT_EQ(polygon_of(*circle).vertices(), expected.vertices()) << k;
    }
    EXPECT_EQ(circle->rotation(), 360);
    EXPECT_EQ(circle->center(), (Point{1000, 0}));
}

TEST_F(CircleTest, TranslateAndSharedOperations) {
    ErrorHandler error;
    auto circle = make_circle({10, 20}, {5, 5}, {0, 0}, {0, 90});
    circle->translate({-3, 4}, settings, error);
    EXPECT_EQ(circle->center(), (Point{7, 24}));
    // Mirror across the vertical line x = 0.
    circle->mirror({0, 10}, {0, 0}, settings, error);
    EXPECT_EQ(circle->center(), (Point{-7, 24}));
    Polygon p = polygon_of(*circle);
    EXPECT_EQ(p.vertices().back(), (Point{-7, 24}));
    EXPECT_EQ(p.bounds(), (Bounds{{-12, 24}, {-7, 29}}));
    circle->scale(2, {-7, 24}, settings, error);
    EXPECT_EQ(circle->radius(), (Point{10, 10}));
    EXPECT_EQ(circle->center(), (Point{-7, 24}));
    EXPECT_TRUE(error.ok());

    // Overflow is reported instead of wrapping.
    ErrorHandler overflow;
    circle->translate({std::numeric_limits<int64_t>::max(), 0}, settings, overflow);
    EXPECT_TRUE(overflow.ok());
    circle->translate({std::numeric_limits<int64_t>::max(), 0}, settings, overflow);
    EXPECT_TRUE(overflow.has_error());
    EXPECT_EQ(circle->center()[0], std::numeric_limits<int64_t>::max());
    ErrorHandler huge;
    circle->transform({0, 0}, 0, 1e300, false, settings, huge);
    EXPECT_TRUE(huge.has_error());
}

// ---------------------------------------------------------------------------
// Cache

TEST_F(CircleTest, CacheFollowsParametersAndSettings) {
    ErrorHandler error;
    auto circle = make_circle({0, 0}, {1000000, 1000000});
    EXPECT_EQ(polygon_of(*circle).vertices().size(), 222u);
    settings.tolerance = 500;
    EXPECT_EQ(polygon_of(*circle).vertices().size(), 99u);  // built again under the new settings
    settings.tolerance = 100;
    EXPECT_EQ(polygon_of(*circle).vertices().size(), 222u);
    settings.tolerance = 500;
    circle->translate({0, 0}, settings, error);
    EXPECT_EQ(polygon_of(*circle).vertices().size(), 99u);
    circle->transform({10, 0}, 0, 1, false, settings, error);
    EXPECT_EQ(polygon_of(*circle).vertices()[0], (Point{1000010, 0}));
    circle->set_min_evals(300);
    EXPECT_EQ(polygon_of(*circle).vertices().size(), 300u);
    circle->set_min_evals(0);
    circle->set_radius({1, 1});
    EXPECT_EQ(polygon_of(*circle).vertices().size(), 3u);

    // The copy builds its own polygon under the settings it is asked with.
    circle->set_radius({1000000, 1000000});
    settings.tolerance = 100;
    Polygon cached = polygon_of(*circle);
    auto copy = circle->copy(settings);
    EXPECT_EQ(polygon_of(*circle).vertices(), cached.vertices());
    EXPECT_EQ(copy->to_polygon(Settings{1, 500}, error).vertices().size(), 99u);
}

TEST_F(CircleTest, PropertiesReachEveryPolygonAndCopy) {
    ErrorHandler error;
    auto circle = make_circle({0, 0}, {100, 100});
    auto props = std::make_shared<Properties>();
    props->entries["a"] = {PropertyValue(int64_t{1})};
    circle->set_properties(props);
    Polygon p = polygon_of(*circle);
    ASSERT_TRUE(p.properties());
    EXPECT_NE(p.properties(), props);
    EXPECT_TRUE(*p.properties() == *props);
    props->entries["b"] = {};
    EXPECT_EQ(polygon_of(*circle).properties()->entries.size(), 2u);
    circle->set_properties(nullptr);
    EXPECT_FALSE(polygon_of(*circle).properties());

    circle->set_properties(props);
    auto copy = circle->copy(settings);
    ASSERT_TRUE(copy->properties());
    EXPECT_NE(copy->properties(), props);
    EXPECT_NE(copy->ensure_id(), circle->ensure_id());
}

// ---------------------------------------------------------------------------
// Slices

TEST_F(CircleTest, Slice) {
    ErrorHandler error;
    struct Case {
        Point radius, inner;
        int axis;
        int64_t position;
        std::vector<Interval> expected;
    } cases[] = {
        {{10, 10}, {0, 0}, 0, 110, {}},                 // tangent
        {{10, 10}, {0, 0}, 0, 90, {}},
        {{10, 10}, {0, 0}, 0, 200, {}},
        {{10, 10}, {0, 0}, 0, 100, {{190, 210}}},
        {{10, 10}, {0, 0}, 0, 106, {{192, 208}}},
        {{10, 10}, {0, 0}, 1, 194, {{92, 108}}},
        {{10, 10}, {6, 6}, 0, 100, {{190, 194}, {206, 210}}},
        {{10, 10}, {6, 6}, 1, 200, {{90, 94}, {106, 110}}},
        {{10, 10}, {6, 6}, 0, 106, {{192, 208}}},      // the hole is only touched
        {{10, 10}, {0, 0}, 2, 100, {}},
        {{10, 10}, {0, 0}, -1, 100, {}},
        {{0, 0}, {0, 0}, 0, 100, {}},
    };
    for (const auto& c : cases) {
        auto circle = make_circle({100, 200}, c.radius, c.inner);
        EXPECT_EQ(circle->slice(c.axis, c.position, settings, error), c.expected) << c.axis << " " << c.position;
    }
    EXPECT_TRUE(error.ok());
}

TEST_F(CircleTest, SliceOfOtherShapesUsesThePolygon) {
    ErrorHandler error;
    auto ellipse = make_circle({0, 0}, {3000000, 1000000});
    auto cut = ellipse->slice(0, 0, settings, error);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_NEAR(static_cast<double>(cut[0].first), -1000000, 100);
    EXPECT_NEAR(static_cast<double>(cut[0].second), 1000000, 100);
    auto half = make_circle({0, 0}, {1000000, 1000000}, {0, 0}, {0, 180});
    cut = half->slice(0, 0, settings, error);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].first, 0);
    EXPECT_NEAR(static_cast<double>(cut[0].second), 1000000, 1);
    // The cached contours are left as built.
    EXPECT_EQ(polygon_of(*half).vertices().back(), (Point{0, 0}));
    EXPECT_TRUE(error.ok());
}

// ---------------------------------------------------------------------------
// Content key, text forms, SVG

TEST_F(CircleTest, ContentKey) {
    ContentKeyTable table;
    std::string key = "x";
    auto circle = make_circle({-3, 4}, {10, 11}, {1, 2}, {5, 6}, 7, 8);
    EXPECT_TRUE(circle->append_content_key(key, table));
    ASSERT_EQ(key.size(), 81u);
    int32_t kind;
    std::memcpy(&kind, key.data() + 1, 4);
    EXPECT_EQ(kind, 1);
    int64_t ints[6];
    std::memcpy(ints, key.data() + 5, sizeof ints);
    EXPECT_EQ(std::vector<int64_t>(ints, ints + 6), (std::vector<int64_t>{10, 11, 1, 2, -3, 4}));
    double doubles[3];
    std::memcpy(doubles, key.data() + 53, sizeof doubles);
    EXPECT_EQ(std::vector<double>(doubles, doubles + 3), (std::vector<double>{5, 6, 7}));
    uint32_t evals;
    std::memcpy(&evals, key.data() + 77, 4);
    EXPECT_EQ(evals, 8u);

    std::string other;
    make_circle({-3, 4}, {10, 11}, {1, 2}, {5, 6}, 7, 9)->append_content_key(other, table);
    EXPECT_EQ(other.size(), 80u);
    EXPECT_NE(other, key.substr(1));
}

TEST_F(CircleTest, TextForms) {
    auto circle = make_circle({-300000, 400000}, {1000000, 1000000});
    EXPECT_EQ(circle->str(true),
              "Circle(radius=(10, 10), inner_radius=(0, 0), center=(-3, 4), sector=(0, 0), rotation=0, min_evals=0)");
    EXPECT_EQ(circle->str(false), "Circle at (-3, 4)");
    auto other = make_circle({1, 0}, {123456789, 5}, {2, 3}, {-45.5, 1e7}, 0.1, 4000000000u);
    EXPECT_EQ(other->str(true),
              "Circle(radius=(1234.57, 5e-05), inner_radius=(2e-05, 3e-05), center=(1e-05, 0), "
              "sector=(-45.5, 1e+07), rotation=0.1, min_evals=4000000000)");
}

TEST_F(CircleTest, Svg) {
    ErrorHandler error;
    auto ellipse = make_circle({0, 0}, {300000, 100000}, {0, 0}, {0, 0}, 30);
    EXPECT_EQ(ellipse->svg("c", true, settings, error),
              "<ellipse class=\"c\" cx=\"0.000000\" cy=\"0.000000\" rx=\"3.000000\" ry=\"1.000000\" "
              "transform=\"translate(0.000000 0.000000) rotate(30.000000) translate(-0.000000 -0.000000)\" />");
    auto circle = make_circle({150000, -20000}, {100000, 100000}, {0, 5});
    EXPECT_EQ(circle->svg("k", true, settings, error),
              "<circle class=\"k\" cx=\"1.500000\" cy=\"-0.200000\" r=\"1.000000\" />");
    // Rings and sectors are drawn as their polygon.
    for (auto shape : {make_circle({0, 0}, {100000, 100000}, {50000, 50000}),
                       make_circle({0, 0}, {100000, 100000}, {0, 0}, {0, 90})}) {
        EXPECT_EQ(shape->svg("p", true, settings, error), polygon_of(*shape).svg("p", true, settings, error));
    }
    std::string document = circle->svg("k", false, settings, error);
    EXPECT_NE(document.find("<svg"), std::string::npos);
    EXPECT_NE(document.find(circle->svg("k", true, settings, error)), std::string::npos);
    EXPECT_TRUE(error.ok());
}

// ---------------------------------------------------------------------------
// JSON form

namespace {

struct StoreFixture {
    std::shared_ptr<std::iostream> stream = std::make_shared<std::stringstream>();
    ErrorHandler error;
    Store store{stream, 1, error};
};

std::shared_ptr<Circle> read_circle(Store& store, const json& value, ErrorHandler& error) {
    return json_read(store, value, error, static_cast<Circle*>(nullptr));
}

}  // namespace

TEST_F(CircleTest, JsonWrittenForm) {
    StoreFixture f;
    auto circle = make_circle({-3, 4}, {10, 11}, {0, 0}, {-90, 45.5}, 30, 7);
    EXPECT_EQ(store_dump(json_write(f.store, *circle, f.error)),
              R"({"center":[-3,4],"inner_radius":[0,0],"min_evals":7,"properties":null,"radius":[10,11],)"
              R"("rotation":30.0,"sector":[-90.0,45.5],"type":13,"type_version":"0.0"})");
}

TEST_F(CircleTest, JsonRoundTrip) {
    StoreFixture f;
    auto props = std::make_shared<Properties>();
    props->entries["name"] = {PropertyValue(std::string("ring"))};
    auto circle = make_circle({std::numeric_limits<int64_t>::min(), 4}, {10, 11}, {3, 2}, {-90, 45.5}, 30, 4000000000u);
    circle->set_properties(props);
    json text = json::parse(store_dump(json_write(f.store, *circle, f.error)));
    auto back = json_read(f.store, text, f.error, static_cast<Circle*>(nullptr));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->center(), circle->center());
    EXPECT_EQ(back->radius(), circle->radius());
    EXPECT_EQ(back->inner_radius(), circle->inner_radius());
    EXPECT_EQ(back->sector(), circle->sector());
    EXPECT_EQ(back->rotation(), 30);
    EXPECT_EQ(back->min_evals(), 4000000000u);
    ASSERT_TRUE(back->properties());
    EXPECT_TRUE(*back->properties() == *props);
    EXPECT_TRUE(f.error.ok());
}

TEST_F(CircleTest, JsonReaderConversions) {
    StoreFixture f;
    json base = json::parse(R"({"center":[1.9,-2.9],"inner_radius":[0,0],"min_evals":3,"properties":null,)"
                            R"("radius":[10,10],"rotation":5,"sector":[90,0],"type":13.7})");
    auto c = read_circle(f.store, base, f.error);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->center(), (Point{1, -2}));
    EXPECT_EQ(c->sector(), (Vec2{0, 90}));
    EXPECT_EQ(c->rotation(), 5.0);
    EXPECT_FALSE(c->properties());
    struct Case {
        json value;
        uint32_t expected;
    } counts[] = {{json(true), 1u}, {json(-1), 0xFFFFFFFFu}, {json(7.9), 7u}, {json(-1.5), 0xFFFFFFFFu},
                  {json(1e30), 0x7FFFFFFFu}, {json(5000000000u), 705032704u}};
    for (const auto& k : counts) {
        json v = base;
        v["min_evals"] = k.value;
        EXPECT_EQ(read_circle(f.store, v, f.error)->min_evals(), k.expected) << k.value.dump();
    }
    EXPECT_TRUE(f.error.ok());
}

TEST_F(CircleTest, JsonReaderFailures) {
    json good = json::parse(R"({"center":[0,0],"inner_radius":[0,0],"min_evals":0,"properties":null,)"
                            R"("radius":[10,10],"rotation":0,"sector":[0,0],"type":13})");
    {
        StoreFixture f;
        json v = good;
        v["type"] = 12;
        EXPECT_FALSE(read_circle(f.store, v, f.error));
        EXPECT_EQ(f.error.message, "Expected type 'Circle', found 'Rectangle'.");
    }
    struct Case {
        const char* key;
        json value;  // null: remove the member
    } cases[] = {
        {"properties", nullptr}, {"radius", nullptr},         {"radius", json::array({1})},
        {"center", "x"},         {"sector", json::array({0})}, {"rotation", json::array()},
        {"min_evals", "1"},      {"inner_radius", nullptr},   {"type", nullptr},
        {"properties", 5},
    };
    for (const auto& c : cases) {
        StoreFixture f;
        json v = good;
        if (c.value.is_null()) v.erase(c.key);
        else v[c.key] = c.value;
        EXPECT_THROW(read_circle(f.store, v, f.error), json::exception) << c.key << " " << c.value.dump();
    }
    StoreFixture f;
    EXPECT_THROW(read_circle(f.store, json::array(), f.error), json::exception);
    // Text stands only for the numbers JSON cannot hold.
    json text = good;
    text["rotation"] = "0";
    EXPECT_THROW(read_circle(f.store, text, f.error), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Design-file record

TEST_F(CircleTest, QlfRecordOfAPlainCircle) {
    ErrorHandler error;
    QlfStream stream(byte_stream(), AbstractQlfStream::write_mode, error);
    std::ostringstream out;
    ASSERT_TRUE(qlf_write(stream, out, *make_circle({-1, 64}, {10, 200}), error));
    // Head (type, no properties), flags 0, center and radius as signed varints.
    EXPECT_EQ(out.str(), std::string("\x0d\x00\x00\x03\x80\x00\x14\x90\x04", 9));
    EXPECT_EQ(stream.type_versions[13], 0);
}

TEST_F(CircleTest, QlfRoundTrip) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto props = std::make_shared<Properties>();
    props->entries["k"] = {PropertyValue(2.5)};
    std::shared_ptr<Circle> circles[] = {
        make_circle({-1, 64}, {10, 200}),
        make_circle({std::numeric_limits<int64_t>::max(), -7}, {3, 3}, {1, 0}),
        make_circle({0, 0}, {1000, 500}, {0, 0}, {-10, 0}),
        make_circle({5, 5}, {1000, 1000}, {300, 300}, {45, 1e9}, 1e-300, 1),
        make_circle({0, 0}, {-4, 0}, {0, 0}, {nan, nan}, nan, 0xFFFFFFFFu),
    };
    circles[3]->set_properties(props);
    for (const auto& circle : circles) {
        ErrorHandler error;
        auto back = qlf_round_trip(circle, error);
        ASSERT_TRUE(back) << error.message;
        EXPECT_EQ(back->center(), circle->center());
        EXPECT_EQ(back->radius(), circle->radius());
        EXPECT_EQ(back->inner_radius(), circle->inner_radius());
        EXPECT_EQ(back->min_evals(), circle->min_evals());
        // Bitwise, so that NaN compares too.
        ContentKeyTable table;
        std::string a, b;
        circle->append_content_key(a, table);
        back->append_content_key(b, table);
        EXPECT_EQ(a, b);
        EXPECT_EQ(static_cast<bool>(back->properties()), static_cast<bool>(circle->properties()));
        if (circle->properties()) EXPECT_TRUE(*back->properties() == *circle->properties());
    }
}

TEST_F(CircleTest, CorruptRecordsNeverCrash) {
    auto circle = make_circle({-123456, 7}, {1000, 900}, {300, 200}, {10, 80}, 12.5, 3);
    uint64_t offset = 0;
    ErrorHandler write_error;
    const std::string bytes =
        qlf_file([&](QlfStream& s) { offset = s.store_object(circle, true, write_error); }, write_error);
    ASSERT_TRUE(write_error.ok()) << write_error.message;
    const uint64_t table = decode_u64(bytes.data() + 18);
    ASSERT_GT(table, offset);
    int read = 0, failed = 0;
    for (uint64_t i = offset; i < table; ++i) {
        for (unsigned char value : {0x00, 0x01, 0x0f, 0x7f, 0x80, 0xbf, 0xfe, 0xff}) {
            std::string corrupt = bytes;
            corrupt[i] = static_cast<char>(value);
            ErrorHandler error;
            auto back = qlf_load<Circle>(corrupt, offset, error);
            // A broken properties reference is reported while the circle is still read.
            EXPECT_TRUE(back || error.has_error()) << i << " " << int(value);
            (back ? read : failed)++;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(read, 0);

    // Input that ends inside the record.
    ErrorHandler error;
    auto in = qlf_reader(bytes, error);
    ASSERT_TRUE(error.ok());
    in->stream = byte_stream(bytes.substr(0, offset + 6));
    in->input_size = offset + 6;
    EXPECT_FALSE(in->load_object<Circle>(offset, true, "Circle", error));
    EXPECT_EQ(error.message, "Truncated or corrupted Circle record in qlf stream.");
}
