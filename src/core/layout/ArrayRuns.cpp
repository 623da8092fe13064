#include "layout/ArrayRuns.hpp"

namespace zelk::layout {

namespace {

__int128 magnitude(__int128 v) { return v < 0 ? -v : v; }

}  // namespace

ArrayRuns ArrayRuns::plan(int64_t origin, int64_t spacing, uint64_t count, int64_t grid) {
    ArrayRuns runs{count, 1};
    if (count < 2 || spacing % grid == 0) return runs;
    // One run: exact, since the error is linear in k and largest at an end.
    const __int128 first = nearest_grid_step(origin, grid) * grid - origin;
    const __int128 drift = nearest_grid_step(spacing, grid) * grid - spacing;
    if (magnitude(first + static_cast<__int128>(count - 1) * drift) <= grid) return runs;
    // Each run starts within half a step; its drift may add the other half.
    // A stride of grid steps makes the drift vanish, so the search ends by
    // then, or once every run holds one instance.
    const __int128 room = grid - grid / 2;
    for (uint64_t stride = 2; stride < count; ++stride) {
        const __int128 exact = static_cast<__int128>(stride) * spacing;
        const __int128 error = magnitude(nearest_grid_step(exact, grid) * grid - exact);
        const uint64_t longest = (count + stride - 1) / stride;
        if (static_cast<__int128>(longest - 1) * error <= room) {
            runs.stride = stride;
            return runs;
        }
    }
    runs.stride = count;
    return runs;
}

}  // namespace zelk::layout
