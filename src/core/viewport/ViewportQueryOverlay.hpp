#pragma once
// The overlay walk as a query runs it: the request's visibility filter, and
// the query's own cell summaries deciding which occurrences are too small on
// screen to carry overlays.
#include <cstdint>

#include "viewport/ViewportOverlayQuery.hpp"
#include "viewport/ViewportQueryState.hpp"

namespace zelk {

class QueryOverlayContext : public VisibilityOverlayContext {
public:
    explicit QueryOverlayContext(ViewportQueryState& state)
        : VisibilityOverlayContext(*state.visibility), state_(state) {}
    Summary cell_summary(uint64_t cell, uint64_t node, uint64_t depth) override;

private:
    ViewportQueryState& state_;
};

}  // namespace zelk
