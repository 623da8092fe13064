#pragma once
// The working state of one raster request: the world-to-grid mapping, a
// budget bounding its time and memory, up to 128 layer planes of bits at two
// cells per raster pixel each way, and the stack and memo of its hierarchy
// walk.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <vector>

#include "geometry/Layer.hpp"
#include "viewport/RasterPrimitives.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportTransform.hpp"

namespace zelk {

struct ViewportVisibility;

// Arrays without a usable element window are walked whole up to this many
// elements; larger degenerate ones are skipped.
inline constexpr uint64_t degenerate_array_limit = 4096;

// The raster's mapping; sx, sy are the world sizes of a viewport pixel.
struct RasterRequest {
    std::array<double, 2> world_origin{};
    std::array<double, 2> world_end{};
    std::array<double, 2> raster_min{};
    std::array<double, 2> raster_max{};
    std::array<double, 2> stroke_min{};
    std::array<double, 2> stroke_max{};
    std::array<double, 2> world_per_pixel{};
    std::array<double, 2> cells_per_world{};
    double dpr = 1;
    uint32_t raster_width = 0;
    uint32_t raster_height = 0;
    uint32_t content_width = 0;
    uint32_t content_height = 0;
    uint32_t pixel_x = 0;
    uint32_t pixel_y = 0;
};

// Counters, byte charge and flags of one raster request. A cap is tested
// before the increment, so no counter passes it.
struct RasterBudget {
    static constexpr uint64_t geometry_limit = 5000000;
    static constexpr uint64_t step_limit = 2000000;
    static constexpr uint64_t test_limit = 10000000;
    static constexpr uint64_t mark_limit = 64000000;
    static constexpr uint64_t byte_limit = 134217728;
    static constexpr uint64_t fixed_bytes = 11920;
    static constexpr uint32_t geometry_cap = 0x04;
    static constexpr uint32_t step_cap = 0x08;
    static constexpr uint32_t resource = 0x10;
    static constexpr uint32_t mark_cap = 0x20;

    uint64_t work_count = 0;  // saturating
    uint64_t geometry_visits = 0;
    uint64_t memo_steps = 0;
    uint64_t fill_tests = 0;
    uint64_t stroke_tests = 0;
    uint64_t marked_bits = 0;
    uint64_t charged_bytes = fixed_bytes;
    uint32_t flags = 0;

    void count_work() noexcept {
        if (work_count != ~uint64_t{0}) ++work_count;
    }
    // Tests `counter` against `limit` (flag `flag` at the cap), then counts it
    // and one unit of work.
    bool count(uint64_t& counter, uint64_t limit, uint32_t flag) noexcept {
        if (counter >= limit) {
            flags |= flag;
            return false;
        }
        ++counter;
        count_work();
        return true;
    }
    bool step() noexcept { return count(memo_steps, step_limit, step_cap); }
    // Adds `bytes` unless that passes the limit (flag 0x10).
    bool charge(uint64_t bytes) noexcept;
    void uncharge(uint64_t bytes) noexcept { charged_bytes = bytes > charged_bytes ? 0 : charged_bytes - bytes; }
    // Grows `bytes` to capacity `capacity`; its first `allowance` bytes are
    // free of charge.
    bool reserve(std::vector<uint8_t>& bytes, uint64_t capacity, uint64_t allowance);
    // Growth of a walk stack by the shared rule; false with flag 0x10.
    template <typename T>
    bool grow(std::vector<T>& stack);
};

struct LayerPlane {
    uint64_t layer_index = 0;
    std::vector<uint32_t> fill_bits;
    std::vector<uint32_t> edge_bits;
};

// One cell instance on the raster walk's stack.
struct RasterFrame {
    uint64_t cell = 0;
    uint64_t path_node = viewport_no_index;
    AffineTransform transform;
    std::array<double, 4> local_stroke{};
    uint64_t depth = 0;
    uint64_t next_placement = 0;
    ViewportPlacement placement{.columns = 1, .rows = 1};
    uint64_t child_node = viewport_no_index;
    AffineTransform placement_linear;
    std::array<double, 4> child_bounds{};
    int64_t column_first = 0, column_last = -1, row_first = 0, row_last = -1;
    int64_t column = 0, row = 0;
    uint64_t offset_index = 0;
    bool entered = false;
    bool in_elements = false;
};

// Memoised answer of the visible-layer summary for (cell, path node, depth).
struct LayerSummaryEntry {
    uint64_t cell = viewport_no_index;
    uint64_t path_node = viewport_no_index;
    uint64_t depth = 0;
    int64_t top_layer = -1;
    bool paths_below = false;
};

struct LayerSummaryWork {
    uint64_t cell = 0;
    uint64_t path_node = 0;
    uint64_t depth = 0;
    uint64_t next_placement = 0;
    int64_t top_layer = -1;
    bool paths_below = false;
    bool started = false;
};

class OccupancyGrid {
public:
    static constexpr uint64_t max_planes = 128;
    static constexpr uint64_t max_hidden_layers = 1024;

