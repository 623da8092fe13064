// The optical router's occupancy store: net marks by kind, shared slots,
// obstacle layers, halos kept incrementally, history, port marks and tiles
// made and erased as cells fill and empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "routing/OccupancyStore.hpp"

using namespace zelk;

namespace {

// The step across each direction class, indexed by class. Even classes have an axis-parallel
// normal and odd ones a diagonal normal; the order must match the store's own, or the halo check
// compares the wrong cells.
constexpr Cell normals[4] = {{0, 1}, {1, -1}, {1, 0}, {1, 1}};

// A cell is either occupied or not, however many nets, kinds or obstacle layers it holds. Halos
// count such cells, not marks.
bool occupied(const OccupancyStore& store, const Cell& c) {
    const CellState s = store.cell_state(c);
    return s.kind_bits != 0 || s.obstacle;
}

// Every halo count by its definition: occupied cells along the class normal
// within the radius.
void expect_halos_consistent(const OccupancyStore& store, const Cell& lo, const Cell& hi) {
    for (int32_t y = lo[1]; y <= hi[1]; ++y) {
        for (int32_t x = lo[0]; x <= hi[0]; ++x) {
            for (uint8_t o = 0; o < 4; ++o) {
                // Recomputes both counts from cell states alone, walking the larger of the two
                // radii once and sorting hits by distance. This shares nothing with the store's
                // incremental updates, so drift in those shows.
                int32_t expected = 0, expected_axis = 0;
                for (int32_t i = -std::max(store.halo_radius, store.axis_halo_radius);
                     i <= std::max(store.halo_radius, store.axis_halo_radius); ++i) {
                    // A cell does not add to its own halo.
                    if (i == 0) continue;
                    const bool hit = occupied(store, {x + i * normals[o][0], y + i * normals[o][1]});
                    if (hit && std::abs(i) <= store.halo_radius) ++expected;
                    // Axis halos exist for the even classes; the odd ones must read zero.
                    if (hit && std::abs(i) <= store.axis_halo_radius && o % 2 == 0) ++expected_axis;
                }
                // A failed ASSERT leaves this helper but not the test that called it.
                ASSERT_EQ(store.halo_at({x, y}, o), expected) << x << " " << y << " " << int(o);
                ASSERT_EQ(store.axis_halo_at({x, y}, o), expected_axis) << x << " " << y << " " << int(o);
            }
        }
    }
}

}  // namespace

TEST(OccupancyStore, NegativeCellMakesOnlyItsTile) {
    OccupancyStore store;
    store.mark_cell({-1, -1}, 0, 7);
    ASSERT_EQ(store.tiles.size(), 1u);
    // Tiles are 64 cells wide and coordinates round down, so cell -1 belongs to tile -1 and not to
    // tile 0.
    EXPECT_EQ(store.tiles.begin()->first, (Cell{-1, -1}));
    // Within that tile the cell is at column 63, row 63: 63 * 64 + 63 = 4095. Kind 0 is bit 0,
    // hence the value 1.
    EXPECT_EQ(store.tiles.begin()->second->kind_bits[4095], 1);
    EXPECT_EQ(store.net_marks_at({-1, -1}, 0, 7), 1u);
}

TEST(OccupancyStore, RepeatedMarksOfOneNet) {
    OccupancyStore store;
    store.set_halo_radii(1, 0);
    store.mark_cell({3, 3}, 2, 5);
    store.mark_cell({3, 3}, 2, 5);
    EXPECT_EQ(store.net_marks_at({3, 3}, 2, 5), 2u);
    // One net marking a slot repeatedly needs just a count; a net list appears once a second net
    // joins.
    EXPECT_TRUE(store.tiles.begin()->second->net_lists.empty());
    // Two marks but one occupied cell, so the halo is 1.
    EXPECT_EQ(store.halo_at({3, 4}, 0), 1);
    store.unmark_cell({3, 3}, 2, 5);
    // One mark is left, so the bit of kind 2, 1 << 2 = 4, stays set and the halo stays with it.
    EXPECT_EQ(store.cell_state({3, 3}).kind_bits, 4);
    EXPECT_EQ(store.halo_at({3, 4}, 0), 1);
    store.unmark_cell({3, 3}, 2, 5);
    EXPECT_EQ(store.cell_state({3, 3}).kind_bits, 0);
    EXPECT_EQ(store.halo_at({3, 4}, 0), 0);
    // The last unmark takes the halo away too, and the tile goes once nothing is left in it.
    EXPECT_TRUE(store.tiles.empty());
}

