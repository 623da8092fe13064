#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "technology/MaskSpec.hpp"

namespace zelk {

class Component;

// Results of the sub-expressions already evaluated. The key records neither
// the component nor the heal value: one memo serves one component and one
// heal value.
using MaskMemo = std::unordered_map<MaskSpec, std::vector<Polygon>>;

// The polygons of `mask` over the flattened tree of `component`, in its
// coordinates. Every operand is healed by `heal` (database units, 0: no
// healing) and evaluated once per memo. A cyclic hierarchy gives an error
// naming a component on the cycle, and nothing.
std::vector<Polygon> build_mask(const Component& component, const MaskSpec& mask, int64_t heal, MaskMemo& memo,
                                const Settings& settings, ErrorHandler& error);

}  // namespace zelk
