/*
 * Keeps occupancy in sparse tiles of 64 x 64 cells that are made on the first write and erased
 * once they hold no occupied cell, halo count or history. Net marks and obstacle layers are
 * counted separately, and a cell is occupied while it has either. Just the change between free and
 * occupied touches the row and column masks and occupied_cells and makes spread_halos add or
 * withdraw counts around the cell. Withdrawing can erase tiles, so code that frees cells must be
 * done with its tile pointers first. The lookups at the end make no tiles, and port marks live in
 * a map of their own beside the tiles.
 */
#include "routing/OccupancyStore.hpp"

#include <algorithm>
#include <climits>

namespace zelk {

namespace {

// Normal of each orientation class: the halos of a straight run reach
// across it.
constexpr Cell halo_normals[orientation_classes] = {{0, 1}, {1, -1}, {1, 0}, {1, 1}};

// Ceiling of the 16-bit obstacle and history counters, which stop here instead of wrapping to 0.
constexpr uint16_t counter_limit = 65535;

}  // namespace

// The unsigned subtraction turns a slightly inverted side into a huge number: min 5 and max 3 give
// 4294967294, which is over the limit, so the count is 0. With both sides at most 2147483647 cells
// long, the product fits int64.
int64_t cell_box_count(const CellBox& box) noexcept {
    const auto w = static_cast<uint32_t>(box.max[0]) - static_cast<uint32_t>(box.min[0]);
    const auto h = static_cast<uint32_t>(box.max[1]) - static_cast<uint32_t>(box.min[1]);
    if (w > 2147483646u || h > 2147483646u) return 0;
    return (int64_t(w) + 1) * (int64_t(h) + 1);
}

OccupancyStore::OccupancyStore() { tiles.max_load_factor(1.0f); }

// The map holds pointers, so the returned reference survives a rehash caused by later insertions;
// it ends only when that tile is erased.
OccupancyTile& OccupancyStore::tile_for(const Cell& tile) {
    auto [it, inserted] = tiles.try_emplace(tile);
    if (inserted) it->second = std::make_unique<OccupancyTile>();
    return *it->second;
}

void OccupancyStore::erase_if_empty(const Cell& tile) {
    auto it = tiles.find(tile);
    if (it != tiles.end() && it->second->empty()) tiles.erase(it);
}

// --- Net marks.

void OccupancyStore::add_mark(OccupancyTile& tile, int32_t index, uint8_t kind, NetKey net) {
    // The slot arrays start zeroed, and a mark_count of 0 is what says that first_net holds no
    // net.
    if (!tile.nets) tile.nets = std::make_unique<OccupancyTile::NetSlots>();
    OccupancyTile::NetSlots& slots = *tile.nets;
    const int32_t s = layer_slot(index, kind);
    // A slot has three states: unused, one net held inline in first_net, or shared, with the nets
    // and their counts in net_lists. In the last two, mark_count is the total over all nets of the
    // slot.
    if (slots.mark_count[s] == 0) {
        slots.first_net[s] = net;
        slots.mark_count[s] = 1;
    } else if (slots.shared[s]) {
        std::vector<NetMarkCount>& list = tile.net_lists[s];
        auto it = std::find_if(list.begin(), list.end(), [&](const NetMarkCount& e) { return e.net == net; });
        if (it != list.end())
            ++it->count;
        else
            list.push_back({net, 1});
        ++slots.mark_count[s];
    } else if (slots.first_net[s] == net) {
        ++slots.mark_count[s];
    } else {
        // A second net moves the slot to a list, and the first net takes its whole count along. If
        // net 7 has 3 marks and net 9 arrives, the list becomes {7, 3}, {9, 1} and mark_count goes
        // from 3 to 4.
        tile.net_lists[s] = {{slots.first_net[s], static_cast<uint64_t>(slots.mark_count[s])}, {net, 1}};
        slots.shared[s] = 1;
        ++slots.mark_count[s];
    }
    tile.kind_bits[index] |= static_cast<uint8_t>(1u << kind);
}

// Undoes one add_mark and returns false, with nothing changed, when this net has no mark in the
// slot. The caller relies on that result to leave occupancy and halos alone.
bool OccupancyStore::remove_mark(OccupancyTile& tile, int32_t index, uint8_t kind, NetKey net) {
    if (!tile.nets) return false;
    OccupancyTile::NetSlots& slots = *tile.nets;
    const int32_t s = layer_slot(index, kind);
    const auto bit = static_cast<uint8_t>(1u << kind);
    if (slots.mark_count[s] == 0) return false;
    if (!slots.shared[s]) {
        if (slots.first_net[s] != net) return false;
        if (slots.mark_count[s] == 1) {
            slots.mark_count[s] = 0;
            slots.first_net[s] = 0;
            // The kind bit stands for marks of any net, so it is cleared only when the slot's last
            // mark goes.
            tile.kind_bits[index] &= static_cast<uint8_t>(~bit);
        } else {
            --slots.mark_count[s];
        }
        return true;
    }
    auto list_it = tile.net_lists.find(s);
    if (list_it == tile.net_lists.end()) return false;
    std::vector<NetMarkCount>& list = list_it->second;
    auto it = std::find_if(list.begin(), list.end(), [&](const NetMarkCount& e) { return e.net == net; });
    if (it == list.end()) return false;
    --slots.mark_count[s];
    if (it->count > 1) {
        --it->count;
        return true;
    }
    // Past this point the net has lost its last mark here, so the slot may have to leave the
    // shared state.
    list.erase(it);
    if (slots.mark_count[s] == 0) {
        tile.net_lists.erase(list_it);
        slots.shared[s] = 0;
        slots.first_net[s] = 0;
        tile.kind_bits[index] &= static_cast<uint8_t>(~bit);
    } else if (list.size() == 1) {
        // One net left means going back to the inline form. The entry is copied first because
        // erasing list_it destroys the list it sits in. From {7, 3}, {9, 1}, removing net 9 leaves
        // first_net 7 and mark_count 3.
        const NetMarkCount last = list.front();
        tile.net_lists.erase(list_it);
        slots.shared[s] = 0;
        slots.first_net[s] = last.net;
        slots.mark_count[s] = static_cast<int64_t>(last.count);
    }
    return true;
}

void OccupancyStore::mark_cell(const Cell& cell, uint8_t kind, NetKey net) {
    const TileIndex at = tile_local_index(cell);
    OccupancyTile& tile = tile_for(at.tile);
    // Must be read before add_mark, which sets the kind bit that occupied() looks at. Further
    // marks on an occupied cell then spread no second halo.
    const bool was_free = !tile.occupied(at.index);
    add_mark(tile, at.index, kind, net);
    if (was_free) {
        tile.set_occupied(at.index);
        ++tile.occupied_cells;
        spread_halos(cell, +1);
    }
}

void OccupancyStore::unmark_cell(const Cell& cell, uint8_t kind, NetKey net) {
    const TileIndex at = tile_local_index(cell);
    OccupancyTile* tile = find_tile(at.tile);
    // A mark that was never made must not withdraw halos, so a failed removal ends here.
    if (!tile || !remove_mark(*tile, at.index, kind, net)) return;
    // Another net, another kind or an obstacle layer may still hold the cell, and then its halos
    // stay.
    if (tile->occupied(at.index)) return;
    tile->clear_occupied(at.index);
    if (tile->occupied_cells > 0) --tile->occupied_cells;
    // Withdrawing the halos may already erase the tile.
    spread_halos(cell, -1);
    // Looks the tile up again by coordinate, because the pointer above may be dangling by now.
    // With both radii at 0 no halo update runs, and this call is what removes the emptied tile.
    erase_if_empty(at.tile);
}

// A cell listed twice is marked twice and counted twice in the result, so it needs two removals as
// well.
int64_t OccupancyStore::mark_cells(const std::vector<Cell>& cells, NetKey net) {
    for (const Cell& cell : cells) {
        mark_cell(cell, other_occupancy_kind, net);
        update_port_marks(cell, other_occupancy_kind, net, true);
    }
    return static_cast<int64_t>(cells.size());
}

int64_t OccupancyStore::unmark_cells(const std::vector<Cell>& cells, NetKey net) {
    for (const Cell& cell : cells) {
        unmark_cell(cell, other_occupancy_kind, net);
        update_port_marks(cell, other_occupancy_kind, net, false);
    }
    return static_cast<int64_t>(cells.size());
}

void OccupancyStore::update_port_marks(const Cell& cell, uint8_t kind, NetKey net, bool add) {
    if (add) {
        // A missing entry is created as 0 and then raised to 1.
        ++port_marks[cell][{net, kind}];
        return;
    }
    auto cell_it = port_marks.find(cell);
    if (cell_it == port_marks.end()) return;
    auto entry = cell_it->second.find({net, kind});
    if (entry == cell_it->second.end()) return;
    // The last mark removes the entry, and the last entry removes the cell, so the index keeps no
    // zero counts and no empty cells.
    if (entry->second < 2) {
        cell_it->second.erase(entry);
        if (cell_it->second.empty()) port_marks.erase(cell_it);
    } else {
        --entry->second;
    }
}

// --- Halos.

void OccupancyStore::update_halo(const Cell& cell, int32_t orientation, bool axis, int32_t sign) {
    const TileIndex at = tile_local_index(cell);
    // Each cell has one counter per orientation class, kept apart for the general and the axis
    // halo.
    const int32_t slot = orientation_slot(at.index, orientation);
    if (sign > 0) {
        OccupancyTile& tile = tile_for(at.tile);
        std::vector<int32_t>& counts = axis ? tile.axis_halo_count : tile.halo_count;
        if (counts.empty()) counts.assign(OccupancyTile::orientation_slots, 0);
        // halo_entries counts the nonzero slots of both arrays together, not the sum of their
        // values, so it changes only when a slot leaves or reaches 0.
        if (counts[slot] == 0) ++tile.halo_entries;
        ++counts[slot];
        return;
    }
    OccupancyTile* tile = find_tile(at.tile);
    if (!tile) return;
    std::vector<int32_t>& counts = axis ? tile->axis_halo_count : tile->halo_count;
    if (counts.empty() || counts[slot] == 0) return;
    if (--counts[slot] == 0) {
        if (tile->halo_entries > 0) --tile->halo_entries;
        // A tile may exist for halos alone, cast by cells of neighbouring tiles, and goes with its
        // last one. Any pointer a caller holds to it is dead afterwards.
        if (tile->empty()) tiles.erase(at.tile);
    }
}

void OccupancyStore::spread_halos(const Cell& cell, int32_t sign) {
    // Cells beyond the 32-bit grid (obstacles far outside any search) have no
    // neighbours there.
    const auto spread = [&](int32_t radius, int32_t step, bool axis) {
        // Step 2 visits classes 0 and 2 only, whose normals run along the grid axes; step 1 also
        // takes the two diagonals.
        for (int32_t o = 0; o < orientation_classes; o += step) {
            const Cell n = halo_normals[o];
            for (int64_t i = -radius; i <= radius; ++i) {
                // Computed in 64 bits so that a cell near the edge of the int32 range cannot
                // overflow before the range test. For cell (10, 10), class 0 and radius 2, the
                // updates go to (10, 12), (10, 11), (10, 9) and (10, 8); i == 0 is skipped, so a
                // cell adds nothing to its own counts.
                const int64_t x = int64_t(cell[0]) - i * n[0], y = int64_t(cell[1]) - i * n[1];
                if (i == 0 || x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) continue;
                update_halo({static_cast<int32_t>(x), static_cast<int32_t>(y)}, o, axis, sign);
            }
        }
    };
    // A withdrawal reaches the same cells as the earlier spread only while the radii are
    // unchanged, which is why set_halo_radii rebuilds every count.
    if (halo_radius > 0) spread(halo_radius, 1, false);
    if (axis_halo_radius > 0) spread(axis_halo_radius, 2, true);
}

void OccupancyStore::set_halo_radii(int32_t radius, int32_t axis_radius) {
    radius = std::max(radius, 0);
    axis_radius = std::max(axis_radius, 0);
    if (radius == halo_radius && axis_radius == axis_halo_radius) return;
    // Occupied cells are gathered first and spread after the loop, since spreading can insert
    // tiles and so invalidate the iteration over the map.
    std::vector<Cell> occupied;
    for (auto& [coordinate, tile] : tiles) {
        // Emptied in place: the memory serves the rebuilt counts.
        std::fill(tile->halo_count.begin(), tile->halo_count.end(), 0);
        std::fill(tile->axis_halo_count.begin(), tile->axis_halo_count.end(), 0);
        tile->halo_entries = 0;
        for (int32_t i = 0; i < tile_cells; ++i)
            if (tile->occupied(i)) occupied.push_back(tile_cell(coordinate, i));
    }
    halo_radius = radius;
    axis_halo_radius = axis_radius;
    for (const Cell& cell : occupied) spread_halos(cell, +1);
    // Tiles that held only old halos were kept through the rebuild, and those the new radii do not
    // reach are empty now.
    drop_empty_tiles();
}

// --- Obstacles.

void OccupancyStore::add_obstacle_layer(OccupancyTile& tile, const Cell& tile_coordinate, int32_t index,
                                        std::vector<Cell>& turned) {
    // Only a free cell is reported in `turned`. A cell that already carries a net mark goes from 0
    // to 1 layers without it, because its halos are already spread.
    if (!tile.occupied(index)) {
        tile.obstacle_count[index] = 1;
        tile.set_occupied(index);
        ++tile.occupied_cells;
        turned.push_back(tile_cell(tile_coordinate, index));
    } else if (tile.obstacle_count[index] != counter_limit) {
        ++tile.obstacle_count[index];
    }
}

namespace {

// Calls f(tile coordinate, index range of one row of the tile) for the part
// of the box in every tile it touches, tile row by tile row.
template <typename F>
void for_each_tile_run(const CellBox& box, F&& f) {
    // The right shift rounds towards negative infinity, so negative cells land in the proper tile.
    // A box with x from -3 to 70 touches tiles -1, 0 and 1, with in-tile ranges 61..63, 0..63 and
    // 0..6.
    const int32_t tx0 = box.min[0] >> tile_shift, tx1 = box.max[0] >> tile_shift;
    const int32_t ty0 = box.min[1] >> tile_shift, ty1 = box.max[1] >> tile_shift;
    for (int64_t ty = ty0; ty <= ty1; ++ty) {
        for (int64_t tx = tx0; tx <= tx1; ++tx) {
            const Cell tile{static_cast<int32_t>(tx), static_cast<int32_t>(ty)};
            const int64_t x0 = std::max<int64_t>(box.min[0], tx * tile_edge);
            const int64_t x1 = std::min<int64_t>(box.max[0], tx * tile_edge + tile_edge - 1);
            const int64_t y0 = std::max<int64_t>(box.min[1], ty * tile_edge);
            const int64_t y1 = std::min<int64_t>(box.max[1], ty * tile_edge + tile_edge - 1);
            f(tile, static_cast<int32_t>(x0 - tx * tile_edge), static_cast<int32_t>(x1 - tx * tile_edge),
              static_cast<int32_t>(y0 - ty * tile_edge), static_cast<int32_t>(y1 - ty * tile_edge));
        }
    }
}

}  // namespace

int64_t OccupancyStore::add_obstacle_box(const CellBox& box) {
    const int64_t count = cell_box_count(box);
    if (count == 0) return 0;
    std::vector<Cell> turned;
    for_each_tile_run(box, [&](const Cell& coordinate, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
        OccupancyTile& tile = tile_for(coordinate);
        for (int32_t y = y0; y <= y1; ++y)
            for (int32_t x = x0; x <= x1; ++x) add_obstacle_layer(tile, coordinate, (y << tile_shift) | x, turned);
    });
    for (const Cell& cell : turned) spread_halos(cell, +1);
    return count;
}

int64_t OccupancyStore::remove_obstacle_box(const CellBox& box) {
    const int64_t count = cell_box_count(box);
    if (count == 0) return 0;
    // Halos are withdrawn only after the walk: doing it inside could erase the very tile whose
    // cells the loops are still reading.
    std::vector<Cell> freed;
    for_each_tile_run(box, [&](const Cell& coordinate, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
        OccupancyTile* tile = find_tile(coordinate);
        if (!tile) return;
        for (int32_t y = y0; y <= y1; ++y) {
            for (int32_t x = x0; x <= x1; ++x) {
                const int32_t i = (y << tile_shift) | x;
                // Cells without a layer are passed over, so the counter cannot wrap below 0.
                if (tile->obstacle_count[i] == 0) continue;
                const bool last = --tile->obstacle_count[i] == 0;
                // A net mark keeps the cell occupied after its last obstacle layer has gone.
                if (last && tile->kind_bits[i] == 0) {
                    tile->clear_occupied(i);
                    if (tile->occupied_cells > 0) --tile->occupied_cells;
                    freed.push_back(tile_cell(coordinate, i));
                }
            }
        }
    });
    for (const Cell& cell : freed) spread_halos(cell, -1);
    // Catches tiles that emptied without a halo update, as happens when both radii are 0.
    drop_empty_tiles();
    return count;
}

// Drops all layers of each cell at once, where remove_obstacle_box takes one. Net marks stay, and
// cells that have them remain occupied.
int64_t OccupancyStore::clear_obstacle_box(const CellBox& box) {
    const int64_t count = cell_box_count(box);
    if (count == 0) return 0;
    std::vector<Cell> freed;
    for_each_tile_run(box, [&](const Cell& coordinate, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
        OccupancyTile* tile = find_tile(coordinate);
        if (!tile) return;
        for (int32_t y = y0; y <= y1; ++y) {
            for (int32_t x = x0; x <= x1; ++x) {
                const int32_t i = (y << tile_shift) | x;
                if (!tile->occupied(i)) continue;
                tile->obstacle_count[i] = 0;
                if (tile->kind_bits[i] == 0) {
                    tile->clear_occupied(i);
                    if (tile->occupied_cells > 0) --tile->occupied_cells;
                    freed.push_back(tile_cell(coordinate, i));
                }
            }
        }
    });
    for (const Cell& cell : freed) spread_halos(cell, -1);
    drop_empty_tiles();
    return count;
}

void OccupancyStore::add_obstacle_cells(const CellBox& box, const CellRaster& raster) {
    if (cell_box_count(box) == 0) return;
    const int64_t width = int64_t(box.max[0]) - box.min[0] + 1;
    const int64_t height = int64_t(box.max[1]) - box.min[1] + 1;
    // A raster with too few words for the box is refused whole, before any cell changes.
    if (static_cast<uint64_t>(width * height) > raster.size() * 64) return;
    std::vector<Cell> turned;
    Cell current{};
    OccupancyTile* tile = nullptr;
    for (int64_t row = 0; row < height; ++row) {
        const int64_t first_bit = row * width;
        for (int64_t column = 0; column < width;) {
            const int64_t n = first_bit + column;
            // The shift brings the current cell's bit to position 0. What remains of the word can
            // run past the end of this row into the next.
            const uint64_t word = raster[static_cast<size_t>(n >> 6)] >> (n & 63);
            if (word == 0) {
                // Skip to the next word.
                column += 64 - (n & 63);
                continue;
            }
            // The count of trailing zeros is undefined for 0, which the test above has excluded.
            column += __builtin_ctzll(word);
            // The set bit found belongs to a later row, which will find it again from its own
            // first bit.
            if (column >= width) break;
            const Cell cell{static_cast<int32_t>(box.min[0] + column), static_cast<int32_t>(box.min[1] + row)};
            const TileIndex at = tile_local_index(cell);
            // Looks a tile up only when the walk enters a different one. The null test covers the
            // first cell, for which `current` is not yet meaningful, and the pointer stays good
            // because this loop erases nothing.
            if (!tile || at.tile != current) {
                tile = &tile_for(at.tile);
                current = at.tile;
            }
            add_obstacle_layer(*tile, at.tile, at.index, turned);
            ++column;
        }
    }
    for (const Cell& cell : turned) spread_halos(cell, +1);
}

// --- History.

void OccupancyStore::add_history(const Cell& cell, int32_t direction, uint16_t amount) {
    // A zero amount would otherwise make a tile and count an entry whose value is still 0.
    if (amount == 0) return;
    const TileIndex at = tile_local_index(cell);
    OccupancyTile& tile = tile_for(at.tile);
    if (!tile.history_count) tile.history_count = std::make_unique<uint16_t[]>(OccupancyTile::history_slots);
    // Eight counters per cell, one for each 45 degree direction: 135 uses the cell's fourth, at
    // offset 3.
    uint16_t& entry = tile.history_count[static_cast<size_t>(at.index) * 8 + static_cast<size_t>(direction / 45)];
    // Counts nonzero slots, which keeps a tile alive for its history after its cells are free.
    if (entry == 0) ++tile.history_entries;
    // Added in 32 bits so that the limit can be applied: 65000 plus 1000 is stored as 65535, not
    // as the wrapped 464.
    const uint32_t sum = uint32_t(entry) + amount;
    entry = sum > counter_limit ? counter_limit : static_cast<uint16_t>(sum);
}

void OccupancyStore::drop_empty_tiles() {
    // The coordinates are collected first because erasing the current element would break the
    // range-for.
    std::vector<Cell> empty;
    for (const auto& [coordinate, tile] : tiles)
        if (tile->empty()) empty.push_back(coordinate);
    for (const Cell& coordinate : empty) tiles.erase(coordinate);
}

// --- Queries.

CellState OccupancyStore::cell_state(const Cell& cell) const {
    // A fresh cache makes this one plain lookup; callers that read many nearby cells gain by
    // passing their own.
    TileCache cache;
    return cell_state(cell, cache);
}

int32_t OccupancyStore::halo_at(const Cell& cell, uint8_t kind, TileCache& cache) const {
    // Kinds past the orientation classes have no halo counter, and with radius 0 nothing is
    // spread, so both answer 0 without a lookup.
    if (halo_radius < 1 || kind >= orientation_classes) return 0;
    return halo_in(cached_tile(cell, cache), tile_local_index(cell).index, kind);
}

int32_t OccupancyStore::halo_at(const Cell& cell, uint8_t kind) const {
    TileCache cache;
    return halo_at(cell, kind, cache);
}

int32_t OccupancyStore::axis_halo_at(const Cell& cell, uint8_t kind, TileCache& cache) const {
    if (axis_halo_radius < 1 || kind >= orientation_classes) return 0;
    return axis_halo_in(cached_tile(cell, cache), tile_local_index(cell).index, kind);
}

int32_t OccupancyStore::axis_halo_at(const Cell& cell, uint8_t kind) const {
    TileCache cache;
    return axis_halo_at(cell, kind, cache);
}

double OccupancyStore::history_cost_at(const Cell& cell, int32_t direction, double weight, TileCache& cache) const {
    if (weight == 0) return 0;
    return history_cost_in(cached_tile(cell, cache), tile_local_index(cell).index, direction, weight);
}

double OccupancyStore::history_cost_at(const Cell& cell, int32_t direction, double weight) const {
    TileCache cache;
    return history_cost_at(cell, direction, weight, cache);
}

uint64_t OccupancyStore::net_marks_at(const Cell& cell, uint8_t kind, NetKey net) const {
    // A larger kind would index outside the cell's own slots.
    if (kind >= occupancy_kinds) return 0;
    const TileIndex at = tile_local_index(cell);
    const OccupancyTile* tile = find_tile(at.tile);
    if (!tile || !tile->nets) return 0;
    const int32_t s = layer_slot(at.index, kind);
    if (tile->nets->shared[s]) {
        auto it = tile->net_lists.find(s);
        if (it == tile->net_lists.end()) return 0;
        for (const NetMarkCount& entry : it->second)
            if (entry.net == net) return entry.count;
        return 0;
    }
    // The count must be tested too: an unused slot has first_net 0, which would match a net whose
    // key is 0.
    if (tile->nets->mark_count[s] > 0 && tile->nets->first_net[s] == net)
        return static_cast<uint64_t>(tile->nets->mark_count[s]);
    return 0;
}

uint64_t OccupancyStore::port_marks_at(const Cell& cell, uint8_t kind, NetKey net) const {
    // Uses find, not the index operator, so that asking about an unmarked cell adds nothing to the
    // map.
    auto cell_it = port_marks.find(cell);
    if (cell_it == port_marks.end()) return 0;
    auto entry = cell_it->second.find({net, kind});
    return entry == cell_it->second.end() ? 0 : entry->second;
}

void OccupancyStore::nets_at(const Cell& cell, uint8_t kind_mask, std::unordered_set<NetKey>& nets) const {
    // Adds to what the set already holds, and the set merges a net that marks the cell on several
    // kinds.
    for_each_net_at(cell, kind_mask, [&](NetKey net) { nets.insert(net); });
}

CellBox OccupancyStore::occupied_bounds() const {
    CellBox box{{INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}};
    for (const auto& [coordinate, tile] : tiles) {
        // Tiles that exist only for halos or history do not widen the box.
        if (tile->occupied_cells == 0) continue;
        // Whole tiles are taken: a single occupied cell at (70, -3) lies in tile (1, -1) and gives
        // x 64..127 and y -64..-1.
        box.min[0] = std::min(box.min[0], coordinate[0] * tile_edge);
        box.min[1] = std::min(box.min[1], coordinate[1] * tile_edge);
        box.max[0] = std::max(box.max[0], coordinate[0] * tile_edge + tile_edge - 1);
        box.max[1] = std::max(box.max[1], coordinate[1] * tile_edge + tile_edge - 1);
    }
    return box;
}

}  // namespace zelk
