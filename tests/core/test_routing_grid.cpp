// The optical router's grid vocabulary: directions, packed state keys,
// distances, tiles, symmetries and the straight relation of two ports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "port/Port.hpp"
#include "routing/RoutingGrid.hpp"
#include "routing/StraightRelation.hpp"
#include "routing_support.hpp"

using namespace zelk;
using namespace zelk::routing_test;

// Only the exact multiples of 45 from 0 to 315 have a step. Both 30 and 360 give {0, 0}: the
// function does not wrap its angle, so a caller holding an angle outside 0..315 must run it
// through normalize_direction first.
TEST(RoutingGrid, DirectionSteps) {
    const struct {
        int32_t angle;
        Cell step;
    } cases[] = {{0, {1, 0}},    {45, {1, 1}},   {90, {0, 1}},    {135, {-1, 1}}, {180, {-1, 0}},
                 {225, {-1, -1}}, {270, {0, -1}}, {315, {1, -1}}, {30, {0, 0}},   {360, {0, 0}}};
    for (const auto& c : cases) EXPECT_EQ(direction_step(c.angle), c.step) << c.angle;
}

// Multiples of 45 wrap into 0..315, so 405 becomes 405 - 360 = 45 and -45 becomes 315. An angle
// that is no multiple of 45 is not rounded to its neighbour but falls to 0, as 30 and -1 show.
// Rounding is the job of snap_direction.
TEST(RoutingGrid, NormalizeDirection) {
    const struct {
        int64_t angle;
        int32_t expected;
    } cases[] = {{-45, 315}, {720, 0}, {30, 0}, {405, 45}, {-360, 0}, {-90, 270}, {315, 315}, {-1, 0}};
    for (const auto& c : cases) EXPECT_EQ(normalize_direction(c.angle), c.expected) << c.angle;
}

// Snapping takes the nearest multiple of 45 and then wraps it. The switch between 0 and 45 lies
// between 22.4 and 22.6, and -22.6 goes to -45, which wraps to 315. The exact flag is set only
// when the angle already was a multiple, so 359.9999999 rounds up to 360, wraps to 0 and still
// reports false. NaN yields direction 0 and is not exact.
TEST(RoutingGrid, SnapDirection) {
    const struct {
        double angle;
        int32_t direction;
        bool exact;
    } cases[] = {
        {44.9999, 45, false}, {-90, 270, true}, {360, 0, true},      {359.99999, 0, false},
        {359.9999999, 0, false}, {44.5, 45, false}, {22.4, 0, false}, {22.6, 45, false},
        {-22.6, 315, false}, {std::numeric_limits<double>::quiet_NaN(), 0, false},
        {720 + 135, 135, true},
    };
    for (const auto& c : cases) {
        const SnappedDirection s = snap_direction(c.angle);
        EXPECT_EQ(s.direction, c.direction) << c.angle;
        EXPECT_EQ(s.exact, c.exact) << c.angle;
    }
    // Huge and infinite angles snap somewhere, never exactly.
    EXPECT_FALSE(snap_direction(std::numeric_limits<double>::infinity()).exact);
    // No particular direction is expected for an angle this large, only that the result is still
    // one of the eight legal ones.
    const int32_t huge = snap_direction(1e300).direction;
    EXPECT_TRUE(is_axis_direction(huge) || is_diagonal_direction(huge));
}

