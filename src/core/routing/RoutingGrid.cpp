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

int32_t normalize_direction(int64_t angle) noexcept {
    int64_t r = angle % 360;
    if (r < 0) r += 360;
    return r % 45 == 0 ? static_cast<int32_t>(r) : 0;
}

SnappedDirection snap_direction(double angle) noexcept {
    if (std::isnan(angle) || std::isinf(angle)) return {0, false};
    long double r = std::fmod(static_cast<long double>(angle), 360.0L);
    if (r < 0) r += 360.0L;
    // Beyond 2^52 the quotient by 45 no longer fits the rounding below; the
    // remainder snaps to the same direction.
    const double base = std::fabs(angle) < 4503599627370496.0 ? angle : static_cast<double>(r);
    const long long steps = std::llround(base / 45.0);
    const int32_t direction = normalize_direction(static_cast<int64_t>(steps % 8) * 45);
    return {direction, std::fabs(r - static_cast<long double>(direction)) <= 1e-16L};
}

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

PackedState pack_routing_state(const Cell& cell, int32_t angle) noexcept {
    const uint32_t x = static_cast<uint32_t>(cell[0]) + static_cast<uint32_t>(routing_key_bias);
    const uint32_t y = static_cast<uint32_t>(cell[1]) + static_cast<uint32_t>(routing_key_bias);
    const auto index = static_cast<uint32_t>(angle / 45);
    if (x > 0x3FFFFFFFu || y > 0x3FFFFFFFu || index > 7) return {};
    return {true, (uint64_t(x) << 34) | (uint64_t(y) << 4) | uint64_t(index)};
}

RoutingState unpack_routing_state(uint64_t key) noexcept {
    const auto x = static_cast<int32_t>(static_cast<uint32_t>(key >> 34)) - routing_key_bias;
    const auto y = static_cast<int32_t>(static_cast<uint32_t>((key >> 4) & 0x3FFFFFFFu)) - routing_key_bias;
    return {{x, y}, normalize_direction(static_cast<int64_t>(key & 15) * 45)};
}

double grid_distance(const Cell& a, const Cell& b, bool diagonal, bool euclidean) noexcept {
    const double dx = static_cast<double>(std::llabs(int64_t(a[0]) - b[0]));
    const double dy = static_cast<double>(std::llabs(int64_t(a[1]) - b[1]));
    if (euclidean) return std::hypot(dx, dy);
    if (diagonal) return std::min(dx, dy) * 0.41421356237309515 + std::max(dx, dy);
    return dx + dy;
}

}  // namespace zelk
