#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>

namespace zelk {

// A (layer, datatype) pair; ordered by layer, then datatype.
struct Layer {
    uint32_t layer = 0;
    uint32_t datatype = 0;

    friend constexpr bool operator==(const Layer&, const Layer&) = default;
    friend constexpr auto operator<=>(const Layer&, const Layer&) = default;
};

// "(layer, datatype)" in decimal.
std::ostream& operator<<(std::ostream& out, const Layer& layer);

// The hash combination step shared by the layer and mask hashes:
// h xor (v + 0x517cc1b727220a95 + (h << 6) + (h >> 2)), wrapping.
constexpr uint64_t hash_combine(uint64_t h, uint64_t v) {
    return h ^ (v + 0x517cc1b727220a95ull + (h << 6) + (h >> 2));
}

}  // namespace zelk

template <>
struct std::hash<zelk::Layer> {
    size_t operator()(const zelk::Layer& layer) const noexcept {
        return static_cast<size_t>(zelk::hash_combine(layer.layer, layer.datatype));
    }
};
