/*
 * Writes an empty overlay section: 32 bytes holding the window's minimum corner followed by zeros.
 * The walk does nothing, and the encoder ignores the overlay passed in.
 */
#include "viewport/ViewportQueryOverlay.hpp"

#include <cstring>

namespace zelk {

void walk_query_overlays(ViewportQueryState&, QueryOverlay&) {}

bool encode_query_overlays(const ViewportQueryState& state, const QueryOverlay&, std::vector<uint8_t>& out,
                           ErrorHandler&) {
    // Window origin, no cells, no transforms.
    out.assign(32, 0);
    std::memcpy(out.data(), &state.window.min[0], 8);
    std::memcpy(out.data() + 8, &state.window.min[1], 8);
    return true;
}

}  // namespace zelk
