/*
 * Checks how build_sample_plan turns a list of variables, a corner count and a random count into
 * points with one fraction from 0 to 1 per variable. The plan tests go through plan_for, which
 * seeds a fresh sampler, runs the builder and returns the plan with the adjusted counts and the
 * reported errors. Corner points come first and Latin hypercube points follow, unless the
 * variables are discrete and the counts reach all their combinations. Two tests drive the sampler
 * directly for its raw words, bounded integers and unit values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "circuit/SamplePlan.hpp"

namespace zelk {
namespace {

using Points = std::vector<std::vector<double>>;

// The two counts are inputs and outputs at once: the builder overwrites them, so after the call
// they hold what the plan settled on, for example 4 corners where -1 was asked for.
struct PlanResult {
    SamplePlan plan;
    int64_t corners;
    int64_t random;
    ErrorHandler errors;
};

// The sampler lives for one call, so equal arguments and an equal seed give equal plans, whatever
// ran before.
PlanResult plan_for(const std::vector<SampledVariable>& variables, int64_t corners, int64_t random,
                    double coverage = 0.95, uint32_t seed = 7) {
    PlanResult result{{}, corners, random, {}};
    LatinHypercubeSampler sampler(seed);
    result.plan = build_sample_plan(variables, result.corners, result.random, coverage, sampler, result.errors);
    return result;
}

const SampledVariable uniform{SampleKind::uniform, 0};
const SampledVariable normal{SampleKind::normal, 0};
SampledVariable discrete(uint64_t m) { return {SampleKind::discrete, m}; }
// Normal corners at the default coverage, computed as the plan does.
const double normal_low = (1.0 - 0.95) / 2.0;
// Some tests compare corners to this with ==, so the expression has to round as the plan's own
// does; a literal such as 0.975 could differ in the last bit.
const double normal_high = 0.95 + (1.0 - 0.95) / 2.0;

TEST(SamplePlan, GeneratorIsTheStandardTwister) {
    LatinHypercubeSampler sampler(5489);
    EXPECT_EQ(sampler.word(), 3499211612u);  // first output of the reference generator
    // One word is already drawn and the loop draws 9998 more, which makes the next one the
    // 10000th.
    for (int i = 1; i < 9999; ++i) sampler.word();
    EXPECT_EQ(sampler.word(), 4123659995u);  // its 10000th output
}

TEST(SamplePlan, IntegersStayInRangeOnEveryPath) {
    LatinHypercubeSampler sampler(1);
    // The bounds are inclusive and sit around the places where the width changes: 32 bits just
    // suffice, 33 are needed, and for the largest value highest + 1 would wrap to 0.
    for (uint64_t highest : {uint64_t{0}, uint64_t{1}, uint64_t{6}, uint64_t{0xFFFFFFFE}, uint64_t{0xFFFFFFFF},
                             uint64_t{0x100000000}, uint64_t{0x1FFFFFFFF}, ~uint64_t{0} - 3, ~uint64_t{0}}) {
        for (int i = 0; i < 200; ++i) EXPECT_LE(sampler.integer(highest), highest) << highest;
    }
    std::set<uint64_t> seen;
    // With 400 draws, missing one of the seven values 0 to 6 is practically impossible, and the
    // fixed seed makes the outcome repeat.
    for (int i = 0; i < 400; ++i) seen.insert(sampler.integer(6));
    EXPECT_EQ(seen.size(), 7u);
    for (int i = 0; i < 1000; ++i) {
        const double u = sampler.unit();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
}

TEST(SamplePlan, EmptyVariableSet) {
    struct Case {
        int64_t corners, random;
        size_t points;
        int64_t random_after;
    };
    // Without variables there is a single possible point, the empty one. Any nonzero count yields
    // it once, so 5 random points still give 1, and the random count comes back as -1.
    for (const Case& c : {Case{0, 0, 0, 0}, Case{0, 1, 1, -1}, Case{0, 5, 1, -1}, Case{1, 0, 1, -1},
                          Case{-1, 0, 1, -1}}) {
        PlanResult r = plan_for({}, c.corners, c.random);
        ASSERT_TRUE(r.errors.ok());
        EXPECT_EQ(r.plan.points.size(), c.points) << c.corners << " " << c.random;
        EXPECT_EQ(r.random, c.random_after);
        for (const auto& point : r.plan.points) EXPECT_TRUE(point.empty());
    }
}

TEST(SamplePlan, AllCornersInBitOrder) {
    PlanResult r = plan_for({uniform, uniform}, -1, 0);
    EXPECT_EQ(r.corners, 4);
    // Bit j of the corner's index chooses the high end of variable j: index 1 is {1, 0} and index
    // 2 is {0, 1}.
    EXPECT_EQ(r.plan.points, (Points{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));

    PlanResult n = plan_for({normal}, -1, 0, 0.9);
    ASSERT_EQ(n.plan.points.size(), 2u);
    // Coverage 0.9 leaves 0.1 outside, half in each tail, so the corners are at 0.05 and 0.95.
    EXPECT_NEAR(n.plan.points[0][0], 0.05, 1e-15);
    EXPECT_NEAR(n.plan.points[1][0], 0.95, 1e-15);
}

TEST(SamplePlan, RandomCornersSplitEvenly) {
    for (int64_t m : {4, 5}) {
        PlanResult r = plan_for({uniform, normal, uniform}, m, 0);
        ASSERT_EQ(r.plan.points.size(), static_cast<size_t>(m));
        for (size_t j = 0; j < 3; ++j) {
            const double low = j == 1 ? normal_low : 0.0;
            const auto lows = std::count_if(r.plan.points.begin(), r.plan.points.end(),
                                            [&](const auto& p) { return p[j] == low; });
            // For 4 corners exactly 2 must be low in every variable; for 5 either 2 or 3 may be.
            EXPECT_GE(lows, m / 2);
            EXPECT_LE(lows, (m + 1) / 2);
        }
    }
}

TEST(SamplePlan, DiscreteCombinationsFirstVariableFastest) {
    // A discrete variable with m values is sampled at the middle of its m equal slices, (k + 0.5)
    // / m: 0.25 and 0.75 for two values, 1/6, 0.5 and 5/6 for three.
    const Points six{{0.25, 1.0 / 6}, {0.75, 1.0 / 6}, {0.25, 0.5}, {0.75, 0.5}, {0.25, 5.0 / 6}, {0.75, 5.0 / 6}};
    PlanResult all = plan_for({discrete(2), discrete(3)}, 0, -1);
    EXPECT_EQ(all.plan.points, six);
    // 2 corners + 4 random points reach the six combinations, which replace them.
    PlanResult replaced = plan_for({discrete(2), discrete(3)}, 2, 4);
    EXPECT_EQ(replaced.plan.points, six);
    EXPECT_EQ(replaced.random, -1);
}

TEST(SamplePlan, LatinHypercubePointsFillEveryStratum) {
    // Three points are fewer than the six combinations, so the hypercube is used and not the full
    // list.
    PlanResult r = plan_for({discrete(2), discrete(3)}, 0, 3);
    ASSERT_EQ(r.plan.points.size(), 3u);
    for (size_t j = 0; j < 2; ++j) {
        std::set<int> strata;
        for (const auto& p : r.plan.points) strata.insert(static_cast<int>(p[j] * 3));
        EXPECT_EQ(strata, (std::set<int>{0, 1, 2}));
    }
    PlanResult large = plan_for({uniform, normal, uniform, uniform}, 0, 257, 0.95, 99);
    ASSERT_EQ(large.plan.points.size(), 257u);
    for (size_t j = 0; j < 4; ++j) {
        std::set<int> strata;
        for (const auto& p : large.plan.points) strata.insert(static_cast<int>(p[j] * 257));
        // The truncated values range over 0 to 256, so 257 distinct ones mean that each stratum
        // holds exactly one point.
        EXPECT_EQ(strata.size(), 257u);
    }
}

TEST(SamplePlan, RandomPointsFollowCornersAndRepeatWithTheSeed) {
    PlanResult a = plan_for({uniform, normal}, 2, 5, 0.95, 11);
    PlanResult b = plan_for({uniform, normal}, 2, 5, 0.95, 11);
    PlanResult c = plan_for({uniform, normal}, 2, 5, 0.95, 12);
    ASSERT_EQ(a.plan.points.size(), 7u);
    EXPECT_EQ(a.plan.points, b.plan.points);
    EXPECT_NE(a.plan.points, c.plan.points);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(a.plan.points[i][0] == 0.0 || a.plan.points[i][0] == 1.0);
        EXPECT_TRUE(a.plan.points[i][1] == normal_low || a.plan.points[i][1] == normal_high);
    }
}

TEST(SamplePlan, NegativeRandomSamplesWarnUnlessAllDiscrete) {
    // The normal variable has no finite list of values, so -2 cannot ask for all combinations. It
    // adds no points and leaves ok() true; the 4 points are the 2 * 2 corners.
    PlanResult r = plan_for({normal, discrete(3)}, -1, -2);
    EXPECT_TRUE(r.errors.ok());
    ASSERT_EQ(r.errors.warnings.size(), 1u);
    EXPECT_EQ(r.errors.warnings[0],
              "Argument 'random_samples' ignored: negative value is only meaningful when all variables are "
              "discrete.");
    EXPECT_EQ(r.plan.points.size(), 4u);
}

TEST(SamplePlan, Limits) {
    // Two values each give 2^62 combinations, which still fit a signed 64-bit count.
    std::vector<SampledVariable> many(62, discrete(2));
    PlanResult ok = plan_for(many, 0, 1);
    EXPECT_TRUE(ok.errors.ok());
    EXPECT_EQ(ok.plan.points.size(), 1u);

    many.push_back(discrete(2));
    PlanResult over = plan_for(many, 0, 1);
    EXPECT_EQ(over.plan.failure, SamplePlanFailure::too_many_variables);
    EXPECT_EQ(over.errors.message, "Number of random variables is above the maximum allowed: 62.");

    // Five variables of 2^16 values make 2^80 combinations, beyond 64 bits, although five
    // variables are well under the limit on their number.
    std::vector<SampledVariable> wide(5, discrete(uint64_t{1} << 16));
    PlanResult overflow = plan_for(wide, 0, 1);
    EXPECT_EQ(overflow.plan.failure, SamplePlanFailure::combinations_overflow);
    EXPECT_TRUE(overflow.plan.points.empty());

    // One double per point would already take 8 TiB, so the failed allocation has to come back as
    // a failure code and not as an exception.
    PlanResult huge = plan_for({uniform}, 0, int64_t{1} << 40);
    EXPECT_EQ(huge.plan.failure, SamplePlanFailure::out_of_memory);
}

}  // namespace
}  // namespace zelk
