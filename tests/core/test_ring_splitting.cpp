// Rings split at their crossings within a work budget: what the splitting
// keeps is counted as it is found, so a budget bounds its memory as well as
// its time, and it stops when its caller asks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "geometry/EdgeSplitting.hpp"
#include "geometry/RingSplitting.hpp"
#include "object/InterruptCheck.hpp"
#include "object/WorkMeter.hpp"

namespace {

using zelk::Contour;
using zelk::RingSplitOutcome;
using zelk::WorkMeter;

// One tile of g strokes back and forth one way and g the other over the
// same square: g^2 crossings, each a point kept on two edges.
Contour crossing_strokes(int g) {
    Contour ring;
    const int64_t side = 2 * g;
    for (int i = 0; i < g; ++i) {
        const int64_t a = i % 2 ? side : 0, y = 2 * i + 1;
        ring.push_back({a, y});
        ring.push_back({side - a, y});
    }
    for (int i = 0; i < g; ++i) {
        const int64_t a = i % 2 ? 0 : side, x = 2 * i + 1;
        ring.push_back({x, a});
        ring.push_back({x, side - a});
    }
    return ring;
}

size_t points_of(const std::vector<Contour>& rings) {
    size_t points = 0;
    for (const Contour& ring : rings) points += ring.size();
    return points;
}

TEST(RingSplitting, PointsKeptAreCountedAgainstTheBudget) {
    for (const int g : {8, 40}) {
        const Contour ring = crossing_strokes(g);
        std::vector<Contour> rings;
        WorkMeter ample(uint64_t(1) << 40);
        ASSERT_EQ(zelk::split_rings(ring, {}, rings, ample), RingSplitOutcome::split);
        // Every crossing is a vertex of both strokes through it (and the
        // edges joining the two sets of strokes cross some more).
        const size_t added = points_of(rings) - ring.size();
        EXPECT_GE(added, size_t(2 * g * g)) << g;
        EXPECT_GE(ample.used(), zelk::EdgeSplitting<int32_t>::hit_units * added) << g;
        // A budget short of what they cost stops the splitting, whatever
        // the edges alone would take.
        WorkMeter short_of_the_points(ample.used() - zelk::EdgeSplitting<int32_t>::hit_units * added / 2);
        EXPECT_EQ(zelk::split_rings(ring, {}, rings, short_of_the_points), RingSplitOutcome::over_budget) << g;
        EXPECT_EQ(short_of_the_points.state(), WorkMeter::State::over_budget);
    }
}

TEST(RingSplitting, StopsWhenTheCallerAsks) {
    // Some 4 million units: the caller is asked a few times.
    const Contour ring = crossing_strokes(160);
    for (const int asked_after : {0, 2, -1}) {
        int calls = 0;
        zelk::InterruptCheck interrupt([&] { return asked_after >= 0 && ++calls > asked_after; });
        WorkMeter meter(uint64_t(1) << 40, &interrupt);
        std::vector<Contour> rings;
        const RingSplitOutcome outcome = zelk::split_rings(ring, {}, rings, meter);
        EXPECT_EQ(outcome, asked_after < 0 ? RingSplitOutcome::split : RingSplitOutcome::interrupted) << asked_after;
    }
}

}  // namespace
