#pragma once
#include "geometry/Vector.hpp"

namespace zelk {

// Axis-aligned box: minimum corner, then maximum corner.
template <typename T, size_t N>
struct Box {
    Vector<T, N> min;
    Vector<T, N> max;

    friend constexpr bool operator==(const Box&, const Box&) = default;

    // Closed box: points on the boundary are inside.
    constexpr bool contains(const Vector<T, N>& p) const noexcept {
        for (size_t i = 0; i < N; ++i)
            if (p[i] < min[i] || p[i] > max[i]) return false;
        return true;
    }
};

// Planar bounds in database units.
using Bounds = Box<int64_t, 2>;

}  // namespace zelk