TEST(OccupancyStore, SharedSlots) {
    OccupancyStore store;
    store.mark_cell({0, 0}, 4, 10);
    store.mark_cell({0, 0}, 4, 10);
    store.mark_cell({0, 0}, 4, 20);
    // This reference is good while the tile exists. The store erases empty tiles, so the test
    // keeps at least one mark in the cell to the end.
    const OccupancyTile& tile = *store.tiles.begin()->second;
    ASSERT_EQ(tile.net_lists.size(), 1u);
    const auto& list = tile.net_lists.begin()->second;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].net, 10u);
    EXPECT_EQ(list[0].count, 2u);
    EXPECT_EQ(list[1].net, 20u);
    // Marks of both nets together: two of net 10 and one of net 20.
    EXPECT_EQ(tile.nets->mark_count[4], 3);
    std::unordered_set<NetKey> nets;
    // The second argument is a mask of kinds, and 0x10 is the bit of kind 4.
    store.nets_at({0, 0}, 0x10, nets);
    EXPECT_EQ(nets, (std::unordered_set<NetKey>{10, 20}));

    // A net without marks there changes nothing.
    store.unmark_cell({0, 0}, 4, 30);
    // Net 10 is present, but under kind 4, so taking it away under kind 3 must not touch anything.
    store.unmark_cell({0, 0}, 3, 10);
    EXPECT_EQ(store.cell_state({0, 0}).kind_bits, 0x10);
    EXPECT_EQ(tile.nets->mark_count[4], 3);

    // The list goes away with net 10's second mark, so the reference named list must not be used
    // after these two calls.
    store.unmark_cell({0, 0}, 4, 10);
    store.unmark_cell({0, 0}, 4, 10);
    // Back to the single form, owned by the second net.
    EXPECT_TRUE(tile.net_lists.empty());
    EXPECT_EQ(tile.nets->shared[4], 0);
    EXPECT_EQ(tile.nets->first_net[4], 20u);
    EXPECT_EQ(tile.nets->mark_count[4], 1);
    EXPECT_EQ(store.net_marks_at({0, 0}, 4, 20), 1u);
    EXPECT_EQ(store.net_marks_at({0, 0}, 4, 10), 0u);
}

TEST(OccupancyStore, HaloOfOneCell) {
    OccupancyStore store;
    store.set_halo_radii(2, 0);
    store.mark_cell({10, 10}, 4, 1);
    int nonzero = 0;
    for (const auto& [coordinate, tile] : store.tiles)
        nonzero += static_cast<int>(std::count_if(tile->halo_count.begin(), tile->halo_count.end(),
                                                  [](int32_t v) { return v != 0; }));
    // Four classes, two sides and two distances make 16 cells with a count.
    EXPECT_EQ(nonzero, 16);
    EXPECT_EQ(store.halo_at({10, 12}, 0), 1);
    // Two steps along class 1's normal: (10, 10) + 2 * (1, -1). The next check goes two steps
    // backwards along class 3's normal, (1, 1).
    EXPECT_EQ(store.halo_at({12, 8}, 1), 1);
    EXPECT_EQ(store.halo_at({8, 8}, 3), 1);
    EXPECT_EQ(store.halo_at({10, 12}, 4), 0);
    // Three cells away, one past the radius.
    EXPECT_EQ(store.halo_at({10, 13}, 0), 0);
    // The cell is occupied already: a further mark spreads nothing.
    store.mark_cell({10, 10}, 0, 2);
    EXPECT_EQ(store.halo_at({10, 12}, 0), 1);
}

