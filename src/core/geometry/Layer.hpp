#pragma once
#include <compare>
#include <cstdint>

namespace zelk {

// A (layer, datatype) pair; ordered by layer, then datatype.
struct Layer {
    uint32_t layer = 0;
    uint32_t datatype = 0;

    friend constexpr bool operator==(const Layer&, const Layer&) = default;
    friend constexpr auto operator<=>(const Layer&, const Layer&) = default;
};

}  // namespace zelk
