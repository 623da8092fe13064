// The merge work estimate against its cost model counted by brute force:
// edges times the bands they span, plus a crossing cost for every crossing
// of two edges and every edge a horizontal edge passes over.
#include <gtest/gtest.h>

#include <random>

#include "geometry/MergeWork.hpp"

using namespace zelk;

namespace {

using Rings = std::vector<Contour>;
constexpr uint64_t crossing = MergeWork::crossing_cost;

// The least limit that within() accepts (it must accept every larger one).
uint64_t least_limit(MergeWork& work, const Rings& rings) {
    uint64_t lo = 0, hi = 1;
    while (!work.within(rings[0], std::span(rings).subspan(1), hi)) {
        lo = hi;
        hi *= 2;
    }
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (work.within(rings[0], std::span(rings).subspan(1), mid) ? hi : lo) = mid;
    }
    if (hi == 1 && work.within(rings[0], std::span(rings).subspan(1), 0)) return 0;
    return hi;
}

using Wide = __int128;

int orientation(const Point& o, const Point& a, const Point& b) {
    const Wide c = Wide(a[0] - o[0]) * (b[1] - o[1]) - Wide(a[1] - o[1]) * (b[0] - o[0]);
    return (c > 0) - (c < 0);
}

// The model's count, with exact arithmetic.
uint64_t brute_force(const Rings& rings) {
    std::vector<std::pair<Point, Point>> edges;
    std::vector<int64_t> heights;
    for (const Contour& ring : rings)
        for (size_t i = 0; i < ring.size(); ++i) {
            edges.push_back({ring[i], ring[(i + 1) % ring.size()]});
            heights.push_back(ring[i][1]);
        }
    std::sort(heights.begin(), heights.end());
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
    uint64_t work = 0;
    for (const auto& [a, b] : edges) {
        if (a[1] == b[1]) continue;
        const int64_t lo = std::min(a[1], b[1]), hi = std::max(a[1], b[1]);
        work += uint64_t(std::lower_bound(heights.begin(), heights.end(), hi) -
                         std::lower_bound(heights.begin(), heights.end(), lo));
    }
    for (size_t i = 0; i < edges.size(); ++i) {
        const auto& [a, b] = edges[i];
        for (size_t j = 0; j < edges.size(); ++j) {
            const auto& [c, d] = edges[j];
            if (c[1] == d[1]) continue;
            if (a[1] == b[1]) {
                // A horizontal edge over an edge that leaves its height or
                // passes it, strictly between its ends.
                const Point& lo = c[1] < d[1] ? c : d;
                const Point& hi = c[1] < d[1] ? d : c;
                const int64_t y = a[1];
                if (y < lo[1] || y >= hi[1]) continue;
                // x at y compared with each end, times (hi.y - lo.y) > 0.
                const Wide dy = hi[1] - lo[1];
                const Wide x = Wide(lo[0]) * dy + Wide(hi[0] - lo[0]) * (y - lo[1]);
                if (x > Wide(std::min(a[0], b[0])) * dy && x < Wide(std::max(a[0], b[0])) * dy) work += crossing;
            } else if (j > i) {
                if (orientation(a, b, c) * orientation(a, b, d) < 0 && orientation(c, d, a) * orientation(c, d, b) < 0)
                    work += crossing;
            }
        }
    }
    return work;
}

struct Case {
    const char* name;
    Rings rings;
    uint64_t work;
};

const std::vector<Case> cases = {
    {"square", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}}, 2},
    {"bow tie", {{{0, 0}, {10, 10}, {10, 0}, {0, 10}}}, 4 + crossing},
    // Three crossings in the lower band, two of the horizontal edge.
    {"pentagram", {{{0, 10}, {6, -8}, {-9, 3}, {9, 3}, {-6, -8}}}, 6 + 5 * crossing},
    // Back and forth along one line: overlaps cost nothing beyond the bands.
    {"retraced line", {{{0, 0}, {0, 10}, {0, 3}, {0, 12}, {0, 1}}}, 10},
    // A square traced twice: its copies coincide, nothing crosses.
    {"wound twice", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}, {10, 0}, {10, 10}, {0, 10}}}, 4},
    // Teeth side by side: every band holds every tooth's two sides.
    {"comb", {{{0, 0}, {0, 3}, {1, 3}, {1, 1}, {2, 1}, {2, 3}, {3, 3}, {3, 2}, {4, 2}, {4, 3}, {5, 3}, {5, 0}}},
     2 * 3 + 2 * 2 + 2 * 1},
    // The hole's heights cut the outline's sides into three bands each.
    {"ring with a hole", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{2, 2}, {2, 8}, {8, 8}, {8, 2}}}, 2 * 3 + 2 * 1},
    {"hole crossing the outline", {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{5, 2}, {15, 2}, {15, 8}, {5, 8}}},
     2 * 3 + 2 * 1 + 2 * crossing},
};

}  // namespace

TEST(MergeWork, CountsBandsAndCrossings) {
    MergeWork work;
    for (const Case& c : cases) {
        EXPECT_EQ(brute_force(c.rings), c.work) << c.name;
        EXPECT_EQ(least_limit(work, c.rings), c.work) << c.name;
    }
}

TEST(MergeWork, EmptyAndDegenerateRingsCostNothing) {
    MergeWork work;
    const Rings rings = {{}, {{3, 3}}, {{0, 5}, {9, 5}, {4, 5}}};
    EXPECT_TRUE(work.within(rings[0], std::span(rings).subspan(1), 0));
}

// Random rings on a few heights (so that horizontal edges and edges spanning
// many bands are common) with x anywhere in a wide range (so that no vertex
// lies on another edge and no crossing on a vertex's height).
TEST(MergeWork, RandomRingsMatchTheModel) {
    std::mt19937_64 random(3);
    MergeWork work;  // one object for all, as its users keep it
    for (int trial = 0; trial < 300; ++trial) {
        Rings rings(1 + trial % 3);
        for (Contour& ring : rings) {
            const int n = 3 + int(random() % 40);
            for (int k = 0; k < n; ++k) {
                Point p{int64_t(random() % (int64_t(1) << 40)), int64_t(random() % 12) * 1000};
                if (!ring.empty() && ring.back() == p) continue;
                ring.push_back(p);
            }
        }
        const uint64_t expected = brute_force(rings);
        ASSERT_EQ(least_limit(work, rings), expected) << "trial " << trial;
    }
}