TEST(RoutingGrid, PackRange) {
    // A packed coordinate has 30 bits, so it must lie in -536870912..536870911. The limits are far
    // inside int32_t, which is why lo - 1 and hi + 1 below are ordinary values that the packer
    // itself has to refuse.
    const int32_t lo = -(1 << 29), hi = (1 << 29) - 1;
    EXPECT_TRUE(pack_routing_state({lo, hi}, 315).ok);
    EXPECT_FALSE(pack_routing_state({lo - 1, 0}, 0).ok);
    EXPECT_FALSE(pack_routing_state({0, hi + 1}, 0).ok);
    // The direction is stored as angle / 45 and must fall in 0..7. Here 360 / 45 = 8 is just above
    // that range, and -45 / 45 = -1 on the next line is just below it.
    EXPECT_FALSE(pack_routing_state({0, 0}, 360).ok);
    EXPECT_FALSE(pack_routing_state({0, 0}, -45).ok);
    EXPECT_FALSE(pack_routing_state({std::numeric_limits<int32_t>::min(), 0}, 0).ok);
    // The quotient -44 / 45 truncates to index 0.
    EXPECT_TRUE(pack_routing_state({0, 0}, -44).ok);
    // This pins the bit layout. Coordinates are biased by 2^29 so that negative ones stay
    // unsigned: zero becomes 2^29, which shifted by 34 is bit 63 and shifted by 4 is bit 33. The
    // low four bits hold the direction index.
    EXPECT_EQ(pack_routing_state({0, 0}, 0).key, (uint64_t(1) << 63) | (uint64_t(1) << 33));
}

TEST(RoutingGrid, PackRoundTrip) {
    const int32_t lo = -(1 << 29), hi = (1 << 29) - 1;
    // The corner cells fill a field with zeros or ones, so a carry or a sign bit leaking into the
    // neighbouring field would show up here.
    const Cell cells[] = {{0, 0}, {lo, hi}, {hi, lo}, {-1, -1}, {123456, -654321}, {lo, lo}, {hi, hi}};
    for (const Cell& cell : cells) {
        for (int32_t angle = 0; angle < 360; angle += 45) {
            const PackedState packed = pack_routing_state(cell, angle);
            ASSERT_TRUE(packed.ok);
            // routing_state_key has no success flag but must build the same key as the checked
            // packer for cells within the range.
            EXPECT_EQ(packed.key, routing_state_key(cell, angle));
            const RoutingState state = unpack_routing_state(packed.key);
            EXPECT_EQ(state.cell, cell);
            EXPECT_EQ(state.direction, angle);
        }
    }
    // A direction field of 8..15 never comes from packing; unpacking takes
    // it modulo the eight directions.
    EXPECT_EQ(unpack_routing_state(pack_routing_state({5, 6}, 0).key | 9).direction, 45);
}

TEST(RoutingGrid, GridDistance) {
    // For the offset (3, -1) the two flags choose the metric. With neither set it is the sum of
    // the sides, 3 + 1 = 4. The first flag allows diagonal steps, giving the longer side plus
    // (sqrt(2) - 1) times the shorter. The second flag gives the straight-line length and wins
    // when both are set.
    EXPECT_EQ(grid_distance({0, 0}, {3, -1}, false, false), 4);
    EXPECT_EQ(grid_distance({0, 0}, {3, -1}, true, false), 3 + 0.41421356237309515);
    EXPECT_EQ(grid_distance({0, 0}, {3, -1}, false, true), std::sqrt(10.0));
    EXPECT_EQ(grid_distance({0, 0}, {3, -1}, true, true), std::sqrt(10.0));
    EXPECT_EQ(grid_distance({-5, 7}, {-5, 7}, true, false), 0);
}

