#pragma once
// What a filled scene derives besides its raw records: layer records, composed
// bounds, resident geometry slots, pick grids and hierarchy summaries. Every
// hierarchy walk keeps an explicit stack, so deep files cannot exhaust the
// call stack.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Layer.hpp"
#include "object/CallRef.hpp"
#include "viewport/ViewportScene.hpp"

namespace zelk {

class Technology;

// The layer record of `key`: defaults from the layer numbers, then the style
// of the first technology layer (in name order) with that layer.
ViewportLayer viewport_layer_record(const Layer& key, const std::shared_ptr<Technology>& technology);

// Bucket of `value` on [lo, hi] cut into n buckets (hi > lo, n >= 2).
uint32_t grid_bin_exact(int64_t value, int64_t lo, int64_t hi, uint32_t n);

// The pick grid of one cell, its records added in order: the bucket shape
// from the cell's bounds and record count, each record in the buckets it
// spans (at most 4, else the overflow chain).
class ViewportCellGridBuilder {
public:
    void begin(const std::array<int64_t, 4>& cell_bounds, uint64_t n, uint64_t first_bucket, uint64_t first_entry);
    // Hands each new entry to `emit`, in entry order.
    void add(uint64_t g, const std::array<int64_t, 4>& bounds, CallRef<void(const ViewportGridEntry&)> emit);
    ViewportCellGrid finish();
    uint64_t entry_total() const noexcept { return grid_.first_entry + grid_.entry_count; }

    // The cell's bucket heads (entry indices of the whole table).
    std::vector<uint64_t> heads;

private:
    ViewportCellGrid grid_;
    std::array<int64_t, 4> bounds_{};
};

// Composes each cell's bounds through its placements (the cells hold their
// own bounds before) and sets the hierarchy depth to the top cell's height;
// false for a placement cycle or a repetition point that cannot be formed.
bool finish_bounds(ViewportScene& scene);

// Resident budget of the mesh data, over all cells.
inline constexpr uint64_t viewport_resident_budget = 25165808;

}  // namespace zelk
