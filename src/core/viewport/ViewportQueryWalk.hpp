#pragma once
// The level-of-detail walk of a viewer query: every visible cell occurrence
// reached from a cell gets its own content sent (inline, as a resident
// instance or as a density box) and each of its placements expanded, drawn
// from the atlas or painted as density.
#include <cstdint>

#include "viewport/ViewportQueryState.hpp"

namespace zelk {

// Walks the occurrence of `cell` at `transform` and everything below it,
// depth first with an explicit stack; appends to the state only.
void visit_query_cell(ViewportQueryState& state, uint64_t cell, uint64_t path_node, const AffineTransform& transform,
                      uint64_t depth);

// Sends the visible own items of `cell` that meet `local_window` inline;
// false on the first item that does not fit, or when the scene failed.
bool emit_cell_geometry(const ViewportScene& scene, uint64_t cell, const FloatBox& local_window,
                        ViewportQueryState& state, const AffineTransform& transform,
                        const std::array<double, 4>& world_box);

}  // namespace zelk