TEST(OccupancyStore, HalosStayConsistent) {
    OccupancyStore store;
    store.set_halo_radii(2, 3);
    std::mt19937 random(17);
    // The range crosses the tile borders at -64 and 0, so halos have to spill into neighbouring
    // tiles. The fixed seed above repeats the same steps from run to run.
    std::uniform_int_distribution<int32_t> coordinate(-70, 5);
    std::uniform_int_distribution<int32_t> action(0, 9);
    std::vector<std::pair<Cell, NetKey>> marks;
    for (int step = 0; step < 400; ++step) {
        const Cell c{coordinate(random), coordinate(random)};
        const int a = action(random);
        if (a < 5) {
            store.mark_cell(c, static_cast<uint8_t>(a), static_cast<NetKey>(a % 3));
            // Stores the kind in the second place, not the net. The net is worked out again as
            // kind % 3 when unmarking, which must agree with the a % 3 used for marking.
            marks.push_back({c, static_cast<NetKey>(a)});
        } else if (a < 8 && !marks.empty()) {
            const auto [cell, kind] = marks.back();
            marks.pop_back();
            store.unmark_cell(cell, static_cast<uint8_t>(kind), kind % 3);
        } else if (a == 8) {
            store.add_obstacle_box({c, {c[0] + 2, c[1] + 1}});
        } else {
            store.clear_obstacle_box({c, {c[0] + 4, c[1] + 4}});
        }
    }
    // Obstacle boxes reach x = 7 and the larger radius is 3, so the box checked, ending at 10,
    // takes in the outermost halo cells.
    expect_halos_consistent(store, {-75, -75}, {10, 10});
    // New radii must rebuild the counts from the cells already there, not just affect later marks.
    store.set_halo_radii(1, 0);
    expect_halos_consistent(store, {-75, -75}, {10, 10});
    // Taking every mark and obstacle away leaves no tile behind.
    for (const auto& [cell, kind] : marks) store.unmark_cell(cell, static_cast<uint8_t>(kind), kind % 3);
    // Clearing drops an obstacle whatever its layer count, so one call is enough for boxes that
    // were added on top of each other.
    store.clear_obstacle_box({{-80, -80}, {20, 20}});
    EXPECT_TRUE(store.tiles.empty());
}

TEST(OccupancyStore, OccupiedBitsFollowCells) {
    // Every change of a cell's occupancy, by marks, obstacle boxes and
    // rasters, across tile borders, shows in the tile's row and column bits.
    OccupancyStore store;
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> coordinate(-70, 70);
    std::uniform_int_distribution<int32_t> action(0, 11);
    std::vector<std::pair<Cell, NetKey>> marks;
    for (int step = 0; step < 1500; ++step) {
        const Cell c{coordinate(random), coordinate(random)};
        const int a = action(random);
        if (a < 5) {
            store.mark_cell(c, static_cast<uint8_t>(a), static_cast<NetKey>(a));
            marks.push_back({c, static_cast<NetKey>(a)});
        } else if (a < 8 && !marks.empty()) {
            // The mark is not removed from the list, so it can be picked again later. An unmark
            // that finds nothing must leave the occupied bits as they are.
            const auto [cell, kind] = marks[static_cast<size_t>(step) % marks.size()];
            store.unmark_cell(cell, static_cast<uint8_t>(kind), kind);
        } else if (a == 8) {
            store.add_obstacle_box({c, {c[0] + 3, c[1] + 2}});
        } else if (a == 9) {
            store.remove_obstacle_box({c, {c[0] + 5, c[1] + 5}});
        } else if (a == 10) {
            store.clear_obstacle_box({c, {c[0] + 2, c[1] + 6}});
        } else {
            // The box has 8 × 2 = 16 cells, one for each of the raster's low 16 bits. The low byte
            // 0xC3 sets columns 0, 1, 6 and 7 of the first row, and 0xA5 sets columns 0, 2, 5 and
            // 7 of the second.
            store.add_obstacle_cells({c, {c[0] + 7, c[1] + 1}}, CellRaster{0xA5C3u});
        }
    }
    size_t occupied_seen = 0;
    for (const auto& [coordinate_of_tile, tile] : store.tiles) {
        for (int32_t i = 0; i < tile_cells; ++i) {
            // Undoes i = y * 64 + x; for i = 130 this gives x = 2, y = 2.
            const int32_t x = i & 63, y = i >> 6;
            const bool bit_row = (tile->occupied_rows[static_cast<size_t>(y)] >> x) & 1;
            const bool bit_column = (tile->occupied_columns[static_cast<size_t>(x)] >> y) & 1;
            ASSERT_EQ(bit_row, tile->occupied(i)) << coordinate_of_tile[0] << " " << coordinate_of_tile[1] << " " << i;
            ASSERT_EQ(bit_column, tile->occupied(i)) << coordinate_of_tile[0] << " " << coordinate_of_tile[1] << " " << i;
            occupied_seen += tile->occupied(i);
        }
    }
    // Guards against passing on a nearly empty store, where the loops above would have little to
    // compare.
    EXPECT_GT(occupied_seen, 100u);
}

