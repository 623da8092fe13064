// Rectangle packing: the free-rectangle bookkeeping of one bin and the
// growing-bin driver, checked on random inputs for every method.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "geometry/RectanglePacking.hpp"

using namespace zelk;

namespace {

constexpr PackingMethod all_methods[] = {PackingMethod::best_short_side_fit, PackingMethod::best_long_side_fit,
                                         PackingMethod::best_area_fit, PackingMethod::bottom_left,
                                         PackingMethod::contact_point};

// The comparisons are strict, so rectangles that share just an edge or a corner are apart: spans 0
// to 4 and 4 to 8 give 4 < 4, which is false. Rectangles packed side by side depend on this.
bool overlap(const PackRect& a, const PackRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The comparisons are inclusive, so a rectangle is inside an equal one. Because of that, the
// containment check on the free list also rejects duplicates.
bool inside(const PackRect& outer, const PackRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// The bin's bookkeeping after any placement: used rectangles apart and in
// the bin; free rectangles in the bin, clear of used ones, none inside
// another; and every unit cell not used lies in some free rectangle.
void expect_consistent(const RectanglePacker& packer) {
    const PackRect bin{0, 0, packer.bin_width(), packer.bin_height()};
    const auto& used = packer.used_rectangles();
    const auto& free = packer.free_rectangles();
    for (size_t i = 0; i < used.size(); ++i) {
        ASSERT_TRUE(inside(bin, used[i]));
        for (size_t j = i + 1; j < used.size(); ++j) ASSERT_FALSE(overlap(used[i], used[j]));
    }
    for (size_t i = 0; i < free.size(); ++i) {
        ASSERT_TRUE(inside(bin, free[i]));
        ASSERT_GT(free[i].width, 0);
        ASSERT_GT(free[i].height, 0);
        for (const PackRect& u : used) ASSERT_FALSE(overlap(free[i], u));
        // j starts at 0 and not at i + 1 because containment, unlike overlap, is not symmetric:
        // both orders of a pair have to be tried.
        for (size_t j = 0; j < free.size(); ++j)
            if (i != j) ASSERT_FALSE(inside(free[j], free[i])) << "free rectangle " << i << " inside " << j;
    }
    // Coordinates are whole numbers, so a unit cell lies either wholly within a rectangle or
    // wholly outside it. The scan costs the bin area times the number of rectangles, which calls
    // for small bins.
    for (int64_t y = 0; y < bin.height; ++y) {
        for (int64_t x = 0; x < bin.width; ++x) {
            const PackRect cell{x, y, 1, 1};
            bool covered = false;
            for (const PackRect& u : used) covered = covered || inside(u, cell);
            for (const PackRect& f : free) covered = covered || inside(f, cell);
            ASSERT_TRUE(covered) << "cell (" << x << ", " << y << ") lost";
        }
    }
}

// The contact score by its definition: bin sides plus the edge lengths shared
// with every used rectangle.
int64_t scanned_contact_score(const RectanglePacker& packer, int64_t x, int64_t y, int64_t w, int64_t h) {
    int64_t score = 0;
    // Each axis adds its side once: a rectangle spanning the full bin width touches both walls but
    // still scores h, not 2h.
    if (x == 0 || x + w == packer.bin_width()) score += h;
    if (y == 0 || y + h == packer.bin_height()) score += w;
    for (const PackRect& u : packer.used_rectangles()) {
        // A neighbour counts when it touches on either side, and its share is the common part of
        // the two spans. With a used 4x4 at the origin, a 3x3 at (4, 2) shares y from 2 to 4 and
        // scores 2. A bare corner contact adds 0.
        if (u.x == x + w || u.x + u.width == x) score += common_interval_length(u.y, u.y + u.height, y, y + h);
        if (u.y == y + h || u.y + u.height == y) score += common_interval_length(u.x, u.x + u.width, x, x + w);
    }
    return score;
}

class PackerBookkeeping : public ::testing::TestWithParam<PackingMethod> {};

TEST_P(PackerBookkeeping, FreeListStaysExactOverRandomPlacements) {
    // The seed is fixed and both sides are drawn before the insert, so each method sees the same
    // sequence of sizes whether or not earlier inserts succeeded.
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int64_t> side(1, 7);
    for (int round = 0; round < 20; ++round) {
        RectanglePacker packer(24, 18, round % 2 == 0);
        for (int i = 0; i < 40; ++i) {
            const int64_t w = side(random);
            const int64_t h = side(random);
            const size_t before = packer.used_rectangles().size();
            const PackRect placed = packer.insert(w, h, GetParam());
            if (placed.height == 0) {
                ASSERT_EQ(packer.used_rectangles().size(), before) << "a failed insert changed the bin";
                continue;
            }
            ASSERT_TRUE((placed.width == w && placed.height == h) || (placed.width == h && placed.height == w));
            expect_consistent(packer);
            // An ASSERT in the helper returns just from the helper, so without this check the loop
            // would go on with a broken bin and bury the first failure.
            if (HasFatalFailure()) return;
            // The corner of every free rectangle is probed with the size as drawn, without
            // checking that it fits there, so both scores must agree even where the probe reaches
            // over a used rectangle or the bin's edge.
            for (const PackRect& f : packer.free_rectangles())
                ASSERT_EQ(packer.contact_point_score(f.x, f.y, w, h), scanned_contact_score(packer, f.x, f.y, w, h));
        }
    }
}

TEST_P(PackerBookkeeping, InsertAllPlacesWhatFitsAndConsumesTheSizes) {
    RectanglePacker packer(10, 10, false);
    // The 11x1 stands second to show that a size without a place does not stop the ones after it.
    // The vector is changed in place and keeps what could not be placed.
    std::vector<Point> sizes = {{5, 5}, {11, 1}, {5, 5}, {5, 5}, {5, 5}};
    const std::vector<PackRect> placed = packer.insert_all(sizes, GetParam());
    EXPECT_EQ(placed.size(), 4u) << "four 5x5 fill the bin; the 11x1 goes nowhere";
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], (Point{11, 1}));
    expect_consistent(packer);
}

INSTANTIATE_TEST_SUITE_P(Methods, PackerBookkeeping, ::testing::ValuesIn(all_methods));

TEST(RectanglePacker, PositionRulesPickTheirFreeRectangle) {
    // Free space after a 6x4 at the origin of a 10x10 bin: the strip on the
    // right (4x10) and the strip on top (10x6).
    RectanglePacker packer(10, 10, false);
    // The two strips overlap from (6, 4) to (10, 10): free rectangles are kept as large as
    // possible instead of cutting the space into separate pieces.
    packer.place_rect({0, 0, 6, 4});
    // 4x3 fits the right strip exactly in width (short leftover 0).
    EXPECT_EQ(packer.find_position_best_short_side_fit(4, 3).rect.x, 6);
    // Long leftovers: right strip 7, top strip 6.
    EXPECT_EQ(packer.find_position_best_long_side_fit(4, 3).rect.y, 4);
    // Leftover areas: right strip 28, top strip 48.
    EXPECT_EQ(packer.find_position_best_area_fit(4, 3).rect.x, 6);
    // Top edges: 3 at the right strip, 7 on top.
    const PackCandidate low = packer.find_position_bottom_left(4, 3);
    EXPECT_EQ(low.rect.x, 6);
    EXPECT_EQ(low.score1, 3);
    EXPECT_EQ(packer.find_position_bottom_left(11, 1).rect.height, 0) << "too wide for the bin";
    // For this method a lower score wins, so a rectangle that fits nowhere gets the largest value
    // and loses to a real candidate.
    EXPECT_EQ(packer.score_rect(11, 1, PackingMethod::bottom_left).score1, std::numeric_limits<int64_t>::max());
}

TEST(RectanglePacker, ContactScoreCountsBinBorderAndNeighbours) {
    RectanglePacker packer(10, 10, false);
    packer.place_rect({0, 0, 4, 4});
    // Right of the placed square, on the floor: 3 of floor, 3 shared with it.
    EXPECT_EQ(packer.contact_point_score(4, 0, 3, 3), 6);
    // In the far corner: two bin sides only.
    EXPECT_EQ(packer.contact_point_score(7, 7, 3, 3), 6);
    EXPECT_EQ(packer.contact_point_score(5, 5, 2, 2), 0);
    EXPECT_EQ(common_interval_length(0, 4, 2, 9), 2);
    EXPECT_EQ(common_interval_length(0, 4, 4, 9), 0);
    // Disjoint spans must give 0 and not 4 - 5 = -1, or a rectangle out of reach along the edge
    // would lower the contact score.
    EXPECT_EQ(common_interval_length(0, 4, 5, 9), 0);
}

struct PackCase {
    bool in_order;
    bool rotation;
};

class PackRectangles : public ::testing::TestWithParam<std::tuple<PackingMethod, PackCase>> {};

TEST_P(PackRectangles, RandomInputsGiveValidCompletePackings) {
    const auto [method, mode] = GetParam();
    std::mt19937_64 random(29);
    std::uniform_int_distribution<int64_t> side(1, 40);
    std::uniform_int_distribution<int> count(1, 30);
    for (int round = 0; round < 25; ++round) {
        std::vector<Point> sizes(static_cast<size_t>(count(random)));
        for (Point& size : sizes) size = {side(random), side(random)};
        ErrorHandler error;
        const auto result = pack_rectangles(sizes, method, 0, 0, mode.in_order, 1.0, 1.2, mode.rotation, error);
        ASSERT_TRUE(error.ok());
        ASSERT_EQ(result.size(), sizes.size()) << "an unbounded bin takes every rectangle";
        // Equal counts, indices in range and no index seen twice together prove that each input
        // was placed exactly once.
        std::vector<bool> seen(sizes.size(), false);
        std::vector<PackRect> placed;
        for (const PackedRectangle& p : result) {
            ASSERT_LT(p.index, sizes.size());
            ASSERT_FALSE(seen[p.index]);
            seen[p.index] = true;
            ASSERT_TRUE(mode.rotation || !p.rotated);
            const Point& s = sizes[p.index];
            // A result is read for its position, input index and rotation flag, so the extent is
            // rebuilt from the input, with the sides swapped when rotated.
            placed.push_back({p.x, p.y, p.rotated ? s[1] : s[0], p.rotated ? s[0] : s[1]});
            ASSERT_GE(p.x, 0);
            ASSERT_GE(p.y, 0);
        }
        for (size_t i = 0; i < placed.size(); ++i)
            for (size_t j = i + 1; j < placed.size(); ++j) ASSERT_FALSE(overlap(placed[i], placed[j]));
        if (mode.in_order)
            for (size_t i = 0; i < result.size(); ++i) ASSERT_EQ(result[i].index, i);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PackRectangles,
                         ::testing::Combine(::testing::ValuesIn(all_methods),
                                            ::testing::Values(PackCase{true, false}, PackCase{true, true},
                                                              PackCase{false, false}, PackCase{false, true})));

TEST(PackRectanglesLimits, BoundedBinKeepsInsideAndLeavesOutWhatNeverFits) {
    std::mt19937_64 random(5);
    std::uniform_int_distribution<int64_t> side(1, 30);
    for (const PackingMethod method : all_methods) {
        // The generator lives outside this loop, so each method draws different sizes. Sixty
        // rectangles of mean area about 240 come to some 14400, against 64 * 48 = 3072 for the
        // bin.
        std::vector<Point> sizes(60);
        for (Point& size : sizes) size = {side(random), side(random)};
        ErrorHandler error;
        const auto result = pack_rectangles(sizes, method, 64, 48, false, 0, 1.1, true, error);
        ASSERT_TRUE(error.ok());
        ASSERT_LT(result.size(), sizes.size()) << "their area exceeds the largest bin";
        ASSERT_FALSE(result.empty());
        for (const PackedRectangle& p : result) {
            const Point& s = sizes[p.index];
            const int64_t w = p.rotated ? s[1] : s[0];
            const int64_t h = p.rotated ? s[0] : s[1];
            ASSERT_LE(p.x + w, 64);
            ASSERT_LE(p.y + h, 48);
        }
    }
}

TEST(PackRectanglesLimits, TinyOrNonFiniteGrowthStillEnds) {
    // A rectangle wider than the maximum never fits; the bin stops growing.
    const std::vector<Point> sizes = {{50, 1}, {2, 2}};
    // A side of 10 grown by the first factor is 10 again once cut to a whole number, NaN fails
    // every ordered comparison and infinity leaves the integer range, so a loop relying on the
    // factor alone might not end.
    for (const double growth : {1.0 + 1e-12, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()}) {
        ErrorHandler error;
        const auto result = pack_rectangles(sizes, PackingMethod::bottom_left, 10, 1000000, true, 1, growth, false,
                                            error);
        ASSERT_TRUE(error.ok());
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0].index, 1u);
    }
}

