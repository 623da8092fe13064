// The shortest vector meeting linear upper bounds, from the multipliers of
// its dual.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Dense>

#include "circuit/LeastDistance.hpp"
#include "object/InterruptCheck.hpp"

using namespace zelk;

namespace {

struct Program {
    Eigen::MatrixXd A;
    Eigen::VectorXd u;
};

// Bounds a y <= u with random directions, every fourth one a copy of the
// one before (two singular values at one frequency give parallel rows), and
// bounds the origin violates or meets.
Program random_program(int m, int n, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Program p{Eigen::MatrixXd(m, n), Eigen::VectorXd(m)};
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) p.A(i, j) = normal(generator);
        if (i % 4 == 3) p.A.row(i) = 2 * p.A.row(i - 1);
        p.u[i] = normal(generator);
    }
    return p;
}

}  // namespace

// The optimality conditions, which make y = -A'l the shortest vector
// meeting the bounds: multipliers >= 0, every bound met (to the tolerance),
// and only the bounds met with equality carry a multiplier.
TEST(LeastDistance, MultipliersMeetTheOptimalityConditions) {
    for (auto [m, n] : {std::pair{1, 1}, {3, 5}, {12, 40}, {40, 12}, {80, 300}}) {
        for (unsigned seed = 0; seed < 4; ++seed) {
            const Program p = random_program(m, n, seed * 100 + unsigned(m));
            const Eigen::VectorXd tolerance = Eigen::VectorXd::Constant(m, 1e-10);
            Eigen::VectorXd l;
            ASSERT_EQ(least_distance_multipliers(p.A * p.A.transpose(), p.u, tolerance, 10000, l),
                      LeastDistanceOutcome::solved)
                << m << " " << n << " " << seed;
            const Eigen::VectorXd y = -p.A.transpose() * l;
            const Eigen::VectorXd slack = p.u - p.A * y;
            const bool feasible = n >= m - m / 4;  // the copies add no direction
            EXPECT_GE(l.minCoeff(), 0);
            if (!feasible) continue;
            EXPECT_GE(slack.minCoeff(), -1e-8) << m << " " << n << " " << seed;
            for (int i = 0; i < m; ++i) EXPECT_LT(l[i] * std::fabs(slack[i]), 1e-8 * (1 + l[i])) << i;
        }
    }
}

TEST(LeastDistance, SmallProgramsWithKnownAnswers) {
    // y0 + y1 <= -1 alone: (-0.5, -0.5); with y1 <= -2 too: (0, -2) needs
    // only the second, whose multiplier carries it.
    Eigen::MatrixXd A(2, 2);
    A << 1, 1, 0, 1;
    Eigen::VectorXd l;
    const Eigen::VectorXd tolerance = Eigen::VectorXd::Constant(2, 1e-12);
    ASSERT_EQ(least_distance_multipliers(A * A.transpose(), Eigen::Vector2d(-1, 5), tolerance, 100, l),
              LeastDistanceOutcome::solved);
    EXPECT_NEAR(l[0], 0.5, 1e-12);
    EXPECT_EQ(l[1], 0);
    ASSERT_EQ(least_distance_multipliers(A * A.transpose(), Eigen::Vector2d(-1, -2), tolerance, 100, l),
              LeastDistanceOutcome::solved);
    const Eigen::VectorXd y = -A.transpose() * l;
    EXPECT_NEAR(y[0], 0, 1e-12);
    EXPECT_NEAR(y[1], -2, 1e-12);

    // No bounds, and bounds the origin meets: no multipliers.
    ASSERT_EQ(least_distance_multipliers(Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), Eigen::VectorXd(0), 100, l),
              LeastDistanceOutcome::solved);
    EXPECT_EQ(l.size(), 0);
    ASSERT_EQ(least_distance_multipliers(A * A.transpose(), Eigen::Vector2d(1, 0), tolerance, 100, l),
              LeastDistanceOutcome::solved);
    EXPECT_EQ(l, Eigen::Vector2d::Zero());

    // Bounds that contradict each other (y0 <= -1, -y0 <= -1) and a bound
    // no change can move: solved, but y misses them.
    Eigen::MatrixXd B(2, 1);
    B << 1, -1;
    ASSERT_EQ(least_distance_multipliers(B * B.transpose(), Eigen::Vector2d(-1, -1), tolerance, 100, l),
              LeastDistanceOutcome::solved);
    EXPECT_GT((B * (-B.transpose() * l) - Eigen::Vector2d(-1, -1)).maxCoeff(), 0.5);
    ASSERT_EQ(least_distance_multipliers(Eigen::MatrixXd::Zero(1, 1), Eigen::VectorXd::Constant(1, -1),
                                         Eigen::VectorXd::Zero(1), 100, l),
              LeastDistanceOutcome::solved);
    EXPECT_GT(l[0], 1e100);
}

TEST(LeastDistance, RefusalsLimitsAndInterruptions) {
    const Program p = random_program(60, 200, 5);
    const Eigen::MatrixXd gram = p.A * p.A.transpose();
    const Eigen::VectorXd tolerance = Eigen::VectorXd::Constant(60, 1e-10);
    Eigen::VectorXd l;
    Eigen::MatrixXd bad = gram;
    bad(3, 4) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(least_distance_multipliers(bad, p.u, tolerance, 100, l), LeastDistanceOutcome::not_finite);
    EXPECT_EQ(least_distance_multipliers(gram, p.u, tolerance, 2, l), LeastDistanceOutcome::step_limit);
    EXPECT_EQ(l, Eigen::VectorXd::Zero(60));
    for (int asked_after : {0, 1, 5}) {
        int calls = 0;
        InterruptCheck interrupt([&] { return ++calls > asked_after; }, 1);
        EXPECT_EQ(least_distance_multipliers(gram, p.u, tolerance, 10000, l, &interrupt),
                  LeastDistanceOutcome::interrupted);
        EXPECT_EQ(calls, asked_after + 1);
        EXPECT_EQ(l, Eigen::VectorXd::Zero(60));
    }
}
