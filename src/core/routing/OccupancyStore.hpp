#pragma once
// What takes room on the optical router's grid, cell by cell: obstacle
// layers, the marks of routed nets by occupancy kind, halo counts near
// occupied cells, history counts of replaced routes, and the port-area
// index of marks that belong to port stubs and escape cells.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "routing/RoutingGrid.hpp"

namespace zelk {

// Names a net within one batch router; the store only compares them.
using NetKey = uint64_t;

// Inclusive box of cells.
struct CellBox {
    Cell min{};
    Cell max{};
};

// Occupancy kind of a straight run in direction `d`: its orientation class
// (0 for 0/180, 1 for 45/225, 2 for 90/270, 3 otherwise).
constexpr uint8_t straight_occupancy_kind(int32_t d) noexcept { return orientation_class(d); }

// Cells of an inclusive box, as int64; 0 for an inverted box or one whose
// width or height does not fit 31 bits.
int64_t cell_box_count(const CellBox& box) noexcept;

// One bit per cell of a box, row-major: bit (y - min y) * width + (x - min
// x), bit n being bit n % 64 of word n / 64.
using CellRaster = std::vector<uint64_t>;

struct NetMarkCount {
    NetKey net = 0;
    uint64_t count = 0;
};

// One 64 x 64 tile of the store. The per-slot net arrays, the history and
// the halo arrays are made on first use: most tiles only hold obstacles.
struct OccupancyTile {
    static constexpr int32_t layer_slots = tile_cells * occupancy_kinds;
    static constexpr int32_t orientation_slots = tile_cells * orientation_classes;
    static constexpr int32_t history_slots = tile_cells * 8;

    struct NetSlots {
        std::array<NetKey, layer_slots> first_net{};
        std::array<int64_t, layer_slots> mark_count{};
        std::array<uint8_t, layer_slots> shared{};
    };

    std::array<uint8_t, tile_cells> kind_bits{};
    std::array<uint16_t, tile_cells> obstacle_count{};
    // Bit x of row y, and bit y of column x, set while cell (x, y) of the
    // tile is occupied: the search tests a whole footprint row or column
    // with one word.
    std::array<uint64_t, tile_edge> occupied_rows{};
    std::array<uint64_t, tile_edge> occupied_columns{};
    // history_slots entries, in-tile index * 8 + direction index.
    std::unique_ptr<uint16_t[]> history_count;
    // orientation_slots entries each once in use; empty otherwise.
    std::vector<int32_t> halo_count;
    std::vector<int32_t> axis_halo_count;
    std::unique_ptr<NetSlots> nets;
    // Per shared layer slot: the nets in the order they first marked it.
    std::unordered_map<int32_t, std::vector<NetMarkCount>> net_lists;
    uint64_t occupied_cells = 0;
    uint64_t history_entries = 0;
    uint64_t halo_entries = 0;

    bool empty() const noexcept { return occupied_cells == 0 && history_entries == 0 && halo_entries == 0; }
    bool occupied(int32_t index) const noexcept { return kind_bits[index] != 0 || obstacle_count[index] != 0; }
    void set_occupied(int32_t index) noexcept {
        occupied_rows[index >> tile_shift] |= uint64_t(1) << (index & 63);
        occupied_columns[index & 63] |= uint64_t(1) << (index >> tile_shift);
    }
    void clear_occupied(int32_t index) noexcept {
        occupied_rows[index >> tile_shift] &= ~(uint64_t(1) << (index & 63));
        occupied_columns[index & 63] &= ~(uint64_t(1) << (index >> tile_shift));
    }
};

struct TileHasher {
    size_t operator()(const Cell& tile) const noexcept { return static_cast<size_t>(tile_hash(tile)); }
};

// Last tile asked for by the cached queries; valid while no tile is made or
// erased.
// The last two tiles looked up: a footprint that straddles a tile edge
// alternates between two.
struct TileCache {
    Cell tile[2]{};
    const OccupancyTile* record[2]{};
    bool valid[2]{};
};

struct CellState {
    uint8_t kind_bits = 0;
    bool obstacle = false;
};

struct CellLess {
    bool operator()(const Cell& a, const Cell& b) const noexcept {
        return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
    }
};

class OccupancyStore {
public:
    // Largest halo radius, in cells, that the store spreads.
    static constexpr int32_t max_halo_radius = 4096;

