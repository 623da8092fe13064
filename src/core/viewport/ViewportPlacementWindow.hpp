#pragma once
// Which elements of a placement can meet a window, their transforms and
// boxes, the bounds of a placement or a block of it, the first visible layer
// of a subtree and the density proxy list of a query.
#include <array>
#include <cstdint>
#include <vector>

#include "viewport/ViewportQueryState.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportTransform.hpp"

namespace zelk {

// Closed intervals on both axes: touching counts.
inline bool boxes_meet(const FloatBox& a, const FloatBox& b) {
    return a.max[0] >= b.min[0] && b.max[0] >= a.min[0] && a.max[1] >= b.min[1] && b.max[1] >= a.min[1];
}

inline FloatBox box_union(const FloatBox& a, const FloatBox& b) {
    return {{std::min(a.min[0], b.min[0]), std::min(a.min[1], b.min[1])},
            {std::max(a.max[0], b.max[0]), std::max(a.max[1], b.max[1])}};
}

inline FloatBox shifted_box(const FloatBox& box, const std::array<double, 2>& by) {
    return {{box.min[0] + by[0], box.min[1] + by[1]}, {box.max[0] + by[0], box.max[1] + by[1]}};
}

inline std::array<double, 4> linear_part(const AffineTransform& t) { return {t.m00, t.m01, t.m10, t.m11}; }

// The transform of an element at `origin` (user units) of a placement with
// linear part `linear` under `parent`.
inline AffineTransform element_transform(const AffineTransform& parent, const AffineTransform& linear,
                                         const std::array<double, 2>& origin) {
    return compose_transform(parent, linear_part(linear), origin);
}

// Origin of element (column, row) of a regular array in user units; false
// (scene marked failed) when it cannot be formed.
bool element_origin(const ViewportScene& scene, const ViewportPlacement& placement, uint32_t column, uint32_t row,
                    std::array<double, 2>& out);

// Origin of the n-th element in iteration order (explicit offsets in order;
// arrays row by row, columns inner).
bool nth_element_origin(const ViewportScene& scene, const ViewportPlacement& placement, uint64_t n,
                        std::array<double, 2>& out);

// Inclusive index rectangle of a regular array's elements that can meet the
// local window, or none. `degenerate` when the lattice cannot be solved.
struct IndexRectangle {
    bool empty = true;
    bool degenerate = false;
    uint32_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
};
IndexRectangle visible_index_rectangle(const ViewportPlacement& placement, const FloatBox& extent,
                                       const FloatBox& local_window);

void visible_element_transforms(const ViewportScene& scene, const ViewportPlacement& placement,
                                const FloatBox& extent, const FloatBox& local_window,
                                std::vector<AffineTransform>& out, const AffineTransform& parent,
                                const AffineTransform& linear);
void visible_element_boxes(const ViewportScene& scene, const ViewportPlacement& placement, const FloatBox& extent,
                           const FloatBox& local_window, std::vector<FloatBox>& out, const FloatBox& child_bounds,
                           const AffineTransform& parent, const AffineTransform& linear);
FloatBox subarray_world_bounds(const ViewportScene& scene, const ViewportPlacement& placement,
                               const AffineTransform& parent, uint32_t c0, uint32_t c1, uint32_t r0, uint32_t r1,
                               const FloatBox& child_bounds);
FloatBox repetition_local_bounds(const ViewportScene& scene, const ViewportPlacement& placement,
                                 const FloatBox& extent);
FloatBox lattice_world_bounds(const ViewportScene& scene, const ViewportPlacement& placement,
                              const AffineTransform& parent, const FloatBox& child_bounds);

// Layer record index of the first visible layer of the subtree, or -1;
// memoised in `memo` (-2: not computed).
int64_t first_visible_layer(const ViewportScene& scene, uint64_t cell, const std::vector<bool>& hidden_layers,
                            std::vector<int64_t>& memo);

// A density proxy clipped to the window, with the overflow rule.
void add_density_proxy(ViewportQueryState& state, uint32_t cell, int64_t layer, uint8_t subtree,
                       const FloatBox& box);

}  // namespace zelk
