/*
 * Checks width and offset profiles, the path sections that carry them and the per-thread
 * evaluation memo against closed-form values, numerical integrals and bitwise recomputation. The
 * tests build profiles and sections directly, then read them through small helpers: one path gives
 * the full result with width and offset applied, the other gives the bare spine point and its
 * gradient. Integrating the gradient and comparing it with a difference of positions ties the two
 * outputs of a section together without needing a formula for the curve. Failures are reported
 * through an ErrorHandler that the caller passes in, so tests that expect an error inspect that
 * object instead of catching anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "geometry_support.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Expression.hpp"
#include "path/ArcSection.hpp"
#include "path/BezierSection.hpp"
#include "path/EulerSection.hpp"
#include "path/EvaluationMemo.hpp"
#include "path/ParametricSection.hpp"
#include "path/PathInterpolator.hpp"
#include "path/SegmentSection.hpp"

using namespace zelk;

namespace {

constexpr double pi = std::numbers::pi;
// Grid 100, tolerance 500.
constexpr Settings settings = default_settings;

std::shared_ptr<PathInterpolator> constant(int64_t v) { return std::make_shared<ConstantPathInterpolator>(v); }

// Entries are added in the given order, and that order matters: the sections and profiles built
// from the result find their values by position, with the parameters ahead of the added entries. A
// compile failure is recorded with EXPECT because gtest's fatal ASSERT macros can't be used in a
// function that returns a value.
Expression compiled(const std::vector<std::pair<std::string, std::string>>& entries,
                    std::vector<std::string> parameters = {"u"}) {
    Expression e(parameters);
    for (const auto& [name, text] : entries) e.add_expression(name, text);
    ErrorHandler error;
    EXPECT_TRUE(e.compile(error)) << error.message;
    return e;
}

struct Eval {
    Vec2 position{0, 0}, gradient{0, 0};
    double width = 0, offset = 0, curvature = 0;
};

// The defaults select the centre of the path: a width factor of 0 ignores the width, and an offset
// factor of 1 applies the offset in full. Any reported error fails the calling test, so this
// helper is only for sections that are expected to evaluate.
Eval evaluate(PathSection& s, double u, double wf = 0.0, double of = 1.0) {
    Eval r;
    ErrorHandler error;
    s.evaluate(u, wf, of, r.position, r.gradient, r.width, r.offset, &r.curvature, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return r;
}

// The error handler is local and is not checked, so a failed evaluation shows up only through the
// returned position and gradient. Tests about errors call spine_point themselves.
Vec2 spine(PathSection& s, double u, Vec2* gradient = nullptr) {
    Vec2 p{0, 0}, g{0, 0};
    ErrorHandler error;
    s.spine_point(u, p, g, error);
    if (gradient) *gradient = g;
    return p;
}

// Arc length over [0, size] by Simpson's rule on |gradient|.
double integrated_length(PathSection& s, int steps = 2000) {
    // Simpson's rule needs an even number of steps. The parameter range ends at s.size, which is 2
    // for a segment section with three points, so the step is scaled by it.
    double h = s.size / steps, sum = 0.0;
    for (int i = 0; i <= steps; ++i) {
        Vec2 g;
        spine(s, i * h, &g);
        double f = std::hypot(g[0], g[1]);
        // The weights run 1, 4, 2, 4, ..., 4, 1. The ends are tested first because index 0 and the
        // last index are both even and would otherwise get 2.
        sum += (i == 0 || i == steps) ? f : (i % 2 ? 4.0 * f : 2.0 * f);
    }
    return sum * h / 3.0;
}

// Position change over [0, u] by Simpson's rule on the gradient.
Vec2 integrated_displacement(PathSection& s, double u0, double u1, int steps = 2000) {
    // The step keeps the sign of u1 - u0, so the result is position(u1) - position(u0) and not a
    // length. As above, steps must be even.
    double h = (u1 - u0) / steps;
    Vec2 sum{0, 0};
    for (int i = 0; i <= steps; ++i) {
        Vec2 g;
        spine(s, u0 + i * h, &g);
        double w = (i == 0 || i == steps) ? 1.0 : (i % 2 ? 4.0 : 2.0);
        sum += w * g;
    }
    return (h / 3.0) * sum;
}

void expect_near(const Vec2& a, const Vec2& b, double tolerance) {
    EXPECT_NEAR(a[0], b[0], tolerance);
    EXPECT_NEAR(a[1], b[1], tolerance);
}

}  // namespace

// --- Profiles ---------------------------------------------------------------

TEST(PathInterpolator, ValuesAndDerivatives) {
    // The expected values are compared with EXPECT_DOUBLE_EQ, which allows a few units in the last
    // place, so they must be the exact results and not rounded ones.
    struct Case {
        std::shared_ptr<PathInterpolator> profile;
        double t, value, derivative;
    };
    auto smooth = std::make_shared<SmoothPathInterpolator>(0, 1000);
    auto linear = std::make_shared<LinearPathInterpolator>(100, 300);
    // The smooth profile follows 3t^2 - 2t^3: at 0.25 that is 0.1875 - 0.03125 = 0.15625, times
    // 1000 gives 156.25, and its derivative 6t(1 - t) is 1.125, giving 1125. A slice maps its own
    // 0..1 onto part of the base and multiplies the derivative by the width of that part: the
    // linear slope of 200 over half the range becomes 100, and the smooth slope of 1500 at the
    // middle becomes 750.
    std::vector<Case> cases = {
        {constant(7), 0.3, 7, 0},
        {linear, 0.25, 150, 200},
        {smooth, 0.5, 500, 1500},
        {smooth, 0.0, 0, 0},
        {smooth, 1.0, 1000, 0},
        {smooth, 0.25, 156.25, 1125},
        {std::make_shared<SlicePathInterpolator>(*linear, 0.5, 1.0), 0.0, 200, 100},
        {std::make_shared<SlicePathInterpolator>(*linear, 0.5, 1.0), 1.0, 300, 100},
        {std::make_shared<SlicePathInterpolator>(*smooth, 0.0, 0.5), 1.0, 500, 750},
    };
    for (const auto& c : cases) {
        ErrorHandler error;
        double v = -1, d = -1;
        c.profile->evaluate(c.t, v, d, error);
        EXPECT_TRUE(error.ok());
        EXPECT_DOUBLE_EQ(v, c.value) << c.profile->variant << " at " << c.t;
        EXPECT_DOUBLE_EQ(d, c.derivative) << c.profile->variant << " at " << c.t;
    }
    // A slice's derivative agrees with a numerical one of its values.
    SlicePathInterpolator slice(*smooth, 0.2, 0.7);
    // Slice parameter 0.4 falls on base parameter 0.2 + 0.4 * 0.5 = 0.4, where the expected slope
    // is 6 * 0.4 * 0.6 * 1000 * 0.5 = 720. The central difference spans 2e-6, hence the divisor.
    ErrorHandler error;
    double a, b, d, ignored;
    slice.evaluate(0.4 - 1e-6, a, ignored, error);
    slice.evaluate(0.4 + 1e-6, b, ignored, error);
    slice.evaluate(0.4, ignored, d, error);
    EXPECT_NEAR(d, (b - a) / 2e-6, 1e-4);
}

TEST(PathInterpolator, MinEvalsConstancyAndSliceOwnsItsBase) {
    EXPECT_EQ(ConstantPathInterpolator(1).min_evals, 1u);
    EXPECT_EQ(LinearPathInterpolator(1, 2).min_evals, 2u);
    EXPECT_EQ(SmoothPathInterpolator(1, 2).min_evals, 5u);
    double value = 0;
    // Ends that differ by 4e-17 count as constant and yield their mean, 3e-17, while a difference
    // of 1e-16 does not, so the threshold lies between those two.
    EXPECT_TRUE(LinearPathInterpolator(1e-17, 5e-17).constant_value(value));
    EXPECT_DOUBLE_EQ(value, 3e-17);
    EXPECT_FALSE(LinearPathInterpolator(0, 1e-16).constant_value(value));
    EXPECT_TRUE(SmoothPathInterpolator(4, 4).constant_value(value));

    auto base = std::make_shared<SmoothPathInterpolator>(0, 10);
    // Both limits are 0.5, so this slice gives one value everywhere, yet it is not reported as
    // constant because the smooth base runs from 0 to 10.
    SlicePathInterpolator slice(*base, 0.5, 0.5);
    EXPECT_EQ(slice.min_evals, 5u);
    EXPECT_NE(slice.base.get(), base.get());
    EXPECT_FALSE(slice.constant_value(value));  // the base decides, not the limits
    // Scaling the original after the slice was made must not reach the slice's copy: the value
    // stays at 5, the middle of 0 to 10, and does not become 15.
    base->scale(3);
    ErrorHandler error;
    double v, d;
    slice.evaluate(0.0, v, d, error);
    EXPECT_DOUBLE_EQ(v, 5);
}

TEST(PathInterpolator, AddWithAndWithoutClamp) {
    struct Case {
        double start, delta;
        bool clamp;
        double expected;
    };
    // Clamping stops a value at zero when the addition would carry it across, from either side: 3
    // - 5 gives 0 and -3 + 5 gives 0. A value that starts at zero has no sign to keep, so 0 - 5
    // still gives -5.
    const Case cases[] = {{3, -5, true, 0},  {3, -5, false, -2}, {0, -5, true, -5},
                          {-3, 5, true, 0},  {-3, 2, true, -1},  {3, -3, true, 0}};
    for (const auto& c : cases) {
        ConstantPathInterpolator p(static_cast<int64_t>(c.start));
        p.add(c.delta, c.clamp);
        EXPECT_DOUBLE_EQ(p.value, c.expected) << c.start << " + " << c.delta;
    }
    LinearPathInterpolator linear(100, 300);
    // Each end is clamped on its own: 100 - 200 crosses zero and becomes 0, while 300 - 200 is
    // simply 100.
    linear.add(-200, true);
    EXPECT_DOUBLE_EQ(linear.values[0], 0);
    EXPECT_DOUBLE_EQ(linear.values[1], 100);
}

TEST(PathInterpolator, ConstantCloneTruncatesScaledValue) {
    ConstantPathInterpolator p(3);
    // Scaling works on the stored double, so the original holds 4.5. The clone drops the fraction
    // and holds 4, which means that cloning a scaled constant profile can change its value.
    p.scale(1.5);
    ErrorHandler error;
    double v, d;
    p.evaluate(0.5, v, d, error);
    EXPECT_DOUBLE_EQ(v, 4.5);
    p.clone()->evaluate(0.5, v, d, error);
    EXPECT_DOUBLE_EQ(v, 4);
    // Values beyond the integer range do not make the clone undefined.
    p.value = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NO_FATAL_FAILURE(p.clone());
}

TEST(PathInterpolator, Parametric) {
    Expression e = compiled({{"v", "2 * u * u"}, {"dv", "4 * u"}});
    // The result of the expression is multiplied by the second argument and by 100000, then the
    // third argument is added: 2 * 0.5 * 0.5 = 0.5 gives 50000 + 10. The derivative gets the same
    // factor but not the added term.
    ParametricPathInterpolator p(e, 1.0, 10.0);
    ASSERT_TRUE(p.valid);
    ErrorHandler error;
    double v = 0, d = 0;
    p.evaluate(0.5, v, d, error);
    EXPECT_TRUE(error.ok());
    EXPECT_DOUBLE_EQ(v, 0.5 * 100000 + 10);
    EXPECT_DOUBLE_EQ(d, 2.0 * 100000);

    // Scaling affects both the factor and the added term, so at u = 1 the clone gives 2 * 200000 +
    // 20 and not 2 * 200000 + 10.
    p.scale(2.0);
    auto copy = p.clone();
    copy->evaluate(1.0, v, d, error);
    EXPECT_DOUBLE_EQ(v, 2.0 * 200000 + 20);
    EXPECT_DOUBLE_EQ(d, 4.0 * 200000);
    // The clone evaluates its own expression copy.
    p.evaluate(0.0, v, d, error);
    // Entry 0 is the parameter u, which holds the last value evaluated. The original was just
    // evaluated at 0, so finding 1 here shows that the clone's expression was not touched by it.
    EXPECT_DOUBLE_EQ(static_cast<ParametricPathInterpolator&>(*copy).expression.entries[0].value, 1.0);

    // One parameter and one entry: the value is the parameter itself.
    ParametricPathInterpolator single(compiled({{"d", "1"}}), 1.0, 0.0);
    EXPECT_TRUE(single.valid);
    single.evaluate(0.25, v, d, error);
    EXPECT_DOUBLE_EQ(v, 25000);
    EXPECT_DOUBLE_EQ(d, 100000);

    // Two parameters make the expression unusable even though it compiles. The flag is set at
    // construction, and evaluation then reports the error and leaves both outputs as they were,
    // which the values 7 and 8 make visible.
    ParametricPathInterpolator invalid(compiled({{"a", "u"}, {"b", "v"}}, {"u", "v"}), 1.0, 0.0);
    EXPECT_FALSE(invalid.valid);
    v = 7, d = 8;
    invalid.evaluate(0.5, v, d, error);
    EXPECT_EQ(error.message, "Invalid parametric interpolator expression.");
    EXPECT_EQ(v, 7);
    EXPECT_EQ(d, 8);
}

TEST(PathInterpolator, Equality) {
    LinearPathInterpolator a(100, 300), b(100, 300 + 1e-17), c(100, 301);
    EXPECT_TRUE(interpolators_equal(a, b));
    EXPECT_FALSE(interpolators_equal(a, c));
    // Profiles of different kinds differ even with the same end values. Slices with the same
    // limits are compared through their base profiles, as the next two checks show.
    EXPECT_FALSE(interpolators_equal(a, SmoothPathInterpolator(100, 300)));
    EXPECT_FALSE(interpolators_equal(SlicePathInterpolator(a, 0, 0.5), SlicePathInterpolator(c, 0, 0.5)));
    EXPECT_TRUE(interpolators_equal(SlicePathInterpolator(a, 0, 0.5), SlicePathInterpolator(b, 0, 0.5)));
    // NaN never equals itself under ==, but the comparison must still find a profile equal to
    // itself.
    ConstantPathInterpolator nan(0);
    nan.value = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(interpolators_equal(nan, nan));
    Expression e = compiled({{"v", "u"}, {"dv", "1"}});
    EXPECT_TRUE(interpolators_equal(ParametricPathInterpolator(e, 1, 0), ParametricPathInterpolator(e, 1, 0)));
    EXPECT_FALSE(interpolators_equal(ParametricPathInterpolator(e, 1, 0), ParametricPathInterpolator(e, 2, 0)));
}

// --- Segment and Bezier sections --------------------------------------------

TEST(PathSections, SegmentSpineAndExtrapolation) {
    // Three points make two segments, and each takes one unit of the parameter, so u = 1.5 is the
    // middle of the second segment.
    SegmentPathSection s({{0, 0}, {100, 0}, {100, 100}}, -1, false, 0, 100, constant(20), constant(0));
    EXPECT_EQ(s.size, 2.0);
    EXPECT_GE(s.min_evals, 3u);
    struct Case {
        double u;
        Vec2 position, gradient;
    };
    // Parameters outside 0..2 extend the first or the last segment in a straight line: 2.5 goes
    // half a segment past (100, 100), and -0.5 goes half a segment before the origin. The gradient
    // is the vector of the segment in use.
    const Case cases[] = {{1.5, {100, 50}, {0, 100}},
                          {2.0, {100, 100}, {0, 100}},
                          {2.5, {100, 150}, {0, 100}},
                          {-0.5, {-50, 0}, {100, 0}},
                          {0.25, {25, 0}, {100, 0}}};
    for (const auto& c : cases) {
        Vec2 g;
        expect_near(spine(s, c.u, &g), c.position, 1e-12);
        expect_near(g, c.gradient, 1e-12);
        Eval e = evaluate(s, c.u, 0.0, 1.0);
        expect_near(e.position, c.position, 1e-12);
    }
    // A positive width factor moves to the left of the direction of travel. Heading along +x with
    // width 20, a factor of 0.5 gives +10 in y, and -0.5 gives -10.
    Eval left = evaluate(s, 0.5, 0.5, 1.0);
    expect_near(left.position, {50, 10}, 1e-12);
    EXPECT_EQ(left.curvature, 0.0);
    EXPECT_EQ(left.width, 20.0);
    expect_near(evaluate(s, 0.5, -0.5, 1.0).position, {50, -10}, 1e-12);
}

TEST(PathSections, SegmentWithVaryingWidthAndOffset) {
    SegmentPathSection s({{0, 0}, {1000, 0}}, -1, false, 0, 100, std::make_shared<LinearPathInterpolator>(0, 200),
                         constant(0));
    // At the middle the width is 100, so the edge lies at 0.5 * 100 = 50. The edge gradient gains
    // 0.5 * 200 = 100 in y, because the width factor also applies to the derivative of the width.
    Eval e = evaluate(s, 0.5, 0.5, 1.0);
    expect_near(e.position, {500, 50}, 1e-9);
    expect_near(e.gradient, {1000, 100}, 1e-9);
    EXPECT_EQ(e.curvature, 0.0);  // straight edge of a linear taper

    // A smooth taper bends its edge: the curvature is the second derivative
    // of the edge over the cube of its slope.
    SegmentPathSection t({{0, 0}, {1000, 0}}, -1, false, 0, 100, std::make_shared<SmoothPathInterpolator>(0, 200),
                         constant(0));
    // The section is 1000 long, so a derivative by u becomes one by x after dividing by 1000, and
    // a second derivative after dividing by 1e6. Here the slope is 0.1125 and the second
    // derivative is 3e-4.
    Eval f = evaluate(t, 0.25, 0.5, 1.0);
    double slope = 0.5 * 6 * 200 * 0.25 * 0.75 / 1000.0;
    double second = 0.5 * 6 * 200 * (1 - 2 * 0.25) / 1e6;
    EXPECT_NEAR(f.curvature, second / std::pow(1 + slope * slope, 1.5), 1e-9);

    // Offset shifts along the normal; its derivative stays out of the gradient.
    SegmentPathSection o({{0, 0}, {0, 1000}}, -1, false, 0, 100, constant(0),
                         std::make_shared<LinearPathInterpolator>(0, 100));
    Eval g = evaluate(o, 1.0, 0.0, 1.0);
    expect_near(g.position, {-100, 1000}, 1e-9);
    expect_near(g.gradient, {0, 1000}, 1e-9);
    expect_near(evaluate(o, 1.0, 0.0, 0.0).position, {0, 1000}, 1e-9);
}

TEST(PathSections, EvaluateOnGridSnapsCentreToHalfGrid) {
    // The midpoint is (50, 26). With a width factor of 0 it snaps to multiples of 50, giving (50,
    // 50). With a nonzero factor it snaps to the full grid of 100, where 50 rounds up to 100 and
    // 26 down to 0; the width is 0, so only the choice of grid makes the difference.
    SegmentPathSection s({{0, 26}, {100, 26}}, -1, false, 0, 100, constant(0), constant(0));
    Point p;
    Vec2 g;
    double w, o;
    ErrorHandler error;
    s.evaluate_on_grid(0.5, 0.0, 1.0, p, g, w, o, nullptr, settings.grid, error);
    EXPECT_EQ(p, (Point{50, 50}));
    s.evaluate_on_grid(0.5, 0.5, 1.0, p, g, w, o, nullptr, settings.grid, error);
    EXPECT_EQ(p, (Point{100, 0}));
}

TEST(PathSections, BezierKnownValues) {
    // The derivative controls are the differences of neighbouring controls times the degree: 3 *
    // (10, 0) = (30, 0), 3 * (0, 5) = (0, 15) and 3 * (-10, 5) = (-30, 15). At 0.5 they are
    // weighted 1/4, 1/2, 1/4, which gives the gradient (0, 11.25).
    BezierPathSection b({{0, 0}, {10, 0}, {10, 5}, {0, 10}}, 0, 100, constant(0), constant(0));
    EXPECT_EQ(b.derivative_controls, (Contour{{30, 0}, {0, 15}, {-30, 15}}));
    Vec2 g;
    expect_near(spine(b, 0.5, &g), {7.5, 3.125}, 1e-12);
    expect_near(g, {0, 11.25}, 1e-12);

    // With two controls the derivative has a single control, so the gradient is the same along the
    // whole line.
    BezierPathSection line({{0, 0}, {300, 400}}, 0, 100, constant(0), constant(0));
    expect_near(spine(line, 0.25, &g), {75, 100}, 1e-12);
    expect_near(g, {300, 400}, 1e-12);
}

TEST(PathSections, BezierCastejauMatchesBernsteinAndGradientIntegrates) {
    Contour controls{{0, 0}, {1000, 3000}, {2500, -1000}, {4000, 2000}, {5000, 0}};
    BezierPathSection b(controls, 0, 100, constant(0), constant(0));
    for (double u : {0.0, 0.1, 0.37, 0.5, 0.9, 1.0}) {
        double s = 1 - u;
        // Bernstein weights for degree 4, with binomial factors 1, 4, 6, 4, 1. They must match the
        // five controls above, so a change to the number of controls needs a new basis.
        double basis[5] = {s * s * s * s, 4 * s * s * s * u, 6 * s * s * u * u, 4 * s * u * u * u, u * u * u * u};
        Vec2 expected{0, 0};
        for (int i = 0; i < 5; ++i)
            expected += basis[i] * Vec2{double(controls[i][0]), double(controls[i][1])};
        expect_near(spine(b, u), expected, 1e-9);
    }
    // The gradient is the exact derivative: integrating it gives the chord.
    for (auto* section : {&b}) {
        Vec2 d = integrated_displacement(*section, 0.0, 0.6);
        expect_near(d, spine(*section, 0.6) - spine(*section, 0.0), 1e-6);
    }
}

TEST(PathSections, CurvedCurvatureMatchesGeometry) {
    BezierPathSection b({{0, 0}, {10000, 0}, {10000, 10000}}, 0, 100, constant(0), constant(0));
    // Quadratic Bezier: curvature = cross(B', B'') / |B'|^3.
    double u = 0.3;
    // First and second derivatives of the quadratic, written out by hand. At u = 0.3 they are
    // (14000, 6000) and (-20000, 20000), so the cross product is 4e8 and the curvature is about
    // 1.13e-4. The tolerance is relative because the value is so small.
    Vec2 d1{2 * (1 - u) * 10000, 2 * u * 10000};
    Vec2 d2{-20000, 20000};
    double expected = (d1[0] * d2[1] - d1[1] * d2[0]) / std::pow(std::hypot(d1[0], d1[1]), 3);
    EXPECT_NEAR(evaluate(b, u).curvature, expected, 1e-6 * std::abs(expected));
}

// --- Arc and Euler sections ---------------------------------------------------

TEST(PathSections, ArcFromStart) {
    // This constructor takes the start point, not the centre. The arc begins at -90 degrees, so
    // the start is the lowest point of the circle and the centre lies one radius above it.
    ArcPathSection a(Point{0, 0}, Point{1000, 1000}, 0, -90, 0, 0, 100, constant(0), constant(0), settings.tolerance);
    expect_near(a.center, {0, 1000}, 1e-9);
    Vec2 g;
    expect_near(spine(a, 1.0), {1000, 1000}, 1e-9);
    // The gradient is taken over u from 0 to 1, so its length is the radius times the swept angle:
    // 1000 * pi / 2 = 500 * pi.
    spine(a, 0.0, &g);
    expect_near(g, {500 * pi, 0}, 1e-9);
    EXPECT_NEAR(integrated_length(a), 500 * pi, 1e-6);
    EXPECT_NEAR(evaluate(a, 0.5).curvature, 1e-3, 1e-9);
    // Edge gradients are the spine's while the width is constant, so an edge
    // reports the spine curvature.
    ArcPathSection wide(Point{0, 0}, Point{1000, 1000}, 0, -90, 0, 0, 100, constant(200), constant(0),
                        settings.tolerance);
    EXPECT_NEAR(evaluate(wide, 0.5, 0.5).curvature, 1e-3, 1e-9);
}

TEST(PathSections, EllipticalArcMovesUniformlyInParameter) {
    // The parameter moves evenly in the angle of the ellipse's own parametrisation, not in the
    // angle seen from the centre. Halfway through the quarter, the parametric angle is 45 degrees,
    // but the point is seen at atan(500 / 1000 * 1) = 26.565 degrees.
    ArcPathSection e(0, 100, constant(0), constant(0), {0, 0}, {1000, 500}, {0, 0}, 0, 90, 0, settings.tolerance);
    expect_near(e.parametric_angles, {0, pi / 2}, 1e-15);
    Vec2 p = spine(e, 0.5);
    expect_near(p, {1000 * std::sqrt(0.5), 500 * std::sqrt(0.5)}, 1e-9);
    EXPECT_NEAR(std::atan2(p[1], p[0]) * 180 / pi, 26.565, 1e-3);
    // Quarter ellipse length against the gradient's integral.
    expect_near(integrated_displacement(e, 0, 1), {-1000, 500}, 1e-6);

    // The start and end angles include the rotation: 30 to 120 with a rotation of 30 traces the
    // same quarter as 0 to 90 with none, turned as a whole by 30 degrees.
    ArcPathSection r(0, 100, constant(0), constant(0), {0, 0}, {1000, 500}, {0, 0}, 30, 120, 30, settings.tolerance);
    for (double u : {0.0, 0.3, 1.0}) {
        Vec2 q = spine(e, u);
        double c = std::cos(pi / 6), s = std::sin(pi / 6);
        expect_near(spine(r, u), {c * q[0] - s * q[1], s * q[0] + c * q[1]}, 1e-9);
    }
}

TEST(PathSections, ArcEndpointCorrection) {
    ArcPathSection plain(Point{0, 0}, Point{1000, 1000}, 0, -90, 0, 0, 100, constant(0), constant(0),
                         settings.tolerance);
    // The extra leading point is the end to be reached. The plain arc ends at (1000, 1000), so the
    // correction is (3, 0); the start stays put. The correction takes part in equality, which is
    // why the two arcs differ.
    ArcPathSection forced(Point{1003, 1000}, Point{0, 0}, Point{1000, 1000}, 0, -90, 0, 0, 100, constant(0),
                          constant(0), settings.tolerance);
    expect_near(forced.endpoint_delta, {3, 0}, 1e-9);
    expect_near(spine(forced, 1.0), {1003, 1000}, 1e-12);
    expect_near(spine(forced, 0.0), {0, 0}, 1e-12);
    EXPECT_FALSE(sections_equal(plain, forced));
}

TEST(PathSections, ArcTransformKeepsEnd) {
    ArcPathSection a(Point{0, 0}, Point{1000, 500}, 0, -90, 10, 20, 100, constant(0), constant(0), settings.tolerance);
    Vec2 end = spine(a, 1.0), start = spine(a, 0.0);
    ArcPathSection m = a;
    m.transform({100, -50}, true, 30, 2.0, settings.tolerance);
    // Order matters here: mirror in the x axis, scale, rotate by 30 degrees, then translate. The
    // translation is therefore neither mirrored nor scaled.
    auto expected = [](Vec2 p) {
        p[1] = -p[1];
        p *= 2.0;
        double c = std::cos(pi / 6), s = std::sin(pi / 6);
        return Vec2{c * p[0] - s * p[1] + 100, s * p[0] + c * p[1] - 50};
    };
    expect_near(spine(m, 1.0), expected(end), 1e-9);
    expect_near(spine(m, 0.0), expected(start), 1e-9);
    // Mirroring flips the sign of an angle before 30 is added: the initial -90 becomes 90 + 30 =
    // 120, and the rotation of 20 becomes -20 + 30 = 10.
    EXPECT_DOUBLE_EQ(m.initial_angle, 120);
    EXPECT_DOUBLE_EQ(m.rotation, 10);
    EXPECT_DOUBLE_EQ(m.radius[0], 2000);

    ArcPathSection b = a;
    // A full extra turn draws the same arc and must compare equal. The field is written directly,
    // without going through transform, so update_derived is called to bring the derived values
    // into line before comparing.
    b.rotation += 360;
    b.update_derived();
    EXPECT_TRUE(sections_equal(a, b));
}

TEST(PathSections, EulerCircularLimit) {
    ErrorHandler error;
    // An Euler fraction of 0 leaves no spiral, so the result is a plain circular bend: no
    // rescaling, and a length of 1000 * pi / 2.
    EulerPathSection e(Point{0, 0}, 1000, -90, 0, 0.0, 0, 100, constant(0), constant(0), error);
    EXPECT_TRUE(error.ok());
    EXPECT_EQ(e.scale_factor, 1.0);
    EXPECT_EQ(e.arc_radius, 1000.0);
    EXPECT_NEAR(e.normalized_length, 500 * pi, 1e-9);
    expect_near(spine(e, 0.5), {1000 * std::sqrt(0.5), 1000 - 1000 * std::sqrt(0.5)}, 1e-9);
    Vec2 g;
    expect_near(spine(e, 1.0, &g), {1000, 1000}, 1e-9);
    expect_near(g, {0, 500 * pi}, 1e-9);
}

TEST(PathSections, EulerBendGeometry) {
    struct Case {
        double fraction, turn;
    };
    const Case cases[] = {{1.0, 90}, {0.5, 90}, {0.3, 180}, {1.0, 45}, {0.7, -120}};
    for (const auto& c : cases) {
        ErrorHandler error;
        // A left turn starts at -90 degrees on its circle and a right turn at 90, so that both
        // leave along +x. This lets the final heading be compared with the turn directly.
        double initial = c.turn >= 0 ? -90 : 90;
        EulerPathSection e(Point{0, 0}, 10000, initial, initial + c.turn, c.fraction, 0, 100, constant(0),
                           constant(0), error);
        ASSERT_TRUE(error.ok()) << c.fraction << " " << c.turn;
        // Gradient consistent with position; its length is constant (arc length parametrisation).
        expect_near(integrated_displacement(e, 0, 1), spine(e, 1) - spine(e, 0), 1e-5);
        double length = integrated_length(e);
        Vec2 g0, g1;
        spine(e, 0.1, &g0);
        spine(e, 0.8, &g1);
        // Gradient lengths are sampled at 0.1 and 0.8 and compared with the total length, since
        // for a unit parameter range a constant speed equals the length.
        EXPECT_NEAR(std::hypot(g0[0], g0[1]), length, 1e-6 * length);
        EXPECT_NEAR(std::hypot(g1[0], g1[1]), length, 1e-6 * length);
        // Leaves along +x, arrives turned by the requested angle.
        Vec2 end_gradient;
        spine(e, 1.0, &end_gradient);
        double heading = std::atan2(end_gradient[1], end_gradient[0]) * 180 / pi;
        // The remainder folds the difference into -180..180, so a heading reported as -180 matches
        // a requested turn of 180.
        EXPECT_NEAR(std::remainder(heading - c.turn, 360.0), 0.0, 1e-9);
        // Curvature vanishes at the ends of a spiral and rises inside.
        if (c.fraction > 0) {
            EXPECT_NEAR(evaluate(e, 0.0).curvature, 0.0, 1e-7);
            // The given radius is that of the circular bend with the same ends, not the tightest
            // radius. Time spent near zero curvature at the ends must be made up in the middle, so
            // the curvature there exceeds 1/10000.
            EXPECT_GT(std::abs(evaluate(e, 0.5).curvature), 1.0 / 10000);
        }
    }
}

TEST(PathSections, EulerEndsLikeCircularBendOfSameRadius) {
    ErrorHandler error;
    EulerPathSection full(Point{0, 0}, 1000, -90, 0, 1.0, 0, 100, constant(0), constant(0), error);
    expect_near(spine(full, 1.0), {1000, 1000}, 1e-9);
    EulerPathSection partial(Point{0, 0}, 1000, -90, 0, 0.4, 0, 100, constant(0), constant(0), error);
    expect_near(spine(partial, 1.0), {1000, 1000}, 1e-9);
    EXPECT_TRUE(error.ok());
}

// Fractions outside 0..1 are pulled to the nearest limit without an error. The same handler is
// used throughout, so it must be checked as still clean before the bend that is expected to fail.
TEST(PathSections, EulerFractionClampAndFailure) {
    ErrorHandler error;
    EulerPathSection high(Point{0, 0}, 1000, -90, 0, 1.7, 0, 100, constant(0), constant(0), error);
    EXPECT_EQ(high.euler_fraction, 1.0);
    EulerPathSection low(Point{0, 0}, 1000, -90, 0, -0.2, 0, 100, constant(0), constant(0), error);
    EXPECT_EQ(low.euler_fraction, 0.0);
    EXPECT_TRUE(error.ok());

    // A full 360-degree turn cannot hold the requested spirals. The error is reported and the
    // section falls back to a fraction of 0, which leaves it usable as a full circle: it ends
    // where it started and is 2000 * pi long.
    EulerPathSection loop(Point{0, 0}, 1000, -90, 270, 0.5, 0, 100, constant(0), constant(0), error);
    EXPECT_EQ(error.message,
              "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value.");
    EXPECT_EQ(loop.euler_fraction, 0.0);
    expect_near(spine(loop, 1.0), {0, 0}, 1e-9);
    EXPECT_NEAR(integrated_length(loop), 2000 * pi, 1e-5);

    // Stored data with a radius that is not positive: reported, no endless retry.
    for (int64_t radius : {0, -5}) {
        ErrorHandler bad;
        // The fraction is already 0, the value used as the fallback above, so lowering it further
        // cannot help and the error has to come from the radius.
        EulerPathSection e(Point{0, 0}, radius, -90, 0, 0.0, 0, 100, constant(0), constant(0), bad);
        EXPECT_TRUE(bad.has_error());
    }
}

TEST(PathSections, EulerClockwiseIsMirrorImage) {
    ErrorHandler error;
    EulerPathSection ccw(Point{100, 200}, 5000, -90, 0, 0.6, 0, 100, constant(0), constant(0), error);
    // Starting at 90 and ending at 0 makes the angle decrease, which selects the clockwise bend.
    // It is the mirror image about the line y = 200 through the start, hence y becomes 400 - y and
    // only the y part of the gradient changes sign.
    EulerPathSection cw(Point{100, 200}, 5000, 90, 0, 0.6, 0, 100, constant(0), constant(0), error);
    EXPECT_TRUE(cw.clockwise);
    for (double u : {0.0, 0.2, 0.5, 0.9, 1.0}) {
        Vec2 g1, g2;
        Vec2 a = spine(ccw, u, &g1), b = spine(cw, u, &g2);
        expect_near(b, {a[0], 400 - a[1]}, 1e-9);
        expect_near(g2, {g1[0], -g1[1]}, 1e-9);
    }
}

TEST(PathSections, EulerTransformAndEndpoint) {
    ErrorHandler error;
    EulerPathSection e(Point{1003, 1000}, Point{0, 0}, 1000, -90, 0, 0.5, 0, 100, constant(0), constant(0), error);
    expect_near(spine(e, 1.0), {1003, 1000}, 1e-9);

    EulerPathSection s(Point{0, 0}, 1001, -90, 0, 0.5, 0, 100, constant(0), constant(0), error);
    Vec2 end = spine(s, 1.0), middle = spine(s, 0.5);
    // 1001 * 1.5 is 1501.5, and the stored radius keeps only 1501. The spine must still scale by
    // exactly 1.5, as the comparisons at 1e-9 show, so positions can't be derived from the
    // truncated radius alone.
    s.transform({10, 20}, true, 90, 1.5, settings.tolerance);
    EXPECT_EQ(s.radius_eff, 1501);
    auto expected = [](Vec2 p) { return Vec2{1.5 * p[1] + 10, 1.5 * p[0] + 20}; };  // mirror, scale, rotate 90
    expect_near(spine(s, 1.0), expected(end), 1e-9);
    expect_near(spine(s, 0.5), expected(middle), 1e-9);
    expect_near(spine(s, 0.0), {10, 20}, 1e-9);
}

// --- Parametric sections ------------------------------------------------------

TEST(PathSections, ParametricSection) {
    // The entries after the parameter are read by position as x, y, dx and dy. Results are
    // multiplied by 100000, so at u = 1 the expression values (-5, 5) become (-500000, 500000).
    Expression e = compiled({{"x", "-5 * u"}, {"y", "5 * u^2"}, {"dx", "-5"}, {"dy", "10 * u"}});
    ParametricPathSection s(e, false, 0, 100, constant(0), constant(0), {0, 0}, 0, 1);
    ASSERT_TRUE(s.valid);
    Vec2 g;
    expect_near(spine(s, 1.0, &g), {-500000, 500000}, 1e-6);
    expect_near(g, {-500000, 1000000}, 1e-6);
    expect_near(integrated_displacement(s, 0, 1), {-500000, 500000}, 1e-3);

    ParametricPathSection r = s;
    r.transform({0, 0}, false, 90, 1.0, settings.tolerance);
    EXPECT_EQ(r.rotation, 90);
    expect_near(spine(r, 1.0), {-500000, -500000}, 1e-6);

    // A mirror flips the signs of the rotation and of the origin's y and toggles the reflection
    // flag. A second one must restore all three exactly, hence the tolerance of 0.
    ParametricPathSection m(e, false, 0, 100, constant(0), constant(0), {300, 400}, 20, 1);
    m.transform({0, 0}, true, 0, 1.0, settings.tolerance);
    EXPECT_TRUE(m.x_reflection);
    EXPECT_EQ(m.rotation, -20);
    expect_near(m.origin, {300, -400}, 0);
    m.transform({0, 0}, true, 0, 1.0, settings.tolerance);
    EXPECT_FALSE(m.x_reflection);
    EXPECT_EQ(m.rotation, 20);
    expect_near(m.origin, {300, 400}, 0);

    // A general transform maps every point as placing then transforming would.
    ParametricPathSection t(e, true, 0, 100, constant(0), constant(0), {300, 400}, 20, 1.5);
    Vec2 before = spine(t, 0.7);
    t.transform({11, -7}, true, 33, 0.5, settings.tolerance);
    Vec2 p{before[0] * 0.5, -before[1] * 0.5};
    double c = std::cos(33 * pi / 180), sn = std::sin(33 * pi / 180);
    expect_near(spine(t, 0.7), {c * p[0] - sn * p[1] + 11, sn * p[0] + c * p[1] - 7}, 1e-6);

    ParametricPathSection turned = s;
    turned.rotation = 360;
    EXPECT_TRUE(sections_equal(s, turned));
}

TEST(PathSections, ParametricInvalidExpression) {
    // Valid expressions have one parameter and at least four entries, counting the parameter. This
    // one has only three: u, x and y.
    ParametricPathSection fewer(compiled({{"x", "u"}, {"y", "0"}}), false, 0, 100, constant(0), constant(0), {0, 0},
                                0, 1);
    ParametricPathSection two(compiled({{"x", "u"}, {"y", "v"}, {"dx", "1"}, {"dy", "0"}}, {"u", "v"}), false, 0,
                              100, constant(0), constant(0), {0, 0}, 0, 1);
    // Exactly four entries including the parameter: x is the parameter.
    ParametricPathSection four(compiled({{"y", "0"}, {"dx", "1"}, {"dy", "0"}}), false, 0, 100, constant(0),
                               constant(0), {0, 0}, 0, 1);
    EXPECT_TRUE(four.valid);
    expect_near(spine(four, 0.5), {50000, 0}, 1e-9);
    for (auto* s : {&fewer, &two}) {
        EXPECT_FALSE(s->valid);
        ErrorHandler error;
        // Nonzero starting values show that a failed evaluation leaves the position untouched.
        Vec2 p{1, 2}, g{3, 4};
        s->spine_point(0.5, p, g, error);
        EXPECT_EQ(error.message, "Invalid parametric expression.");
        EXPECT_EQ(p, (Vec2{1, 2}));
        Point q;
        double w, o;
        s->evaluate_on_grid(0.5, 0, 1, q, g, w, o, nullptr, settings.grid, error);
        EXPECT_TRUE(error.has_error());
    }
}

// --- Equality and clones ------------------------------------------------------

TEST(PathSections, EqualityAndClone) {
    // The sections a and b differ only in their evaluation limits, which equality ignores because
    // they don't change the shape. A shift of 1e-15 in the third argument or a width of 11 instead
    // of 10 is enough to make two sections differ.
    SegmentPathSection a({{0, 0}, {100, 0}}, 0.5, false, 3, 100, constant(10), constant(0));
    SegmentPathSection b({{0, 0}, {100, 0}}, 0.5, false, 50, 1000, constant(10), constant(0));
    SegmentPathSection c({{0, 0}, {100, 0}}, 0.5 + 1e-15, false, 3, 100, constant(10), constant(0));
    SegmentPathSection d({{0, 0}, {100, 0}}, 0.5, false, 3, 100, constant(11), constant(0));
    EXPECT_TRUE(sections_equal(a, b));
    EXPECT_FALSE(sections_equal(a, c));
    EXPECT_FALSE(sections_equal(a, d));
    auto copy = a.clone(settings.tolerance);
    EXPECT_TRUE(sections_equal(a, *copy));
    // A clone may share a constant profile; owning it first keeps a change
    // to the clone's from reaching the source.
    copy->own_profiles();
    copy->width->scale(2.0);
    EXPECT_FALSE(sections_equal(a, *copy));
    EXPECT_TRUE(sections_equal(a, b));
    // Same points and profiles, but another kind of section: equality depends on the kind as well
    // as on the curve drawn.
    BezierPathSection bz({{0, 0}, {100, 0}}, 3, 100, constant(10), constant(0));
    EXPECT_FALSE(sections_equal(a, bz));

    ErrorHandler error;
    EulerPathSection e(Point{0, 0}, 1000, -90, 0, 0.5, 0, 100, constant(0), constant(0), error);
    auto ec = e.clone(settings.tolerance);
    EXPECT_TRUE(sections_equal(e, *ec));
    // A tolerance of 0 demands identical coordinates from the clone, not just close ones.
    expect_near(spine(*ec, 0.7), spine(e, 0.7), 0);
    ParametricPathSection p(compiled({{"x", "u"}, {"y", "u"}, {"dx", "1"}, {"dy", "1"}}), false, 0, 100,
                            constant(0), constant(0), {0, 0}, 0, 1);
    auto pc = p.clone(settings.tolerance);
    EXPECT_TRUE(sections_equal(p, *pc));
    expect_near(spine(*pc, 0.3), {30000, 30000}, 1e-9);
}

TEST(PathSections, DegenerateSectionsDoNotCrash) {
    // One point gives no segment and so no direction, which is reported as an error. A Bezier
    // curve with one control is still defined and stays on that point.
    SegmentPathSection one({{5, 5}}, -1, false, 0, 100, constant(0), constant(0));
    ErrorHandler error;
    Vec2 p, g;
    double w, o, k;
    one.evaluate(0.5, 0, 1, p, g, w, o, &k, error);
    EXPECT_TRUE(error.has_error());
    BezierPathSection single({{5, 5}}, 0, 100, constant(0), constant(0));
    ErrorHandler ok;
    single.spine_point(0.5, p, g, ok);
    EXPECT_EQ(p, (Vec2{5, 5}));
    // The difference between the first two x values does not fit in 64 bits, so the derivative
    // control must stop at the largest integer instead of wrapping to a negative one.
    BezierPathSection huge({{INT64_MIN, 0}, {INT64_MAX, 0}, {0, 0}}, 0, 100, constant(0), constant(0));
    EXPECT_EQ(huge.derivative_controls[0][0], INT64_MAX);
    ArcPathSection nan_arc(0, 100, constant(0), constant(0), {0, 0}, {1000, 1000}, {0, 0},
                           std::numeric_limits<double>::quiet_NaN(), 90, 0, settings.tolerance);
    Point q;
    // No result is checked: it is enough that snapping a NaN position to integer coordinates
    // completes.
    nan_arc.evaluate_on_grid(0.5, 0, 1, q, g, w, o, &k, settings.grid, ok);
}

// The memo gives exactly what computing gives, bit for bit, for repeated
// parameters, parameters sharing a slot, signed zeros and non-finite values.
TEST(EvaluationMemo, GivesTheComputedBits) {
    EvaluationMemo* const local = EvaluationMemo::local();
    ASSERT_NE(local, nullptr);
    EvaluationMemo& memo = *local;
    const Settings settings;
    const ArcPathSection arcs[] = {
        {0, 1000, constant(0), constant(0), Vec2{0, 0}, Vec2{5e5, 2e5}, Vec2{0, 0}, 0.0, 90.0, 30.0, settings.tolerance},
        {0, 1000, constant(0), constant(0), Vec2{0, 0}, Vec2{1e3, 1e3}, Vec2{0, 0}, 90.0, -45.0, 0.0, settings.tolerance}};
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> angle(-10.0, 10.0);
    // Includes both signed zeros, infinities and NaN, where a lookup that compared parameters with
    // == could go wrong: 0.0 == -0.0 holds, and NaN never matches itself.
    std::vector<double> angles{0.0, -0.0, 1e-300, -1e-17, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (int i = 0; i < 3000; ++i) angles.push_back(angle(random));
    // Comparing bit patterns tells 0.0 from -0.0 and lets a NaN match an identical NaN, neither of
    // which == on doubles would do.
    auto bits = [](const Vec2& v) { return std::array{std::bit_cast<uint64_t>(v[0]), std::bit_cast<uint64_t>(v[1])}; };
    // Later rounds revisit the same parameters in a new order, so an entry may be found again or
    // may have been replaced by another parameter in its slot. Both cases must give the same bits.
    for (int round = 0; round < 3; ++round) {
        for (double t : angles) {
            for (const ArcPathSection& arc : arcs) {
                const double span = arc.parametric_angles[1] - arc.parametric_angles[0];
                // The shape key covers the radii, the span and the rotation, but not the centre or
                // the start angle. Within one shape, the parameter t picks the entry, and the
                // callback fills it when it has to be computed.
                const uint64_t shape = memo.arc_shape(arc.radius, span, arc.rotation_cos, arc.rotation_sin);
                const EvaluationMemo::ArcEntry& entry =
                    memo.arc_angle(t, shape, [&](Vec2& p, Vec2& g) { arc.arc_parts(t, span, p, g); });
                // The entry is a reference into the memo, where parameters can share a slot, so it
                // is compared here before the next lookup.
                Vec2 p, g;
                arc.arc_parts(t, span, p, g);
                ASSERT_EQ(bits(entry.point), bits(p)) << t;
                ASSERT_EQ(bits(entry.gradient), bits(g)) << t;
                ASSERT_EQ(bits(entry.normal), bits(unit_normal(g))) << t;
            }
        }
        std::shuffle(angles.begin(), angles.end(), random);
    }
}

// An arc's entry gives the point, gradient and normal that computing gives,
// bit for bit, across more shapes than the memo keeps at once, shapes that
// differ only in the sign of a zero, and arcs sharing their parameters.
TEST(EvaluationMemo, ArcEntriesGiveTheComputedBits) {
    EvaluationMemo* const local = EvaluationMemo::local();
    ASSERT_NE(local, nullptr);
    const Settings settings;
    std::vector<std::shared_ptr<ArcPathSection>> arcs;
    // The loops give 27 arcs. With no rotation, 0 to 90 and -90 to 0 have the same span and so
    // share a shape, while 90 to 0 has the opposite one.
    for (double rotation : {0.0, -0.0, 30.0})
        for (const Vec2& radius : {Vec2{5e5, 5e5}, Vec2{5e5, 2e5}, Vec2{1e3, 1e3}})
            for (auto [from, to] : {std::pair{0.0, 90.0}, {90.0, 0.0}, {-90.0, 0.0}})
                arcs.push_back(std::make_shared<ArcPathSection>(0, 1000, constant(0), constant(0), Vec2{3, -7}, radius,
                                                                Vec2{1e4, 2e4}, from, to, rotation, settings.tolerance));
    auto bits = [](const Vec2& v) { return std::array{std::bit_cast<uint64_t>(v[0]), std::bit_cast<uint64_t>(v[1])}; };
    std::mt19937_64 random(5);
    std::uniform_int_distribution<int> steps(0, 64);
    for (int round = 0; round < 200; ++round) {
        for (const auto& pointer : arcs) {
            const ArcPathSection& arc = *pointer;
            const double span = arc.parametric_angles[1] - arc.parametric_angles[0];
            const uint64_t shape = local->arc_shape(arc.radius, span, arc.rotation_cos, arc.rotation_sin);
            for (int k = 0; k < 4; ++k) {
                // Only 65 values are possible and each is exact in binary, so the 800 draws per
                // arc repeat parameters often and produce hits as well as fresh entries.
                const double u = steps(random) / 64.0;
                Vec2 p, g, mp, mg, normal;
                arc.arc_point(u, p, g);
                // This overload of arc_point takes a callback that supplies the point and gradient
                // for an angle in place of arc_parts; the rest of the calculation is unchanged.
                // The normal isn't one of its outputs, so the callback passes it out through the
                // captured variable.
                arc.arc_point(u, mp, mg, [&](double t, double span_t, Vec2& point, Vec2& gradient) {
                    const EvaluationMemo::ArcEntry& entry = local->arc_angle(
                        t, shape, [&](Vec2& ep, Vec2& eg) { arc.arc_parts(t, span_t, ep, eg); });
                    point = entry.point;
                    gradient = entry.gradient;
                    normal = entry.normal;
                });
                ASSERT_EQ(bits(mp), bits(p)) << round << " " << u;
                ASSERT_EQ(bits(mg), bits(g)) << round << " " << u;
                ASSERT_EQ(bits(normal), bits(unit_normal(g))) << round << " " << u;
            }
        }
        // Shuffling the pointers changes the order in which shapes are used, and so which ones the
        // memo still holds when an arc comes round again.
        std::shuffle(arcs.begin(), arcs.end(), random);
    }
}

// Each thread keeps a memo of its own, the same from one call to the next.
TEST(EvaluationMemo, OnePerThread) {
    EvaluationMemo* const mine = EvaluationMemo::local();
    EXPECT_EQ(EvaluationMemo::local(), mine);
    EvaluationMemo *other = nullptr, *again = nullptr;
    // Joining before the checks makes the two writes visible here. The calling thread's memo stays
    // in use while the other thread runs, so the addresses must differ. Afterwards the pointers
    // are only compared, never followed, because their thread has ended.
    std::thread([&] {
        other = EvaluationMemo::local();
        again = EvaluationMemo::local();
    }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mine);
    EXPECT_EQ(again, other);
}