    using TileMap = std::unordered_map<Cell, std::unique_ptr<OccupancyTile>, TileHasher>;
    using PortMarks = std::map<Cell, std::map<std::pair<NetKey, uint8_t>, uint64_t>, CellLess>;

    OccupancyStore();
    OccupancyStore(const OccupancyStore&) = delete;
    OccupancyStore& operator=(const OccupancyStore&) = delete;

    // --- Changes.
    void mark_cell(const Cell& cell, uint8_t kind, NetKey net);
    void unmark_cell(const Cell& cell, uint8_t kind, NetKey net);
    // Kind-4 marks that also enter the port-area index; return the count.
    int64_t mark_cells(const std::vector<Cell>& cells, NetKey net);
    int64_t unmark_cells(const std::vector<Cell>& cells, NetKey net);
    void update_port_marks(const Cell& cell, uint8_t kind, NetKey net, bool add);
    // Return the box's cell count (cell_box_count).
    int64_t add_obstacle_box(const CellBox& box);
    int64_t remove_obstacle_box(const CellBox& box);
    int64_t clear_obstacle_box(const CellBox& box);
    // One more obstacle layer on every cell whose raster bit is set.
    void add_obstacle_cells(const CellBox& box, const CellRaster& raster);
    void add_history(const Cell& cell, int32_t direction, uint16_t amount);
    // Negative radii count as 0; radii above max_halo_radius are the
    // caller's to refuse.
    void set_halo_radii(int32_t radius, int32_t axis_radius);
    void drop_empty_tiles();

    // --- Queries; none makes a tile.
    CellState cell_state(const Cell& cell) const;
    const OccupancyTile* cached_tile(const Cell& cell, TileCache& cache) const {
        const Cell tile{cell[0] >> tile_shift, cell[1] >> tile_shift};
        if (cache.valid[0] && cache.tile[0] == tile) return cache.record[0];
        if (!cache.valid[1] || cache.tile[1] != tile) {
            cache.tile[1] = tile;
            cache.record[1] = find_tile(tile);
            cache.valid[1] = true;
        }
        std::swap(cache.tile[0], cache.tile[1]);
        std::swap(cache.record[0], cache.record[1]);
        std::swap(cache.valid[0], cache.valid[1]);
        return cache.record[0];
    }
    CellState cell_state(const Cell& cell, TileCache& cache) const {
        const OccupancyTile* record = cached_tile(cell, cache);
        if (!record) return {};
        const int32_t index = ((cell[1] & (tile_edge - 1)) << tile_shift) | (cell[0] & (tile_edge - 1));
        return {record->kind_bits[index], record->obstacle_count[index] != 0};
    }
    int32_t halo_at(const Cell& cell, uint8_t kind) const;
    int32_t halo_at(const Cell& cell, uint8_t kind, TileCache& cache) const;
    int32_t axis_halo_at(const Cell& cell, uint8_t kind) const;
    int32_t axis_halo_at(const Cell& cell, uint8_t kind, TileCache& cache) const;
    double history_cost_at(const Cell& cell, int32_t direction, double weight) const;
    double history_cost_at(const Cell& cell, int32_t direction, double weight, TileCache& cache) const;
    // The same three reads on a cell's tile (null for none) and in-tile
    // index, for callers that found the tile themselves.
    int32_t halo_in(const OccupancyTile* tile, int32_t index, uint8_t kind) const noexcept {
        if (halo_radius < 1 || kind >= orientation_classes || !tile || tile->halo_count.empty()) return 0;
        return tile->halo_count[static_cast<size_t>(orientation_slot(index, kind))];
    }
    int32_t axis_halo_in(const OccupancyTile* tile, int32_t index, uint8_t kind) const noexcept {
        if (axis_halo_radius < 1 || kind >= orientation_classes || !tile || tile->axis_halo_count.empty()) return 0;
        return tile->axis_halo_count[static_cast<size_t>(orientation_slot(index, kind))];
    }
    static double history_cost_in(const OccupancyTile* tile, int32_t index, int32_t direction, double weight) noexcept {
        return history_cost_of(tile ? tile->history_count.get() : nullptr, index, direction, weight);
    }
    // The same from a tile's counts (null when it keeps none).
    static double history_cost_of(const uint16_t* counts, int32_t index, int32_t direction, double weight) noexcept {
        const auto slot = static_cast<uint32_t>(direction / 45);
        if (weight == 0 || !counts || slot > 7) return 0;
        return weight * counts[static_cast<size_t>(index) * 8 + slot];
    }
    uint64_t net_marks_at(const Cell& cell, uint8_t kind, NetKey net) const;
    uint64_t port_marks_at(const Cell& cell, uint8_t kind, NetKey net) const;
    // Calls f(net) for every net marking the cell on a kind whose bit is in
    // the mask (a net may come once per kind).
    template <typename F>
    void for_each_net_at(const Cell& cell, uint8_t kind_mask, F&& f) const {
        const TileIndex at = tile_local_index(cell);
        const OccupancyTile* tile = find_tile(at.tile);
        if (tile) for_each_net_in(*tile, at.index, kind_mask, f);
    }
    template <typename F>
    void for_each_net_at(const Cell& cell, uint8_t kind_mask, TileCache& cache, F&& f) const {
        if (const OccupancyTile* record = cached_tile(cell, cache))
            for_each_net_in(*record, tile_local_index(cell).index, kind_mask, f);
    }
    void nets_at(const Cell& cell, uint8_t kind_mask, std::unordered_set<NetKey>& nets) const;
    // Tile-granular box of every tile with occupied cells; min (INT32_MAX,
    // INT32_MAX) and max (INT32_MIN, INT32_MIN) when there is none.
    CellBox occupied_bounds() const;