TEST(OccupancyStore, KindFourSpreadsHalosButReadsZero) {
    OccupancyStore store;
    store.set_halo_radii(1, 1);
    store.mark_cell({0, 0}, 4, 3);
    EXPECT_EQ(store.halo_at({0, 1}, 0), 1);
    // Kind 4 has no normal of its own, so asking for its halo gives 0 even at a cell where class 0
    // reads 1.
    EXPECT_EQ(store.halo_at({0, 1}, 4), 0);
    EXPECT_EQ(store.axis_halo_at({1, 0}, 2), 1);
    EXPECT_EQ(store.axis_halo_at({1, 0}, 4), 0);
    // The axis halo runs for classes 0 and 2 only.
    EXPECT_EQ(store.axis_halo_at({1, -1}, 1), 0);
}

TEST(OccupancyStore, ObstacleBoxes) {
    OccupancyStore store;
    // The minimum x exceeds the maximum, so the box is empty: it covers 0 cells and must not
    // create a tile.
    EXPECT_EQ(store.add_obstacle_box({{5, 0}, {4, 0}}), 0);
    EXPECT_TRUE(store.tiles.empty());
    EXPECT_EQ(store.add_obstacle_box({{0, 0}, {2, 1}}), 6);
    EXPECT_TRUE(store.cell_state({2, 1}).obstacle);
    EXPECT_FALSE(store.cell_state({3, 1}).obstacle);
    // Boxes across tile borders.
    EXPECT_EQ(store.add_obstacle_box({{-2, 62}, {1, 65}}), 16);
    // The box spans x from -2 to 1 and y from 62 to 65, which crosses a border both ways. One of
    // the four tiles existed already.
    EXPECT_EQ(store.tiles.size(), 4u);
    EXPECT_TRUE(store.cell_state({-2, 65}).obstacle);
    EXPECT_EQ(store.tiles.at({0, 0})->obstacle_count[0], 1);

    store.add_obstacle_box({{0, 0}, {0, 0}});
    // Overlapping boxes are counted, so the cell stays an obstacle until it has been removed as
    // often as it was added.
    EXPECT_EQ(store.tiles.at({0, 0})->obstacle_count[0], 2);
    store.remove_obstacle_box({{0, 0}, {0, 0}});
    EXPECT_TRUE(store.cell_state({0, 0}).obstacle);
    store.remove_obstacle_box({{0, 0}, {0, 0}});
    EXPECT_FALSE(store.cell_state({0, 0}).obstacle);
    // Nothing left to remove: nothing changes.
    store.remove_obstacle_box({{0, 0}, {0, 0}});
    // The count stops at zero instead of wrapping round to a large number.
    EXPECT_EQ(store.tiles.at({0, 0})->obstacle_count[0], 0);
}

