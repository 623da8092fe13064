#pragma once
// The working record of one hierarchical viewer query: what the level-of-detail
// walk found (resident-cell instances, atlas proxies and blocks, density boxes,
// inline geometry, the density image) and the memo tables that keep a cell
// reached many times cheap.
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportTransform.hpp"
#include "viewport/ViewportVisibility.hpp"

namespace zelk {

struct AtlasRecipePlan;
struct ViewportDirectField;

// A coloured box standing for content not drawn item by item.
struct DensityProxy {
    uint32_t cell = 0;     // 0xFFFFFFFF for the merged overflow record
    uint32_t subtree = 0;  // 1: the cell with everything below it
    std::array<double, 4> bounds{};  // world user units, clipped to the window
    std::array<uint8_t, 4> color{};
};

// One occurrence drawn from the texture atlas.
struct AtlasProxy {
    uint32_t cell = 0;
    uint32_t mode = 0;
    uint32_t slot = 0;
    uint32_t flag = 0;
    AffineTransform transform;
};

// A rectangle of elements of a regular array drawn from the atlas.
struct AtlasBlock {
    uint32_t cell = 0;
    uint32_t mode = 0;
    uint32_t slot = 0;
    uint32_t flag = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    AffineTransform transform;
    std::array<double, 2> world_column_step{};
    std::array<double, 2> world_row_step{};
};

// One batch of inline vertices: one layer of one cell occurrence.
struct InlineGeometryItem {
    uint64_t layer = 0;
    uint32_t cell = 0;
    std::array<double, 4> bounds{};
    uint32_t fill_vertex_count = 0;
    uint32_t line_vertex_count = 0;
};

// What the viewer shows of a cell's subtree at one position of the walk.
struct CellSummary {
    FloatBox bounds{};
    FloatBox own_bounds{};
    uint64_t instance_count = 0;
    int64_t first_visible_layer = -1;
    int64_t first_own_layer = -1;
    bool valid = false;
    bool own_bounds_valid = false;
    // The visibility filter reaches into the subtree: stored facts do not
    // apply and the walks expand it placement by placement.
    bool expand_exactly = false;
};

// (cell, path node, depth).
struct SummaryKey {
    uint64_t cell = 0, node = 0, depth = 0;
    bool operator==(const SummaryKey&) const = default;
};

struct SummaryKeyHash {
    size_t operator()(const SummaryKey& key) const noexcept {
        uint64_t h = key.cell;
        h ^= key.node + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= key.depth + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

using FloatPoint = std::array<float, 2>;

inline constexpr uint64_t inline_vertex_budget = 1000000;
inline constexpr uint64_t inline_byte_budget = 0x2000000;
inline constexpr uint64_t density_work_budget = 0x400000;
inline constexpr uint64_t density_proxy_limit = 65536;

struct ViewportQueryState {
    // Arguments of the query, as `viewport_query` checked them.
    struct Request {
        FloatBox window{};
        uint64_t max_instances = 0;
        uint64_t max_depth = 0;
        double viewport_width = 0;
        double viewport_height = 0;
        double min_cell_pixels = 0;
        bool hides_layers = false;  // the request named hidden layers
    };

    ViewportQueryState(const ViewportScene& scene, const AtlasRecipePlan* plan, const ViewportVisibility& visibility,
                       std::vector<bool> hidden_layers, const Request& request);

    const ViewportScene* scene;
    const AtlasRecipePlan* atlas_plan;
    const ViewportVisibility* visibility;
    FloatBox window;
    uint64_t max_instances;
    uint64_t max_depth;
    double pixels_per_unit_x;
    double pixels_per_unit_y;
    double min_cell_pixels;
    bool has_hidden_layers;
    std::vector<bool> hidden_layers;
    std::vector<int64_t> first_layer_memo;
    std::vector<std::vector<AffineTransform>> slot_instances;
    std::vector<std::array<double, 2>> slot_centres;
    std::vector<DensityProxy> density_proxies;
    std::vector<AtlasProxy> atlas_proxies;
    std::vector<AtlasBlock> atlas_blocks;
    std::vector<FloatPoint> fill_vertices;
    std::vector<FloatPoint> line_vertices;
    std::vector<InlineGeometryItem> inline_items;
    std::vector<double> cell_densities;
    std::unordered_map<SummaryKey, CellSummary, SummaryKeyHash> summary_memo;
    uint64_t emitted_instance_count = 0;
    uint64_t visible_instance_tally = 0;
    uint64_t inline_vertex_total = 0;
    uint64_t inline_byte_total = 0;
    std::array<double, 2> origin;
    double viewport_width;
    double viewport_height;
    std::vector<uint8_t> density_pixels;
    const ViewportDirectField* direct_field = nullptr;
    uint32_t density_width = 0;
    uint32_t density_height = 0;
    uint64_t density_work = 0;
    bool density_present = false;
    bool composite_wanted = false;
    bool inline_budget_exhausted = false;
    bool filters_active;
    bool aborted = false;
    int64_t density_merge_index = -1;

    // Atlas proxies plus resident instances: what the instance budget counts.
    uint64_t used_instances() const noexcept { return atlas_proxies.size() + emitted_instance_count; }
    uint64_t remaining_instances() const noexcept {
        const uint64_t used = used_instances();
        return used < max_instances ? max_instances - used : 0;
    }
    void tally(uint64_t count) noexcept {
        visible_instance_tally =
            visible_instance_tally > ~uint64_t{0} - count ? ~uint64_t{0} : visible_instance_tally + count;
    }

    // Appends one geometry record of one cell occurrence as world float32
    // vertices relative to `origin`; false when it does not fit the inline
    // budgets (then `inline_budget_exhausted` is set) or the scene failed.
    bool emit_inline_geometry(const ViewportGeometry& record, const AffineTransform& transform,
                              const std::array<double, 4>& box);

    // Fill density of a cell in [0, 1], memoised.
    double cell_density(uint64_t cell);
    // Paint world boxes of one cell's elements; false (nothing painted) when
    // the image cannot be prepared, the budget is short or there is no colour.
    bool paint_density_boxes(uint64_t cell, const std::vector<FloatBox>& boxes);
    // Paint columns j0..j1 × rows i0..i1 of a regular array in closed form.
    bool paint_density_lattice(uint64_t cell, const ViewportPlacement& placement, const AffineTransform& linear,
                               const AffineTransform& parent, const FloatBox& summary_box, uint32_t j0, uint32_t j1,
                               uint32_t i0, uint32_t i1);
    // Sizes the density image once; false when the query cannot have one.
    bool prepare_density();
    void blend_pixel(uint32_t column, uint32_t row, const std::array<uint8_t, 4>& color, double coverage);

    // The query result payload (instances by slot, density proxies).
    bool encode_result(const FloatBox& window, std::vector<uint8_t>& out, ErrorHandler& error) const;
};

// The summary of `cell` at (path node, depth), memoised in the state.
CellSummary cell_summary(ViewportQueryState& state, uint64_t cell, uint64_t node, uint64_t depth);

}  // namespace zelk
