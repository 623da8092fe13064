#pragma once
// Labels, ports and connections in view for the query packet. Only the
// empty result is made here: the overlay walk is not built yet.
#include <cstdint>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "viewport/ViewportQueryState.hpp"

namespace zelk {

struct QueryOverlay {
    bool truncated = false;
};

void walk_query_overlays(ViewportQueryState& state, QueryOverlay& overlay);
bool encode_query_overlays(const ViewportQueryState& state, const QueryOverlay& overlay, std::vector<uint8_t>& out,
                           ErrorHandler& error);

}  // namespace zelk