TEST(RoutingGrid, Tiles) {
    // Tiles are 64 cells wide and the division rounds down, not toward zero: -1 lies in tile -1 at
    // offset 63, because -1 * 64 + 63 = -1. Likewise -65 below lies in tile -2 at offset 63.
    // Truncating division would put cells on both sides of zero into tile 0.
    EXPECT_EQ(split_tile({-1, -1}).tile, (Cell{-1, -1}));
    EXPECT_EQ(split_tile({-1, -1}).offset, (Cell{63, 63}));
    // The local index of offset (63, 63) is 63 * 64 + 63 = 4095, the last of the 4096 cells of a
    // tile.
    EXPECT_EQ(tile_local_index({-1, -1}).index, 4095);
    EXPECT_EQ(tile_local_index({64, 0}).tile, (Cell{1, 0}));
    EXPECT_EQ(tile_local_index({64, 0}).index, 0);
    EXPECT_EQ(split_tile({-64, -65}).tile, (Cell{-1, -2}));
    EXPECT_EQ(split_tile({-64, -65}).offset, (Cell{0, 63}));
    for (const Cell& cell : {Cell{0, 0}, Cell{-1, 5}, Cell{200, -300}, Cell{-129, -64}}) {
        const TileIndex at = tile_local_index(cell);
        EXPECT_EQ(tile_cell(at.tile, at.index), cell);
    }
    // These are the last slots for a tile with five layers and one with four orientations: 4096 *
    // 5 - 1 = 20479 and 4096 * 4 - 1 = 16383.
    EXPECT_EQ(layer_slot(4095, 4), 20479);
    EXPECT_EQ(orientation_slot(4095, 3), 16383);
    // Sign-extended coordinates, logical shift.
    const uint64_t tx = ~uint64_t(0);
    // The sum wraps modulo 2^64, which unsigned arithmetic permits. An arithmetic shift would
    // leave tx >> 2 all ones, while the logical one clears its top two bits and changes the hash.
    EXPECT_EQ(tile_hash({-1, 2}), tx ^ ((tx << 6) + 2 + 0x517cc1b727220a95ull + (tx >> 2)));
}

TEST(RoutingGrid, AlongAndFrame) {
    EXPECT_TRUE(is_along_direction(45, {2, 2}));
    EXPECT_FALSE(is_along_direction(45, {2, 3}));
    for (int32_t angle = 0; angle < 360; angle += 45) {
        // The zero offset lies along no direction; only positive multiples of the step count, and
        // the opposite ray is refused too.
        EXPECT_FALSE(is_along_direction(angle, {0, 0}));
        EXPECT_TRUE(is_along_direction(angle, direction_step(angle) * 3));
        EXPECT_FALSE(is_along_direction(angle, direction_step(angle) * -1));
    }
    EXPECT_FALSE(is_along_direction(30, {1, 0}));
    // Frames of the quadrant angles: the step of the angle becomes (1, 0).
    for (int32_t angle = 0; angle < 360; angle += 90) {
        EXPECT_EQ(to_direction_frame(angle, direction_step(angle)), (Cell{1, 0}));
        // At 270 the sum is 360, for which direction_step returns {0, 0}, so the angle has to be
        // normalized before the lookup.
        EXPECT_EQ(to_direction_frame(angle, direction_step(normalize_direction(angle + 90))), (Cell{0, 1}));
    }
    // A diagonal angle has no quadrant frame, and the result is {0, 0} whatever the cell. A caller
    // cannot tell this from a real zero offset.
    EXPECT_EQ(to_direction_frame(45, {3, 4}), (Cell{0, 0}));
}

TEST(RoutingGrid, Symmetries) {
    // The coordinates differ in size and neither is zero, so the eight symmetries give eight
    // different images and a mix-up of two of them cannot pass.
    const Cell c{2, 5};
    EXPECT_EQ(apply_symmetry(GridSymmetry::identity, c), (Cell{2, 5}));
    EXPECT_EQ(apply_symmetry(GridSymmetry::quarter_turn, c), (Cell{-5, 2}));
    EXPECT_EQ(apply_symmetry(GridSymmetry::half_turn, c), (Cell{-2, -5}));
    EXPECT_EQ(apply_symmetry(GridSymmetry::three_quarter_turn, c), (Cell{5, -2}));
    EXPECT_EQ(apply_symmetry(GridSymmetry::reflect_x_axis, c), (Cell{2, -5}));
    EXPECT_EQ(apply_symmetry(GridSymmetry::reflect_diagonal, c), (Cell{5, 2}));
    EXPECT_EQ(apply_symmetry(GridSymmetry::reflect_y_axis, c), (Cell{-2, 5}));
    EXPECT_EQ(apply_symmetry(GridSymmetry::reflect_antidiagonal, c), (Cell{-5, -2}));
}

