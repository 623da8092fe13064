#pragma once
#include <cstdint>
#include <string>

#include "object/ErrorHandler.hpp"

namespace zelk {

// Items one gathering or flattening of a hierarchy may make: more are refused
// before the first is made. Far above what real designs flatten to (tens of
// millions of shapes), far below what a few hundred bytes of placements can
// ask for (2^40 and more), so the refusal comes at once instead of after
// minutes of work ending in a failed allocation.
inline constexpr uint64_t expansion_limit = uint64_t(1) << 27;

inline uint64_t saturated_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline uint64_t saturated_product(uint64_t a, uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return product > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(product);
}

// False, with a memory error naming the count, when expanding the component
// named `component_name` would make `count` (saturated) `items`, more than
// the limit allows.
bool check_expansion(const std::string& component_name, uint64_t count, const char* items, ErrorHandler& error);

}  // namespace zelk
