#pragma once
#include <cstdint>

#include "layout/OasInput.hpp"
#include "layout/OasPrimitivesDetail.hpp"

namespace zelk::layout {

// A general delta whose fields lie whole in the window; false, consuming
// nothing, when the general path must read it. Short fields carry less than
// 2^63, so both components fit 64 bits.
inline bool gdelta_from_window(OasBufferedInput& input, int64_t& dx, int64_t& dy) {
    const uint8_t* bytes = input.next;
    if (bytes == input.limit) return false;
    uint8_t tag = 0;
    uint64_t magnitude = 0;
    int64_t x = 0, y = 0;
    if ((*bytes & 1u) == 0) {
        if (!detail::decode_oas_short_field(bytes, input.limit, 4, tag, magnitude)) return false;
        const auto m = static_cast<int64_t>(magnitude);
        static constexpr int8_t x_signs[8] = {1, 0, -1, 0, 1, -1, -1, 1};
        static constexpr int8_t y_signs[8] = {0, 1, 0, -1, 1, 1, -1, -1};
        x = x_signs[tag >> 1] * m;
        y = y_signs[tag >> 1] * m;
    } else {
        uint8_t x_tag = 0;
        uint64_t x_magnitude = 0;
        if (!detail::decode_oas_short_field(bytes, input.limit, 2, x_tag, x_magnitude) ||
            !detail::decode_oas_short_field(bytes, input.limit, 1, tag, magnitude))
            return false;
        x = (x_tag & 2u) ? -static_cast<int64_t>(x_magnitude) : static_cast<int64_t>(x_magnitude);
        y = (tag & 1u) ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    }
    dx = x;
    dy = y;
    input.take(static_cast<uint64_t>(bytes - input.next));
    return true;
}

}  // namespace zelk::layout
