/*
 * Checks linear interpolation of value sequences over one parameter, together with the table of
 * real samples behind it, equality, text forms, copying, code names and shape errors. Small
 * helpers build an interpolator from literal points and evaluate it, so that the tests can state
 * plain numbers in and out. A real sequence takes one column of the table and a complex one takes
 * two, in the order the sequences are given; results come back as one such row per query point.
 * The table is kept once computed, so coordinates have to be set before the samples are first
 * read, or the cache cleared afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "object/Interpolator.hpp"
#include "object/Properties.hpp"

using namespace zelk;

namespace {

// Written to full double precision, so that the phase of -1 can be compared with it exactly.
constexpr double pi = 3.141592653589793;
using cd = std::complex<double>;

// Values are stored as complex numbers even here; the `real` flag is what narrows the sequence to
// one column.
InterpolatorValues real_values(std::vector<double> v) {
    InterpolatorValues out;
    for (double d : v) out.values.emplace_back(d, 0.0);
    out.real = true;
    return out;
}

// The sequence keeps two columns even if its imaginary parts are all zero, since the flag decides
// and not the values.
InterpolatorValues complex_values(std::vector<cd> v) {
    InterpolatorValues out;
    out.values = std::move(v);
    out.real = false;
    return out;
}

// One-parameter interpolator over the given points.
Interpolator make_1d(std::vector<double> xs, std::vector<InterpolatorValues> ys, bool scalar = false) {
    // Nothing is checked here: sequences whose length differs from the number of points pass
    // through, which the shape error test relies on. Parameters are rows of `x` and samples are
    // columns, hence the 1 by n matrix.
    Interpolator f;
    f.x.resize(1, static_cast<Eigen::Index>(xs.size()));
    for (size_t i = 0; i < xs.size(); ++i) f.x(0, static_cast<Eigen::Index>(i)) = xs[i];
    f.y = std::move(ys);
    f.scalar_value = scalar;
    return f;
}

// Suits one parameter only, as the number of query values is taken as the number of points. The
// output starts at -12345 so that a slot left unwritten shows up in the caller's comparison
// instead of passing as a zero.
std::vector<double> evaluate(const Interpolator& f, std::vector<double> query) {
    std::vector<double> out(query.size() * f.real_width(), -12345.0);
    EXPECT_TRUE(f.interpolate_linear(query.data(), query.size(), out.data()));
    return out;
}

}  // namespace

// Without samples the evaluation is refused by returning false, yet the empty shape itself counts
// as consistent and gives no error text.
TEST(Interpolator, NewInterpolator) {
    Interpolator f;
    EXPECT_EQ(f.type(), TypeId::Interpolator);
    EXPECT_EQ(f.method, Interpolator::linear);
    EXPECT_EQ(f.coords, Interpolator::real_imag);
    EXPECT_EQ(f.extrapolation, Interpolator::extrapolate);
    EXPECT_EQ(f.parameter_count(), 0u);
    EXPECT_EQ(f.sample_count(), 0u);
    EXPECT_EQ(f.real_width(), 0u);
    EXPECT_EQ(f.real_samples().size(), 0);
    double q = 0, out = 0;
    EXPECT_FALSE(f.interpolate_linear(&q, 1, &out));
    EXPECT_EQ(f.shape_error(), "");
}

TEST(Interpolator, LinearDocExamples) {
    Interpolator f = make_1d({0, 1, 2}, {real_values({-1, 1, 1})}, true);
    EXPECT_EQ(evaluate(f, {0, 1.5}), std::vector<double>({-1, 1}));
    EXPECT_EQ(evaluate(f, {1.5}), std::vector<double>({1}));

    Interpolator g = make_1d({0, 1, 2}, {real_values({-1, 1, 1}), real_values({0, -1, -2})});
    EXPECT_EQ(g.real_width(), 2u);
    // Rows per query point: [0, -0.5], [1, -1], [1, -3].
    EXPECT_EQ(evaluate(g, {0.5, 1, 3}), std::vector<double>({0, -0.5, 1, -1, 1, -3}));
}

TEST(Interpolator, ExtrapolationAndClamp) {
    Interpolator f = make_1d({0, 1, 3}, {real_values({0, 2, 6})});
    // Extrapolation continues the end intervals.
    EXPECT_EQ(evaluate(f, {-1, 4, 2, 1}), std::vector<double>({-2, 8, 4, 2}));
    // Takes effect on the next evaluation without clearing the cache. Queries outside now take the
    // nearest end sample (-1 gives 0, 4 gives 6), while 2 inside still gives 4.
    f.extrapolation = Interpolator::constant;
    EXPECT_EQ(evaluate(f, {-1, 4, 2, 0, 3}), std::vector<double>({0, 6, 4, 0, 6}));
    // NaN queries give NaN.
    auto nan = evaluate(f, {std::numeric_limits<double>::quiet_NaN()});
    EXPECT_TRUE(std::isnan(nan[0]));
}

TEST(Interpolator, SingleSampleAndShapes) {
    // A single sample leaves no interval to take a slope from, so its row is returned for any of
    // these queries, even with the default extrapolation.
    Interpolator f = make_1d({2}, {real_values({7}), complex_values({cd(1, 2)})});
    EXPECT_EQ(f.real_width(), 3u);
    EXPECT_EQ(evaluate(f, {-5, 2, 9}), std::vector<double>({7, 1, 2, 7, 1, 2, 7, 1, 2}));

    // More than one parameter: not for interpolate_linear.
    Interpolator g;
    g.x.resize(2, 3);
    // The comma initializer fills row by row, whatever the storage order: the sample points are
    // (0, 0), (1, -1) and (2, 0).
    g.x << 0, 1, 2, 0, -1, 0;
    g.y = {real_values({10, 20, 30})};
    double q[2] = {0.5, -0.5}, out[1] = {0};
    EXPECT_FALSE(g.interpolate_linear(q, 1, out));
    EXPECT_EQ(g.parameter_count(), 2u);
    EXPECT_EQ(g.sample_count(), 3u);
    // Column-major: the memory reads as the sample points in order.
    EXPECT_EQ(std::vector<double>(g.x.data(), g.x.data() + 6), std::vector<double>({0, 0, 1, -1, 2, 0}));
}

TEST(Interpolator, RepeatedSamplePoints) {
    // Repeated points make a step. A query exactly on it takes the later sample (5 at x = 1),
    // while the intervals on either side keep their own ends: 0.5 lies between 0 and 1, 1.5
    // between 5 and 6.
    Interpolator f = make_1d({0, 1, 1, 2}, {real_values({0, 1, 5, 6})});
    EXPECT_EQ(evaluate(f, {0.5, 1, 1.5, 2}), std::vector<double>({0.5, 5, 5.5, 6}));
    // Here the last interval has zero width, so continuing its slope would divide by zero; queries
    // at and beyond it give the last sample.
    Interpolator g = make_1d({0, 1, 1}, {real_values({0, 1, 5})});
    EXPECT_EQ(evaluate(g, {1, 3}), std::vector<double>({5, 5}));
}

TEST(Interpolator, ComplexRealImag) {
    Interpolator f = make_1d({0, 1}, {complex_values({cd(0, 0), cd(2, -4)}), real_values({1, 3})});
    EXPECT_EQ(f.real_width(), 3u);
    const auto& samples = f.real_samples();
    ASSERT_EQ(samples.rows(), 2);
    ASSERT_EQ(samples.cols(), 3);
    EXPECT_EQ(samples(1, 0), 2);
    EXPECT_EQ(samples(1, 1), -4);
    EXPECT_EQ(samples(1, 2), 3);
    EXPECT_EQ(evaluate(f, {0.5}), std::vector<double>({1, -2, 2}));
}

TEST(Interpolator, MagPhaseUnwrapping) {
    // Phases 3 and -3 rad: the second becomes 2π - 3, and half-way is π.
    Interpolator f = make_1d({0, 1}, {complex_values({std::polar(2.0, 3.0), std::polar(2.0, -3.0)})});
    // Must come before the first call of `real_samples`, which fixes the coordinates in the cache.
    f.coords = Interpolator::mag_phase;
    const auto& samples = f.real_samples();
    EXPECT_DOUBLE_EQ(samples(0, 0), 2);
    EXPECT_DOUBLE_EQ(samples(0, 1), 3);
    EXPECT_NEAR(samples(1, 1), 2 * pi - 3, 1e-12);
    auto mid = evaluate(f, {0.5});
    EXPECT_DOUBLE_EQ(mid[0], 2);
    EXPECT_NEAR(mid[1], pi, 1e-12);

    // A difference of exactly π is kept; larger ones are unwrapped.
    Interpolator g = make_1d({0, 1, 2, 3}, {complex_values({cd(1, 0), cd(-1, 0), cd(0, -1), cd(1, 0)})});
    g.coords = Interpolator::mag_phase;
    const auto& s = g.real_samples();
    EXPECT_EQ(s(0, 1), 0);
    EXPECT_EQ(s(1, 1), pi);
    EXPECT_NEAR(s(2, 1), 1.5 * pi, 1e-15);
    EXPECT_NEAR(s(3, 1), 2 * pi, 1e-15);

    // A steady rotation accumulates turns.
    std::vector<cd> turning;
    // The last phase is 35.1 rad, more than five turns, so corrections must add up along the
    // sequence; one turn per sample would not do.
    for (int i = 0; i < 40; ++i) turning.push_back(std::polar(1.0, 0.9 * i));
    Interpolator h = make_1d(std::vector<double>(40, 0.0), {complex_values(turning)});
    for (int i = 0; i < 40; ++i) h.x(0, i) = i;
    h.coords = Interpolator::mag_phase;
    for (int i = 0; i < 40; ++i) EXPECT_NEAR(h.real_samples()(i, 1), 0.9 * i, 1e-9) << i;

    // No unwrapping with more than one parameter.
    Interpolator p;
    p.x.resize(2, 2);
    p.x << 0, 1, 0, 1;
    p.y = {complex_values({std::polar(1.0, 3.0), std::polar(1.0, -3.0)})};
    p.coords = Interpolator::mag_phase;
    EXPECT_NEAR(p.real_samples()(1, 1), -3, 1e-15);

    // The cache is kept until cleared.
    f.coords = Interpolator::real_imag;
    // Column 1 still holds the unwrapped phase although the coordinates have changed; after
    // clearing it holds the imaginary part, 2 sin(-3).
    EXPECT_NEAR(f.real_samples()(1, 1), 2 * pi - 3, 1e-12);
    f.clear_cache();
    EXPECT_NEAR(f.real_samples()(1, 1), 2 * std::sin(-3.0), 1e-12);
}

TEST(Interpolator, Equality) {
    Interpolator a = make_1d({0, 1, 2}, {real_values({-1, 1, 1}), complex_values({cd(1, 1), cd(0, 2), cd(3, 0)})});
    a.parameter_names = {"t"};
    Interpolator b(a);
    EXPECT_EQ(a, b);
    b.scalar_value = true;  // not part of the core equality
    EXPECT_EQ(a, b);
    // Each change is applied to a fresh copy of `a`, so one difference alone must break equality.
    auto differ = [&](auto change) {
        Interpolator c(a);
        change(c);
        EXPECT_NE(a, c);
    };
    differ([](Interpolator& c) { c.method = Interpolator::pchip; });
    differ([](Interpolator& c) { c.coords = Interpolator::mag_phase; });
    differ([](Interpolator& c) { c.extrapolation = Interpolator::constant; });
    differ([](Interpolator& c) { c.x(0, 2) = 3; });
    // The same three numbers in memory, now one sample of three parameters: the dimensions must be
    // compared as well as the data.
    differ([](Interpolator& c) { c.x.resize(3, 1); c.x << 0, 1, 2; });
    differ([](Interpolator& c) { c.y[1].values[1] = cd(0, 2.5); });
    differ([](Interpolator& c) { c.y[0].real = false; });
    differ([](Interpolator& c) { c.y.pop_back(); });
    differ([](Interpolator& c) { c.parameter_names.clear(); });
    differ([](Interpolator& c) { c.parameter_names = {"s"}; });
    // A NaN makes even an exact copy unequal, but an object still equals itself, which comparing
    // element by element would deny.
    Interpolator n(a);
    n.y[0].values[0] = cd(std::numeric_limits<double>::quiet_NaN(), 0);
    Interpolator m(n);
    EXPECT_NE(n, m);
    EXPECT_EQ(n, n);
    // Properties take no part.
    b.properties() = std::make_shared<Properties>();
    EXPECT_EQ(a, b);
}

TEST(Interpolator, TextForms) {
    // A scalar value prints `y` without the outer brackets that a list of sequences gets.
    Interpolator f = make_1d({0, 1, 2}, {real_values({-1, 1, 1})}, true);
    EXPECT_EQ(f.str(true),
              "Interpolator(x=[0, 1, 2], y=[-1, 1, 1], method=\"linear\", coords=\"real_imag\", "
              "extrapolation=\"extrapolate\", parameter_names=())");
    EXPECT_EQ(f.str(false), "Interpolator for 1 value with 3 samples");

    // Numbers print with six significant digits, and a zero real part is left out, as in -2j.
    Interpolator g = make_1d({0.5, 1.0 / 3.0}, {real_values({1, 2}), complex_values({cd(1, -0.5), cd(0, -2)})});
    g.method = Interpolator::makima;
    g.coords = Interpolator::mag_phase;
    g.extrapolation = Interpolator::constant;
    g.parameter_names = {"freq"};
    EXPECT_EQ(g.str(true),
              "Interpolator(x=[0.5, 0.333333], y=[[1, 2], [1-0.5j, -2j]], method=\"makima\", coords=\"mag_phase\", "
              "extrapolation=\"constant\", parameter_names=(\"freq\"))");
    EXPECT_EQ(g.str(false), "Interpolator for 2 values with 2 samples");

    // With two parameters `x` prints one bracketed group per sample, and the short form adds the
    // parameter count.
    Interpolator h;
    h.x.resize(2, 1);
    h.x << 1, -1;
    h.y = {complex_values({cd(2, 3)})};
    h.parameter_names = {"a", "b"};
    EXPECT_EQ(h.str(true),
              "Interpolator(x=[[1, -1]], y=[[2+3j]], method=\"linear\", coords=\"real_imag\", "
              "extrapolation=\"extrapolate\", parameter_names=(\"a\", \"b\"))");
    EXPECT_EQ(h.str(false), "Interpolator for 1 value with 1 sample and 2 parameters");
}

TEST(Interpolator, CopyHelper) {
    Interpolator f = make_1d({0, 1}, {real_values({1, 2})}, true);
    // Equality ignores properties, so they are compared separately below: equal contents in a
    // separate object. The Python object and the id belong to the original and are not carried
    // over.
    f.properties() = std::make_shared<Properties>();
    f.properties()->entries["k"].push_back(PropertyValue(1.5));
    int dummy = 0;
    f.set_python_object(&dummy);
    f.ensure_id();
    auto copy = f.copy();
    EXPECT_EQ(*copy, f);
    EXPECT_TRUE(copy->scalar_value);
    EXPECT_EQ(copy->python_object(), nullptr);
    EXPECT_FALSE(copy->has_id());
    ASSERT_TRUE(copy->properties());
    EXPECT_NE(copy->properties().get(), f.properties().get());
    EXPECT_EQ(*copy->properties(), *f.properties());
}

// Names match by exact case. An unknown name gives -1 and an unknown code an empty string.
TEST(Interpolator, CodeNames) {
    EXPECT_EQ(interpolator_method_name(Interpolator::cubicspline), "cubicspline");
    EXPECT_EQ(interpolator_method_code("makima"), 5);
    EXPECT_EQ(interpolator_method_code("Linear"), -1);
    EXPECT_EQ(interpolator_coords_code("mag_phase"), 1);
    EXPECT_EQ(interpolator_extrapolation_code("constant"), 1);
    EXPECT_EQ(interpolator_extrapolation_name(7), "");
}

TEST(Interpolator, ShapeErrors) {
    Interpolator f = make_1d({0, 1}, {real_values({1, 2, 3})});
    EXPECT_EQ(f.shape_error(), "Interpolator value sequence 0 has 3 samples, expected 2.");
    Interpolator g = make_1d({0, 1}, {real_values({1, 2})});
    g.parameter_names = {"a", "b"};
    EXPECT_EQ(g.shape_error(), "Interpolator has 2 parameter names for 1 parameters.");
    // Clearing the names leaves the method code as the sole error, so the expected message does
    // not depend on the order of the checks.
    g.parameter_names.clear();
    g.method = 9;
    EXPECT_EQ(g.shape_error(), "Invalid interpolator method code 9.");
}
