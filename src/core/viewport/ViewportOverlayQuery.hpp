#pragma once
// The overlay walk of a query: every occurrence of a cell whose labels,
// ports or connections show in the window, with its world transform. The
// viewer draws a cell's overlay items once per recorded transform.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportTransform.hpp"
#include "viewport/ViewportVisibility.hpp"

namespace zelk {

// What the walk asks of the request it belongs to: the visibility filter's
// hidden cells and path nodes, and the query's cell summaries.
class OverlayQueryContext {
public:
    struct Summary {
        bool expand_exactly = true;
        int64_t first_visible_layer = -1;
        FloatBox bounds{};
    };

    virtual ~OverlayQueryContext() = default;
    virtual bool cell_hidden(uint64_t cell) const = 0;
    // The path node below `node` through placement `placement`;
    // viewport_no_index for none (always so below no node).
    virtual uint64_t child_node(uint64_t node, uint64_t placement) const = 0;
    virtual bool node_hidden(uint64_t node) const = 0;
    // Summary of the subtree of `cell` at (node, depth).
    virtual Summary cell_summary(uint64_t cell, uint64_t node, uint64_t depth) = 0;
};

// A request without filters whose summaries never shrink an occurrence to
// a proxy.
class UnfilteredOverlayContext : public OverlayQueryContext {
public:
    bool cell_hidden(uint64_t) const override { return false; }
    uint64_t child_node(uint64_t, uint64_t) const override { return viewport_no_index; }
    bool node_hidden(uint64_t) const override { return false; }
    Summary cell_summary(uint64_t, uint64_t, uint64_t) override { return {}; }
};

// The request's visibility filter; its summaries never shrink an occurrence
// to a proxy unless a query overrides cell_summary with its own.
class VisibilityOverlayContext : public OverlayQueryContext {
public:
    explicit VisibilityOverlayContext(const ViewportVisibility& visibility) : visibility_(visibility) {}
    bool cell_hidden(uint64_t cell) const override { return visibility_.is_cell_hidden(cell); }
    uint64_t child_node(uint64_t node, uint64_t placement) const override {
        return visibility_.descend(node, placement);
    }
    bool node_hidden(uint64_t node) const override { return visibility_.node_hidden(node); }
    Summary cell_summary(uint64_t, uint64_t, uint64_t) override { return {}; }

private:
    const ViewportVisibility& visibility_;
};

struct OverlayMemoKey {
    uint64_t cell, node, depth;
    bool operator==(const OverlayMemoKey&) const = default;
};

struct OverlayMemoKeyHash {
    size_t operator()(const OverlayMemoKey& key) const noexcept {
        uint64_t h = key.cell * 0x9E3779B97F4A7C15ull;
        h ^= key.node + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        h ^= key.depth + 0x85EBCA77C2B2AE63ull + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

struct OverlayMemoValue {
    FloatBox box{};
    bool found = false;
    bool done = false;  // false while the subtree is being summed
};

struct OverlayQueryState {
    OverlayQueryState(const ViewportScene& scene, OverlayQueryContext& context, const FloatBox& window,
                      uint64_t max_instances, uint64_t max_depth, double pixels_per_unit_x,
                      double pixels_per_unit_y, double min_cell_pixels, std::vector<bool> hidden_layers);

    const ViewportScene* scene;
    OverlayQueryContext* context;
    FloatBox window;
    uint64_t max_instances;
    uint64_t max_depth;  // 0 for none
    double pixels_per_unit_x;
    double pixels_per_unit_y;
    double min_cell_pixels;
    std::vector<bool> hidden_layers;  // one bit per layer record
    std::vector<std::vector<AffineTransform>> cell_transforms;
    std::vector<FloatBox> own_overlay_bounds;
    std::vector<bool> has_own_overlay;
    std::vector<bool> own_overlay_known;
    std::unordered_map<OverlayMemoKey, OverlayMemoValue, OverlayMemoKeyHash> subtree_memo;
    uint64_t transform_count = 0;
    bool truncated = false;
};

// Box of the cell's own overlay points in its frame; false when it has none.
bool local_overlay_bounds(const OverlayQueryState& state, uint64_t cell, FloatBox& out);

// Box in the cell's frame of every overlay item shown in the subtree of
// `cell` at (node, depth); false when nothing shows. Memoised; no recursion.
bool overlay_subtree_bounds(OverlayQueryState& state, uint64_t cell, uint64_t node, uint64_t depth, FloatBox& out);

// Records every occurrence below (and of) `cell` whose own overlay meets the
// window, depth first in placement and element order; no recursion.
void visit_overlay_cell(OverlayQueryState& state, uint64_t cell, uint64_t node, const AffineTransform& transform,
                        uint64_t depth);

// The walk of a query: from the top cell at path node 0, when the scene has
// any label, port or connection.
void run_overlay_query(OverlayQueryState& state);

// The overlay result section; false, with "Viewport overlay query result
// exceeds the packet limit." recorded, when its counts do not fit.
bool encode_overlay_result(const OverlayQueryState& state, std::vector<uint8_t>& payload, ErrorHandler& error);

// Box in the parent's frame of `extent` placed at every element.
FloatBox overlay_repetition_bounds(const ViewportScene& scene, const ViewportPlacement& placement,
                                   const FloatBox& extent);

// Inclusive index rectangle of the elements of a regular array that can
// meet `local_window` (the window in the parent's frame) with `extent`
// around their origins. False for a lattice whose steps are degenerate.
struct OverlayLatticeWindow {
    int64_t first_column = 0, last_column = -1, first_row = 0, last_row = -1;
    bool empty() const noexcept { return last_column < first_column || last_row < first_row; }
};
bool overlay_lattice_window(const ViewportPlacement& placement, const FloatBox& extent,
                            const FloatBox& local_window, OverlayLatticeWindow& out);

// Lattices whose steps are degenerate are scanned one element at a time up
// to this many elements, and skipped beyond.
inline constexpr uint64_t degenerate_lattice_limit = 4096;

}  // namespace zelk
