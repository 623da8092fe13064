/*
 * Converts between angles in degrees and steps on the cell grid, through switches over the eight
 * multiples of 45. Free angles enter through snap_direction, which yields one of those multiples;
 * the other functions match their angle exactly, so 360 or -90 falls to their default branch.
 */
#include "routing/RoutingGrid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zelk {

Cell direction_step(int32_t angle) noexcept {
    switch (angle) {
        case 0:
            return {1, 0};
        case 45:
            return {1, 1};
        case 90:
            return {0, 1};
        case 135:
            return {-1, 1};
        case 180:
            return {-1, 0};
        case 225:
            return {-1, -1};
        case 270:
            return {0, -1};
        case 315:
            return {1, -1};
        default:
            return {0, 0};
    }
}

SnappedDirection snap_direction(double angle) noexcept {
    // NaN and infinity have no nearest direction, and llround has no defined result for them, so
    // they leave here as an inexact 0.
    if (std::isnan(angle) || std::isinf(angle)) return {0, false};
    long double r = std::fmod(static_cast<long double>(angle), 360.0L);
    if (r < 0) r += 360.0L;
    // Beyond 2^52 the quotient by 45 no longer fits the rounding below; the
    // remainder snaps to the same direction.
    const double base = std::fabs(angle) < 4503599627370496.0 ? angle : static_cast<double>(r);
    // For -50 the quotient rounds to -1, giving -45, which normalize_direction turns into 315; the
    // remainder is 310, so exact is false.
    const long long steps = std::llround(base / 45.0);
    const int32_t direction = normalize_direction(static_cast<int64_t>(steps % 8) * 45);
    return {direction, std::fabs(r - static_cast<long double>(direction)) <= 1e-16L};
}

// The zero offset lies along no direction, since each case demands a strict sign.
bool is_along_direction(int32_t angle, const Cell& d) noexcept {
    const int32_t dx = d[0], dy = d[1];
    switch (angle) {
        case 0:
            return dy == 0 && dx > 0;
        case 45:
            return dx > 0 && dx == dy;
        case 90:
            return dx == 0 && dy > 0;
        case 135:
            return dy > 0 && dx == -dy;
        case 180:
            return dy == 0 && dx < 0;
        case 225:
            return dx < 0 && dx == dy;
        case 270:
            return dx == 0 && dy < 0;
        case 315:
            return dx > 0 && dx == -dy;
        default:
            return false;
    }
}

// The direction itself lands on +x: for 90, (0, 1) becomes (1, 0).
Cell to_direction_frame(int32_t angle, const Cell& v) noexcept {
    switch (angle) {
        case 0:
            return v;
        case 90:
            return {v[1], -v[0]};
        case 180:
            return {-v[0], -v[1]};
        case 270:
            return {-v[1], v[0]};
        default:
            return {0, 0};
    }
}


}  // namespace zelk
