#pragma once
// How the layout writers place the instances of a reference array on the
// grid of the file, one axis at a time.
#include <cstdint>
#include <climits>

namespace zelk::layout {

// The grid step nearest to `value` database units, halves away from zero (the
// rounding of both writers); `grid` is positive.
inline __int128 nearest_grid_step(__int128 value, int64_t grid) {
    const int64_t half = grid / 2 + (grid & 1);
    // The common case in one 64-bit division rather than a 128-bit one.
    if (value >= INT64_MIN && value <= INT64_MAX) {
        const auto v = static_cast<int64_t>(value);
        const int64_t q = v / grid, r = v - q * grid;
        return q + (r >= half) - (r <= -half);
    }
    const __int128 q = value / grid, r = value - q * grid;
    if (r >= half) return q + 1;
    if (r <= -half) return q - 1;
    return q;
}

// The instances k = 0 .. count - 1 at origin + k * spacing database units
// along one axis, written as `stride` interleaved runs: run j holds instances
// j, j + stride, ... from the grid step nearest to instance j, moving by the
// grid step nearest to stride * spacing. Rounding the spacing once lets the
// error grow with every instance; the runs keep each instance within one grid
// step of its place.
struct ArrayRuns {
    uint64_t count = 1;
    uint64_t stride = 1;

    // The smallest stride that keeps every instance within one grid step: 1
    // whenever one rounded spacing does, as when it is a whole number of steps.
    static ArrayRuns plan(int64_t origin, int64_t spacing, uint64_t count, int64_t grid);

    uint64_t runs() const { return stride < count ? stride : count; }
    // Instances in run j.
    uint64_t run_count(uint64_t j) const { return (count - j + stride - 1) / stride; }
    // First position and step of run j, in grid steps.
    static __int128 run_origin(int64_t origin, int64_t spacing, uint64_t j, int64_t grid) {
        return nearest_grid_step(origin + static_cast<__int128>(j) * spacing, grid);
    }
    __int128 run_step(int64_t spacing, int64_t grid) const {
        return nearest_grid_step(static_cast<__int128>(stride) * spacing, grid);
    }
};

}  // namespace zelk::layout