TEST(RoutingGrid, CellPredicates) {
    EXPECT_TRUE(AcceptAnyCell{}({1, 2}));
    EXPECT_TRUE((IntervalWithin{0, 5}(0, 5)));
    EXPECT_FALSE((IntervalWithin{0, 5}(-1, 5)));
    EXPECT_FALSE((IntervalWithin{0, 5}(0, 6)));
    // SpanWithin tests the sum of its two arguments against the upper limit: 2 + 3 = 5 still fits,
    // 3 + 3 = 6 does not. IntervalWithin above compares both ends directly. Limits are inclusive
    // in both.
    EXPECT_TRUE((SpanWithin{0, 5}(2, 3)));
    EXPECT_FALSE((SpanWithin{0, 5}(3, 3)));
    EXPECT_TRUE((ValueWithin{-1, 1}(1)));
    EXPECT_FALSE((ValueWithin{-1, 1}(2)));
    // The box takes both limits of the first coordinate, then both of the second: 0..2 and -1..1,
    // ends included.
    EXPECT_TRUE((CellWithinBox{0, 2, -1, 1}({2, -1})));
    EXPECT_FALSE((CellWithinBox{0, 2, -1, 1}({3, 0})));
}

namespace {

// Grid 2: centres stay where they are given.
Port facing(Point center, double direction) { return Port(center, direction, 0, waveguide_spec(), true, false, 2); }

}  // namespace

TEST(StraightRelation, AxesAndDiagonals) {
    const struct {
        Point p;
        double dp;
        Point q;
        double dq;
        bool valid;
        // Distances from p to q, with along measured against p's own direction: a port at 180 sees
        // a partner at x = 1000 as +1000. Lateral is positive to the left of that travel, so for p
        // at 0, travelling toward negative x, y = 200 gives -200. On diagonals the length is
        // rounded to an integer, 100 * sqrt(2) to 141, and a sideways offset makes the relation
        // invalid.
        int64_t along, lateral;
        int32_t direction;
    } cases[] = {
        {{0, 0}, 180, {1000, 20}, 0, true, 1000, 20, 180},
        {{0, 0}, 180, {1000, 20}, 90, false, 0, 0, 180},
        {{0, 0}, 0, {-1000, 200}, 180, true, 1000, -200, 0},
        {{0, 0}, 270, {300, 1000}, 90, true, 1000, -300, 270},
        {{0, 0}, 90, {300, -1000}, 270, true, 1000, 300, 90},
        // Behind p: valid, with a negative distance.
        {{0, 0}, 180, {-500, 0}, 0, true, -500, 0, 180},
        {{0, 0}, 225, {100, 100}, 45, true, 141, 0, 225},
        {{0, 0}, 225, {100, 101}, 45, false, 0, 0, 225},
        {{0, 0}, 45, {-100, -100}, 225, true, 141, 0, 45},
        {{0, 0}, 135, {-100, 100}, 315, true, -141, 0, 135},
        {{0, 0}, 315, {100, -100}, 135, true, -141, 0, 315},
        {{0, 0}, 44.99, {1000, 0}, 180, false, 0, 0, 45},
    };
    for (const auto& c : cases) {
        const StraightRelation r = straight_relation(facing(c.p, c.dp), facing(c.q, c.dq));
        EXPECT_EQ(r.valid, c.valid) << c.dp << " " << c.dq;
        // For an invalid relation only the flag is checked, so the remaining columns of those rows
        // are placeholders and not promises about the result.
        if (!c.valid) continue;
        EXPECT_EQ(r.along, c.along) << c.dp << " " << c.dq;
        EXPECT_EQ(r.lateral, c.lateral) << c.dp << " " << c.dq;
        EXPECT_EQ(r.direction, c.direction) << c.dp << " " << c.dq;
    }
}
