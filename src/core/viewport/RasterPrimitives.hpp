#pragma once
// Small building blocks of the viewport packets: the work budget that bounds
// one packet build, the probe-counted triple-key lookup, the byte-counted
// reservation, pixel spans and bins, and the density image that queries paint.
#include <array>
#include <cstdint>
#include <vector>

#include "viewport/ViewportScene.hpp"

namespace zelk {

// Counters and flags of one packet build. Flags are only ever set.
struct PacketWorkBudget {
    static constexpr uint64_t probe_limit = 2000000;
    static constexpr uint64_t mark_limit = 64000000;
    static constexpr uint64_t byte_limit = 134217728;
    static constexpr uint32_t probes_exhausted = 0x08;
    static constexpr uint32_t resource_failure = 0x10;
    static constexpr uint32_t marks_exhausted = 0x20;

    uint64_t work_count = 0;  // saturating
    uint64_t probe_count = 0;
    uint64_t mark_count = 0;
    uint64_t bytes_reserved = 0;
    uint32_t flags = 0;

    void count_work() noexcept {
        if (work_count != ~uint64_t{0}) ++work_count;
    }
};

// Open-addressed table keyed by three words; key a all ones marks a free slot.
struct TripleKeyTable {
    struct Slot {
        uint64_t a = ~uint64_t{0};
        uint64_t b = 0;
        uint64_t c = 0;
        int64_t value = 0;
        uint8_t flag = 0;
    };
    std::vector<Slot> slots;  // a power of two of them, or none

    static uint64_t start_hash(uint64_t a, uint64_t b, uint64_t c) noexcept;
    // False only once the build's probes are spent; `out` is the slot holding
    // (a, b, c) or null.
    bool find(PacketWorkBudget& budget, uint64_t a, uint64_t b, uint64_t c, Slot*& out);
};

// A 48-byte record of the packet code's budgeted vectors.
struct BudgetRecord48 {
    std::array<uint64_t, 6> words{};
};
static_assert(sizeof(BudgetRecord48) == 48);

// Grows `records` to hold `n`, charging the new capacity against the byte
// budget; false (flag 0x10, vector untouched) when it does not fit.
bool reserve_within_budget(PacketWorkBudget& budget, std::vector<BudgetRecord48>& records, uint64_t n);

// Cells of a row of `n` whose centres (index + 0.5) lie in [lo, hi],
// clamped to the row; false when there is none.
bool pixel_span(uint64_t n, uint64_t& first, uint64_t& last, double lo, double hi);

// Bin of `value` on [lo, hi] cut into n bins, clamped to the ends.
uint32_t grid_bin(uint32_t n, double value, double lo, double hi);

// The straight-alpha RGBA8 image a query paints densities into.
struct RasterImage {
    static constexpr uint32_t max_side = 256;

    std::array<double, 4> view{};  // min x, min y, max x, max y
    uint8_t disabled = 0;
    double requested_width = 0;
    double requested_height = 0;
    std::vector<uint8_t> pixels;  // row-major, 4 bytes a pixel
    uint32_t width = 0;
    uint32_t height = 0;
    bool changed = false;

    // Sizes the image once (at most 256 a side, aspect kept); false when it
    // cannot be drawn.
    bool prepare_density();
    // Source-over of `color` (red in the low byte, alpha in the high one)
    // with its alpha scaled by `coverage`.
    void blend_pixel(uint32_t x, uint32_t y, uint32_t color, double coverage);
};

// Admission of one cell reached by the atlas planner: rejected (state 3)
// when it places more than either remaining budget, else in progress (state
// 1) with its work entry (cell, next placement 0, awaited child none).
struct AtlasCellAdmission {
    const ViewportScene& scene;
    const uint64_t& placement_budget;
    const uint64_t& recipe_budget;
    std::vector<uint8_t>& states;
    std::vector<std::array<uint64_t, 3>>& work;

    void operator()(uint64_t cell) const;
};

}  // namespace zelk
