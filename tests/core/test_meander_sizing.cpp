// The secant solver of meander sizes and the polylines its evaluators draw.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "matching/MeanderSizing.hpp"
#include "matching/UShift.hpp"

using namespace zelk;

namespace {

// An evaluator that records its calls: length = base + slope × |x|, or a
// constant when slope is 0.
struct Recorder {
    double base, slope;
    std::vector<double> calls;
    MeanderEvaluator evaluator() {
        return [this](double x) {
            calls.push_back(x);
            return base + slope * std::fabs(x);
        };
    }
};

}  // namespace

TEST(SolveSecant, AFirstGuessWithinToleranceIsAnsweredAtOnce) {
    Recorder f{100, 2, {}};
    double reached = 0;
    EXPECT_EQ(solve_secant(f.evaluator(), reached, 120.0005, 10, 20, 0.001, 1), 10);
    EXPECT_EQ(f.calls, std::vector<double>{10});
    EXPECT_EQ(reached, 120);
}

TEST(SolveSecant, ALinearLengthIsReachedBySecantSteps) {
    Recorder f{100, 2, {}};
    double reached = 0;
    const double x = solve_secant(f.evaluator(), reached, 137, 1, 2, 0.001, 1);
    EXPECT_NEAR(x, 18.5, 1e-9);
    EXPECT_NEAR(reached, 137, 0.001);
    EXPECT_EQ(f.calls.size(), 3u);
}

TEST(SolveSecant, AFlatLengthGoesToTheProbesAndEndsBuiltAtTheBest) {
    Recorder f{100, 0, {}};
    double reached = 0;
    EXPECT_EQ(solve_secant(f.evaluator(), reached, 150, 0.5, 3, 0.001, 0.4), 0.5);
    // x0, x1, then the probes around 0.5 but the one at -0.3, then 0.5 again.
    ASSERT_EQ(f.calls.size(), 6u);
    EXPECT_EQ(f.calls[0], 0.5);
    EXPECT_EQ(f.calls[1], 3);
    EXPECT_DOUBLE_EQ(f.calls[2], 0.5 - 0.4);
    EXPECT_DOUBLE_EQ(f.calls[3], 0.5 + 0.4);
    EXPECT_DOUBLE_EQ(f.calls[4], 0.5 + 0.8);
    EXPECT_EQ(f.calls[5], 0.5);
    EXPECT_EQ(reached, 100);
}

TEST(SolveSecant, StepsAreTakenByMagnitudeAndClamped) {
    // The length saturates: the secant from 1 and 2 lands far beyond 1000.
    std::vector<double> calls;
    MeanderEvaluator saturating = [&](double x) {
        calls.push_back(x);
        return 100 + std::min(std::fabs(x), 2.0) * 1e-6 + (std::fabs(x) > 500 ? 1 : 0);
    };
    double reached = 0;
    solve_secant(saturating, reached, 100.5, 1, 2, 1e-9, 1);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[2], 1000);
    // A step that would go below 0 goes by magnitude, and at least 0.1.
    calls.clear();
    MeanderEvaluator steep = [&](double x) {
        calls.push_back(x);
        return 100 + 10 * std::fabs(x);
    };
    solve_secant(steep, reached, 100.0, 3, 2, 1e-9, 1);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[2], 0.1);
    EXPECT_LE(calls.size(), 36u);
}

TEST(SolveSecant, BoundedEvaluations) {
    std::vector<double> calls;
    MeanderEvaluator noisy = [&](double x) {
        calls.push_back(x);
        return std::sin(x * 37) * 10;
    };
    double reached = 0;
    const double x = solve_secant(noisy, reached, 50, 1, 2, 1e-6, 0.5);
    EXPECT_LE(calls.size(), 36u);
    EXPECT_EQ(calls.back(), x);
    EXPECT_EQ(reached, std::sin(x * 37) * 10);
}

TEST(BumpPolyline, Points) {
    auto points = bump_polyline({{0, 0}}, {{200, 0}}, 0, 100, 100, 8);
    const std::vector<Vec2> expected = {{{19, 0}}, {{38, 0}}, {{72, 8}}, {{128, 8}}, {{162, 0}}, {{181, 0}}};
    EXPECT_EQ(points, expected);
    // Reversed and vertical: the same bump from the other end.
    auto vertical = bump_polyline({{3, 200}}, {{3, 0}}, 1, 100, 40, -2);
    const std::vector<Vec2> down = {{{3, 166}}, {{3, 132}}, {{1, 105}}, {{1, 95}}, {{3, 68}}, {{3, 34}}};
    EXPECT_EQ(vertical, down);
}

TEST(InsertPolylines, MicrometreForms) {
    ErrorHandler error;
    auto trombone = trombone_polyline({{0, 0}}, {{100, 0}}, 0, 1, 50, 15, 20, 0, 100, error);
    const std::vector<Vec2> expected = {{{0, 0}}, {{42.5, 0}}, {{42.5, 20}}, {{57.5, 20}}, {{57.5, 0}}, {{100, 0}}};
    EXPECT_EQ(trombone, expected);
    EXPECT_EQ(staircase_polyline({{0, 0}}, {{100, 0}}, 0, 50, 20, 10, 100, error).size(), 8u);
    EXPECT_TRUE(error.ok());
    EXPECT_TRUE(trombone_polyline({{1e20, 0}}, {{100, 0}}, 0, 1, 50, 15, 20, 0, 100, error).empty());
    EXPECT_FALSE(error.ok());
}

TEST(SolveFixedSlope, StepsAndItsLimit) {
    std::vector<double> calls;
    // Twice the push, as a U's two sides add: reached in one step from any start.
    auto linear = [&](double x) {
        calls.push_back(x);
        return 100 + 2 * x;
    };
    double reached = 0;
    EXPECT_DOUBLE_EQ(solve_fixed_slope(linear, reached, 110, 1, 1e-9, 2), 5);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_DOUBLE_EQ(reached, 110);
    // A length that never moves: ten evaluations, then the last step unevaluated.
    calls.clear();
    auto flat = [&](double x) {
        calls.push_back(x);
        return 100.0;
    };
    const double x = solve_fixed_slope(flat, reached, 110, 1, 1e-9, 2);
    EXPECT_EQ(calls.size(), 10u);
    EXPECT_DOUBLE_EQ(x, 1 + 10 * 5);
    EXPECT_EQ(calls.back(), 1 + 9 * 5);
    EXPECT_EQ(reached, 100);
}
