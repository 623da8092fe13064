#include "viewport/ViewportQueryOverlay.hpp"

namespace zelk {

OverlayQueryContext::Summary QueryOverlayContext::cell_summary(uint64_t cell, uint64_t node, uint64_t depth) {
    const CellSummary s = zelk::cell_summary(state_, cell, node, depth);
    return {s.expand_exactly, s.first_visible_layer, s.bounds};
}

}  // namespace zelk
