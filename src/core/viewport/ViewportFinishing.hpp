#pragma once
// What a filled scene derives besides its raw records: layer records, composed
// bounds, resident geometry slots, pick grids and hierarchy summaries. Every
// hierarchy walk keeps an explicit stack, so deep files cannot exhaust the
// call stack.
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Layer.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk {

class Technology;

// The layer record of `key`: defaults from the layer numbers, then the style
// of the first technology layer (in name order) with that layer.
ViewportLayer viewport_layer_record(const Layer& key, const std::shared_ptr<Technology>& technology);

// Bucket of `value` on [lo, hi] cut into n buckets (hi > lo, n >= 2).
uint32_t grid_bin_exact(int64_t value, int64_t lo, int64_t hi, uint32_t n);

// Composes each cell's bounds through its placements (the cells hold their
// own bounds before) and sets the hierarchy depth to the top cell's height;
// false for a placement cycle or a repetition point that cannot be formed.
bool finish_bounds(ViewportScene& scene);

// Resident budget of the mesh data, over all cells.
inline constexpr uint64_t viewport_resident_budget = 25165808;

}  // namespace zelk