TEST(PackRectanglesLimits, HugeSizesAndExtremeAspectsStayInRange) {
    constexpr int64_t big = std::numeric_limits<int64_t>::max();
    for (const double aspect : {1e300, 1e-300, std::numeric_limits<double>::quiet_NaN()}) {
        ErrorHandler error;
        // Two widths of big / 2 add up to big - 1, so the third rectangle's 4 would overflow a
        // row's width, and big / 2 * 3 already overflows as an area.
        const auto result = pack_rectangles({{big / 2, 3}, {big / 2, 3}, {4, 4}}, PackingMethod::contact_point, 0,
                                            0, false, aspect, 2, true, error);
        ASSERT_TRUE(error.ok());
        EXPECT_EQ(result.size(), 3u);
    }
}

TEST(PackRectanglesLimits, NonPositiveSizeIsAnError) {
    ErrorHandler error;
    EXPECT_TRUE(pack_rectangles({{2, 2}, {3, 0}}, PackingMethod::bottom_left, 0, 0, true, 1, 1.1, false, error)
                    .empty());
    EXPECT_EQ(error.message, "Sizes must all be positive for packing.");
    // An empty list also gives an empty result but no error, so the error handler, not the result,
    // tells it apart from a list rejected for one bad size.
    ErrorHandler empty;
    EXPECT_TRUE(pack_rectangles({}, PackingMethod::bottom_left, 0, 0, true, 1, 1.1, false, empty).empty());
    EXPECT_TRUE(empty.ok());
}

}  // namespace