    const OccupancyTile* find_tile(const Cell& tile) const {
        auto it = tiles.find(tile);
        return it == tiles.end() ? nullptr : it->second.get();
    }
    OccupancyTile* find_tile(const Cell& tile) {
        auto it = tiles.find(tile);
        return it == tiles.end() ? nullptr : it->second.get();
    }

    TileMap tiles;
    int32_t halo_radius = 0;
    int32_t axis_halo_radius = 0;
    PortMarks port_marks;

private:
    template <typename F>
    static void for_each_net_in(const OccupancyTile& tile, int32_t index, uint8_t kind_mask, F& f) {
        if (!tile.nets) return;
        for (int32_t kind = 0; kind < occupancy_kinds; ++kind) {
            if (!(kind_mask & (1u << kind))) continue;
            const int32_t slot = layer_slot(index, kind);
            if (tile.nets->mark_count[slot] == 0) continue;
            if (tile.nets->shared[slot]) {
                auto it = tile.net_lists.find(slot);
                if (it != tile.net_lists.end())
                    for (const NetMarkCount& entry : it->second) f(entry.net);
            } else {
                f(tile.nets->first_net[slot]);
            }
        }
    }

    OccupancyTile& tile_for(const Cell& tile);
    // Erases the tile when it holds nothing.
    void erase_if_empty(const Cell& tile);
    void add_mark(OccupancyTile& tile, int32_t index, uint8_t kind, NetKey net);
    bool remove_mark(OccupancyTile& tile, int32_t index, uint8_t kind, NetKey net);
    // Halo counts of the cells around `cell` change by `sign` (it turned
    // occupied or free).
    void spread_halos(const Cell& cell, int32_t sign);
    void update_halo(const Cell& cell, int32_t orientation, bool axis, int32_t sign);
    // One more obstacle layer on cell `index` of `tile`; a cell that turns
    // occupied is appended to `turned`.
    static void add_obstacle_layer(OccupancyTile& tile, const Cell& tile_coordinate, int32_t index,
                                   std::vector<Cell>& turned);
};

}  // namespace zelk
