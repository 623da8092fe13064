#pragma once
// Small builders of mask trees for the mask tests.
#include <utility>
#include <vector>

#include "technology/MaskSpec.hpp"

namespace zelk::masks {

inline MaskSpec layer(uint32_t l, uint32_t d = 0, int64_t dilation = 0, Point translation = {0, 0}) {
    MaskSpec m(Layer{l, d});
    m.dilation = dilation;
    m.translation = translation;
    return m;
}

inline MaskSpec node(MaskOperation operation, std::vector<MaskSpec> first, std::vector<MaskSpec> second = {},
                     int64_t dilation = 0, Point translation = {0, 0}) {
    return MaskSpec(operation, std::move(first), std::move(second), dilation, translation);
}

inline MaskSpec simplified(MaskSpec m) {
    m.simplify();
    return m;
}

inline constexpr MaskOperation Union = MaskOperation::Union;
inline constexpr MaskOperation Intersection = MaskOperation::Intersection;
inline constexpr MaskOperation Difference = MaskOperation::Difference;
inline constexpr MaskOperation Xor = MaskOperation::SymmetricDifference;

}  // namespace zelk::masks
