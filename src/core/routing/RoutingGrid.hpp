#pragma once
// The vocabulary of the optical router's grid: cells, the eight routing
// directions, packed routing-state keys, the tiling of the occupancy store,
// the grid symmetries that orient footprints and the cell predicates of
// footprint filters. Everything here is a pure function of its arguments.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "geometry/Vector.hpp"

namespace zelk {

// Cell (i, j) is the square centred on (i, j) times the router's grid size;
// the same type serves for cell offsets.
using Cell = Vector<int32_t, 2>;

// Packed keys hold x and y in 30 bits each, offset by this bias.
inline constexpr int32_t routing_key_bias = int32_t(1) << 29;
inline constexpr int32_t routing_key_min = -routing_key_bias;
inline constexpr int32_t routing_key_max = routing_key_bias - 1;

// Tiles of the occupancy store: 64 x 64 cells.
inline constexpr int32_t tile_shift = 6;
inline constexpr int32_t tile_edge = int32_t(1) << tile_shift;
inline constexpr int32_t tile_cells = tile_edge * tile_edge;
// Occupancy kinds per cell (straight runs by orientation class, then every
// other mark) and orientation classes per cell.
inline constexpr int32_t occupancy_kinds = 5;
inline constexpr int32_t orientation_classes = 4;
inline constexpr uint8_t other_occupancy_kind = 4;

// (1, 0), (1, 1), (0, 1) ... for 0, 45, 90 ... degrees; (0, 0) for any
// other angle.
Cell direction_step(int32_t angle) noexcept;
// The angle brought into [0, 360) when it is one of the eight routing
// directions, else 0.
constexpr int32_t normalize_direction(int64_t angle) noexcept {
    int64_t r = angle % 360;
    if (r < 0) r += 360;
    return r % 45 == 0 ? static_cast<int32_t>(r) : 0;
}

struct SnappedDirection {
    int32_t direction = 0;
    bool exact = false;
};
// The nearest multiple of 45 degrees, with whether the angle lies within
// 1e-16 of it (NaN never does).
SnappedDirection snap_direction(double angle) noexcept;

constexpr bool is_axis_direction(int32_t angle) noexcept {
    return angle == 0 || angle == 90 || angle == 180 || angle == 270;
}
constexpr bool is_diagonal_direction(int32_t angle) noexcept {
    return angle == 45 || angle == 135 || angle == 225 || angle == 315;
}
// The direction index modulo 4; 3 for an angle that is no routing direction.
constexpr uint8_t orientation_class(int32_t angle) noexcept {
    switch (angle) {
        case 0:
        case 180:
            return 0;
        case 45:
        case 225:
            return 1;
        case 90:
        case 270:
            return 2;
        default:
            return 3;
    }
}
// Whether `d` is a positive multiple of the direction's unit step.
bool is_along_direction(int32_t angle, const Cell& d) noexcept;
// `v` turned by minus a quadrant angle; (0, 0) for other angles.
Cell to_direction_frame(int32_t angle, const Cell& v) noexcept;

struct PackedState {
    bool ok = false;
    uint64_t key = 0;
};
// Bits 0-3 direction index, 4-33 y + 2^29, 34-63 x + 2^29; not ok outside
// that range or for a direction index outside 0..7.
constexpr PackedState pack_routing_state(const Cell& cell, int32_t angle) noexcept {
    const uint32_t x = static_cast<uint32_t>(cell[0]) + static_cast<uint32_t>(routing_key_bias);
    const uint32_t y = static_cast<uint32_t>(cell[1]) + static_cast<uint32_t>(routing_key_bias);
    const auto index = static_cast<uint32_t>(angle / 45);
    if (x > 0x3FFFFFFFu || y > 0x3FFFFFFFu || index > 7) return {};
    return {true, (uint64_t(x) << 34) | (uint64_t(y) << 4) | uint64_t(index)};
}
inline uint64_t routing_state_key(const Cell& cell, int32_t angle) noexcept {
    return (uint64_t(uint32_t(cell[0] + routing_key_bias)) << 34) |
           (uint64_t(uint32_t(cell[1] + routing_key_bias)) << 4) | uint64_t(uint32_t(angle / 45));
}
struct RoutingState {
    Cell cell{};
    int32_t direction = 0;
};
constexpr RoutingState unpack_routing_state(uint64_t key) noexcept {
    const auto x = static_cast<int32_t>(static_cast<uint32_t>(key >> 34)) - routing_key_bias;
    const auto y = static_cast<int32_t>(static_cast<uint32_t>((key >> 4) & 0x3FFFFFFFu)) - routing_key_bias;
    return {{x, y}, normalize_direction(static_cast<int64_t>(key & 15) * 45)};
}
// No packed key has every bit set (its direction field would be 15).
inline constexpr uint64_t no_routing_state = ~uint64_t(0);

// (x << 32) | y as an unsigned 32-bit number: the order of footprint lists.
constexpr uint64_t cell_sort_key(const Cell& cell) noexcept {
    return (uint64_t(uint32_t(cell[0])) << 32) | uint64_t(uint32_t(cell[1]));
}

// Euclidean when asked, else octile with diagonals, else Manhattan; cells.
inline double grid_distance(const Cell& a, const Cell& b, bool diagonal, bool euclidean) noexcept {
    const int64_t ix = int64_t(a[0]) - b[0], iy = int64_t(a[1]) - b[1];
    const double dx = static_cast<double>(ix < 0 ? -ix : ix);
    const double dy = static_cast<double>(iy < 0 ? -iy : iy);
    if (euclidean) return std::hypot(dx, dy);
    if (diagonal) return std::min(dx, dy) * 0.41421356237309515 + std::max(dx, dy);
    return dx + dy;
}

// Tile addressing.
struct TileOffset {
    Cell tile{};
    Cell offset{};
};
struct TileIndex {
    Cell tile{};
    int32_t index = 0;
};
constexpr TileOffset split_tile(const Cell& cell) noexcept {
    // Arithmetic shifts floor negative coordinates.
    return {{cell[0] >> tile_shift, cell[1] >> tile_shift}, {cell[0] & (tile_edge - 1), cell[1] & (tile_edge - 1)}};
}
constexpr TileIndex tile_local_index(const Cell& cell) noexcept {
    return {{cell[0] >> tile_shift, cell[1] >> tile_shift},
            ((cell[1] & (tile_edge - 1)) << tile_shift) | (cell[0] & (tile_edge - 1))};
}
constexpr Cell tile_cell(const Cell& tile, int32_t index) noexcept {
    return {tile[0] * tile_edge + (index & (tile_edge - 1)), tile[1] * tile_edge + (index >> tile_shift)};
}
constexpr int32_t layer_slot(int32_t index, int32_t kind) noexcept { return index * occupancy_kinds + kind; }
constexpr int32_t orientation_slot(int32_t index, int32_t orientation) noexcept {
    return index * orientation_classes + orientation;
}
constexpr uint64_t tile_hash(const Cell& tile) noexcept {
    const auto tx = static_cast<uint64_t>(static_cast<int64_t>(tile[0]));
    const auto ty = static_cast<uint64_t>(static_cast<int64_t>(tile[1]));
    return tx ^ ((tx << 6) + ty + 0x517cc1b727220a95ull + (tx >> 2));
}

// The eight symmetries of the grid, applied to cell offsets.
enum class GridSymmetry : uint8_t {
    identity,             // (x, y)
    quarter_turn,         // (-y, x)
    half_turn,            // (-x, -y)
    three_quarter_turn,   // (y, -x)
    reflect_x_axis,       // (x, -y)
    reflect_diagonal,     // (y, x)
    reflect_y_axis,       // (-x, y)
    reflect_antidiagonal  // (-y, -x)
};
constexpr Cell apply_symmetry(GridSymmetry t, const Cell& c) noexcept {
    switch (t) {
        case GridSymmetry::identity:
            return c;
        case GridSymmetry::quarter_turn:
            return {-c[1], c[0]};
        case GridSymmetry::half_turn:
            return {-c[0], -c[1]};
        case GridSymmetry::three_quarter_turn:
            return {c[1], -c[0]};
        case GridSymmetry::reflect_x_axis:
            return {c[0], -c[1]};
        case GridSymmetry::reflect_diagonal:
            return {c[1], c[0]};
        case GridSymmetry::reflect_y_axis:
            return {-c[0], c[1]};
        case GridSymmetry::reflect_antidiagonal:
            return {-c[1], -c[0]};
    }
    return c;
}

// Cell predicates of footprint filters; each keeps its bounds by value.
struct AcceptAnyCell {
    constexpr bool operator()(const Cell&) const noexcept { return true; }
};
// Interval (a, b) with a >= lo and b <= hi.
struct IntervalWithin {
    int64_t lo = 0, hi = 0;
    constexpr bool operator()(int64_t a, int64_t b) const noexcept { return a >= lo && b <= hi; }
};
// (start, length) with start >= lo and start + length <= hi.
struct SpanWithin {
    int64_t lo = 0, hi = 0;
    constexpr bool operator()(int64_t start, int64_t length) const noexcept {
        return start >= lo && start + length <= hi;
    }
};
struct ValueWithin {
    int64_t lo = 0, hi = 0;
    constexpr bool operator()(int64_t v) const noexcept { return lo <= v && v <= hi; }
};
struct CellWithinBox {
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    constexpr bool operator()(const Cell& c) const noexcept {
        return x0 <= c[0] && c[0] <= x1 && y0 <= c[1] && c[1] <= y1;
    }
};

}  // namespace zelk