TEST(OccupancyStore, ClearKeepsNetMarks) {
    OccupancyStore store;
    store.set_halo_radii(1, 0);
    store.add_obstacle_box({{0, 0}, {1, 0}});
    store.mark_cell({0, 0}, 0, 4);
    EXPECT_EQ(store.halo_at({0, 1}, 0), 1);
    EXPECT_EQ(store.clear_obstacle_box({{0, 0}, {1, 0}}), 2);
    EXPECT_EQ(store.cell_state({0, 0}).kind_bits, 1);
    EXPECT_FALSE(store.cell_state({0, 0}).obstacle);
    // Cell (0, 0) is still occupied by its net mark, so its halo stays. Cell (1, 0) held just the
    // obstacle, so the halo it cast on (1, 1) is gone.
    EXPECT_EQ(store.halo_at({0, 1}, 0), 1);
    EXPECT_EQ(store.halo_at({1, 1}, 0), 0);
    EXPECT_EQ(store.tiles.at({0, 0})->occupied_cells, 1u);
}

TEST(OccupancyStore, ObstacleCountsSaturate) {
    OccupancyStore store;
    for (int i = 0; i < 65540; ++i) store.add_obstacle_box({{0, 0}, {0, 0}});
    // The count stops at 65535, the top of 16 bits, instead of wrapping. The five adds beyond it
    // leave no trace, so one removal gives 65534.
    EXPECT_EQ(store.tiles.at({0, 0})->obstacle_count[0], 65535);
    store.remove_obstacle_box({{0, 0}, {0, 0}});
    EXPECT_EQ(store.tiles.at({0, 0})->obstacle_count[0], 65534);
}

TEST(OccupancyStore, ObstacleRaster) {
    OccupancyStore store;
    // A 70 x 3 box (crossing a tile border) with a diagonal of set bits.
    const CellBox box{{-5, -1}, {64, 1}};
    // 210 cells need 210 bits; adding 63 before dividing rounds up to 4 words.
    CellRaster raster((70 * 3 + 63) / 64, 0);
    std::set<std::pair<int32_t, int32_t>> set;
    for (int32_t row = 0; row < 3; ++row) {
        for (int32_t column = row; column < 70; column += 7) {
            // Bits run on from row to row without padding to a word: row 1, column 1 is bit 71,
            // which is bit 7 of the second word.
            const int64_t n = row * 70 + column;
            raster[static_cast<size_t>(n / 64)] |= uint64_t(1) << (n % 64);
            // Raster positions count from the box's minimum corner, so column 0 is x = -5.
            set.insert({-5 + column, -1 + row});
        }
    }
    store.add_obstacle_cells(box, raster);
    for (int32_t y = -1; y <= 1; ++y)
        for (int32_t x = -5; x <= 64; ++x)
            EXPECT_EQ(store.cell_state({x, y}).obstacle, set.count({x, y}) == 1) << x << " " << y;
}

TEST(OccupancyStore, History) {
    OccupancyStore store;
    store.add_history({1, 1}, 90, 0);
    // Adding an amount of zero must not create a tile.
    EXPECT_TRUE(store.tiles.empty());
    store.add_history({1, 1}, 90, 65000);
    store.add_history({1, 1}, 90, 1000);
    // 65000 + 1000 would be 66000, but the stored value stops at 65535. The last argument scales
    // the result, so 0.0 gives 0.
    EXPECT_EQ(store.history_cost_at({1, 1}, 90, 1.0), 65535);
    EXPECT_EQ(store.history_cost_at({1, 1}, 90, 0.0), 0);
    // History recorded under 90 is kept apart from that under 0.
    EXPECT_EQ(store.history_cost_at({1, 1}, 0, 2.0), 0);
    // A tile holding only history stays when marks come and go.
    store.mark_cell({1, 2}, 0, 1);
    store.unmark_cell({1, 2}, 0, 1);
    store.drop_empty_tiles();
    EXPECT_EQ(store.tiles.size(), 1u);
    // Half of 65535 is 32767.5, which a double holds exactly, so plain equality works.
    EXPECT_EQ(store.history_cost_at({1, 1}, 90, 0.5), 0.5 * 65535);
}