    // A grid of `request`'s size with no plane; `hidden` is sorted and made
    // unique here.
    OccupancyGrid(const ViewportScene& scene, const ViewportVisibility* visibility, const RasterRequest& request,
                  uint32_t display_mode, const std::vector<Layer>& hidden);

    // The plane of a layer record, made on first use; null with flag 0x10.
    LayerPlane* plane_for_layer(uint64_t layer);
    // Sets cell (x, y) of `bits`; false at the marked-bits cap.
    bool mark_cell(std::vector<uint32_t>& bits, uint64_t x, uint64_t y);
    // Strokes a world segment into the plane's edge bits.
    bool draw_segment(LayerPlane& plane, double x0, double y0, double x1, double y1);
    // Marks the half-pixel cell of a world point in the chosen bit arrays.
    bool mark(LayerPlane& plane, bool fill, bool edge, double x, double y);

    // One geometry record under a placement transform, culled against the
    // view box in the cell's frame.
    bool rasterize_geometry(uint64_t index, const ViewportGeometry& record, const AffineTransform& transform,
                            const std::array<double, 4>& view);
    // The geometries of one pick-grid chain, each once per `seen`.
    bool rasterize_cell_bucket(const ViewportCell& cell, const AffineTransform& transform,
                               const std::array<double, 4>& view, std::vector<uint64_t>& seen, uint64_t entry);

    // Greatest visible layer index under (cell, path node, remaining depth),
    // -1 for none, and whether hidden paths or cells lie below.
    bool visible_layer_summary(uint64_t cell, uint64_t path_node, uint64_t depth, int64_t& top_layer,
                               bool& paths_below);
    // The whole walk from the top cell; why it stopped early is in the flags.
    void draw_hierarchy(uint64_t max_depth);

    bool layer_hidden(const ViewportLayer& layer) const;

    const ViewportScene* scene;
    const ViewportVisibility* visibility;
    const RasterRequest* request;
    uint32_t display_mode;
    RasterBudget budget;
    std::array<Layer, max_hidden_layers> hidden_layers{};
    uint64_t hidden_layer_count = 0;
    bool any_layer_hidden = false;
    std::array<LayerPlane, max_planes> planes;
    uint64_t plane_count = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t words_per_row = 0;
    uint64_t words_per_plane = 0;
    std::vector<RasterFrame> frames;
    std::vector<LayerSummaryEntry> memo;
    uint64_t memo_count = 0;
    std::vector<LayerSummaryWork> memo_stack;
    // Geometries of the cell occurrence being drawn through its pick grid.
    std::vector<uint64_t> seen;

private:
    bool fill_span_rectangle(LayerPlane& plane, const FloatBox& world, bool& any);
    bool fill_triangles(LayerPlane& plane, const ViewportGeometry& record, const AffineTransform& transform,
                        bool& any);
    bool grid_point(double x, double y, double& gx, double& gy) const;
    bool memo_lookup(uint64_t cell, uint64_t node, uint64_t depth, LayerSummaryEntry*& hit);
    bool memo_store(const LayerSummaryWork& work);
    bool push_summary(uint64_t cell, uint64_t node, uint64_t depth);
    bool push_frame(const RasterFrame& frame);
    bool element_window(RasterFrame& frame);
};

template <typename T>
bool RasterBudget::grow(std::vector<T>& stack) {
    const uint64_t size = stack.size(), capacity = stack.capacity();
    if (size < capacity) return true;
    const uint64_t wanted = capacity <= 1 ? capacity + 1 : std::max(size + 1, capacity + capacity / 2);
    const uint64_t old_bytes = capacity * sizeof(T);
    if (charged_bytes > byte_limit || wanted > byte_limit / sizeof(T) ||
        wanted * sizeof(T) > byte_limit - charged_bytes) {
        flags |= resource;
        return false;
    }
    try {
        stack.reserve(wanted);
    } catch (const std::exception&) {
        flags |= resource;
        return false;
    }
    const uint64_t new_bytes = stack.capacity() * sizeof(T);
    if (new_bytes - old_bytes > byte_limit - charged_bytes) {
        std::vector<T>().swap(stack);
        uncharge(old_bytes);
        flags |= resource;
        return false;
    }
    charged_bytes += new_bytes - old_bytes;
    return true;
}

}  // namespace zelk