TEST(OccupancyStore, HaloRadii) {
    OccupancyStore store;
    store.set_halo_radii(2, 2);
    store.mark_cell({0, 0}, 0, 1);
    EXPECT_EQ(store.halo_at({0, 2}, 0), 1);
    // Negative radii are taken as zero, which removes the halos already spread.
    store.set_halo_radii(-3, -1);
    EXPECT_EQ(store.halo_radius, 0);
    EXPECT_EQ(store.axis_halo_radius, 0);
    EXPECT_EQ(store.tiles.at({0, 0})->halo_entries, 0u);
    EXPECT_EQ(store.halo_at({0, 2}, 0), 0);
    // Tiles that held only halos are gone.
    EXPECT_EQ(store.tiles.count({0, -1}), 0u);
    store.set_halo_radii(0, 0);
    // The tile of the mark itself remains, and setting the same radii again changes nothing.
    EXPECT_EQ(store.tiles.size(), 1u);
}

TEST(OccupancyStore, PortMarks) {
    OccupancyStore store;
    // The repeated cell is deliberate: it is marked twice, and the result counts list entries, not
    // distinct cells.
    const std::vector<Cell> cells{{0, 0}, {1, 0}, {0, 0}};
    EXPECT_EQ(store.mark_cells(cells, 9), 3);
    EXPECT_EQ(store.port_marks_at({0, 0}, 4, 9), 2u);
    // mark_cells records a port mark and an ordinary net mark of kind 4 together, so both counts
    // read 2.
    EXPECT_EQ(store.net_marks_at({0, 0}, 4, 9), 2u);
    // There is no port mark under kind 0 to take away, so the count under kind 4 must stay as it
    // is.
    store.update_port_marks({0, 0}, 0, 9, false);
    EXPECT_EQ(store.port_marks_at({0, 0}, 4, 9), 2u);
    // Unmarking needs the same list, repeats included, to bring both records back to nothing.
    EXPECT_EQ(store.unmark_cells(cells, 9), 3);
    EXPECT_TRUE(store.port_marks.empty());
    EXPECT_TRUE(store.tiles.empty());
}

TEST(OccupancyStore, OccupiedBounds) {
    OccupancyStore store;
    CellBox box = store.occupied_bounds();
    // An empty store gives a box turned inside out, with the minimum at the largest int32 and the
    // maximum at the smallest. Widening it by minimum and maximum then works without a special
    // case.
    EXPECT_EQ(box.min, (Cell{2147483647, 2147483647}));
    EXPECT_EQ(box.max, (Cell{-2147483647 - 1, -2147483647 - 1}));
    store.mark_cell({5, 70}, 0, 1);
    box = store.occupied_bounds();
    // Bounds come in whole tiles: y = 70 lies in tile 1, which runs from 64 to 127.
    EXPECT_EQ(box.min, (Cell{0, 64}));
    EXPECT_EQ(box.max, (Cell{63, 127}));
    // History alone occupies nothing.
    store.add_history({-500, 0}, 0, 1);
    EXPECT_EQ(store.occupied_bounds().min, (Cell{0, 64}));
}

TEST(OccupancyStore, CellBoxCount) {
    // Both corners are inside the box, so it is 3 × 2 cells.
    EXPECT_EQ(cell_box_count({{0, 0}, {2, 1}}), 6);
    EXPECT_EQ(cell_box_count({{3, 0}, {2, 1}}), 0);
    // The full int32 range is 2^32 cells wide, too many for the result, and the answer is 0 rather
    // than a wrapped number.
    EXPECT_EQ(cell_box_count({{-2147483647 - 1, 0}, {2147483647, 0}}), 0);
    // 1073741822 + 1073741824 + 1 = 2147483647, a count equal to the largest int32, which must
    // still come through exactly.
    EXPECT_EQ(cell_box_count({{-1073741824, 0}, {1073741822, 0}}), 2147483647);
}
