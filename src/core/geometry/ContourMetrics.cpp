#include "geometry/ContourMetrics.hpp"

#include <algorithm>

namespace zelk {

namespace {

// Two's-complement sum wider than 128 bits: a fan of terms near 2^128 each can
// exceed the final area's range before it cancels.
struct WideSum {
    Int128::Magnitude low = 0;
    int64_t high = 0;

    void add(const Int128& term) {
        Int128::Magnitude before = low;
        if (!term.negative()) {
            low += term.magnitude();
            if (low < before) ++high;
        } else {
            low -= term.magnitude();
            if (low > before) --high;
        }
    }

    int sign() const { return high < 0 ? -1 : (high == 0 && low == 0 ? 0 : 1); }

    // Half of the sum, truncated toward zero; saturates beyond 128 bits.
    Int128 half() const {
        bool negative = high < 0;
        Int128::Magnitude mag_low = low;
        uint64_t mag_high = static_cast<uint64_t>(high);
        if (negative) {
            mag_low = ~low + 1;
            mag_high = ~mag_high + (mag_low == 0 ? 1 : 0);
        }
        if (mag_high > 1) return Int128(Int128::max_magnitude, negative);
        return Int128((mag_low >> 1) | (Int128::Magnitude(mag_high) << 127), negative);
    }
};

// Twice the signed area, as a fan from the first point; `known` is the
// points' box when the caller has it.
WideSum doubled_area(std::span<const Point> points, const Bounds* known = nullptr) {
    WideSum sum;
    size_t n = points.size();
    if (n < 3) return sum;
    // Spans below 2^52 give fan terms below 2^105, and fewer than 2^20 of
    // them sum within 128 bits: the exact sum in plain 128-bit arithmetic.
    constexpr int64_t span_limit = int64_t(1) << 52;
    if (n < (size_t(1) << 20)) {
        const Bounds box = known ? *known : bounding_box(points);
        if (static_cast<__int128>(box.max[0]) - box.min[0] < span_limit &&
            static_cast<__int128>(box.max[1]) - box.min[1] < span_limit) {
            const int64_t x0 = points[0][0], y0 = points[0][1];
            int64_t dx_prev = points[1][0] - x0, dy_prev = points[1][1] - y0;
            __int128 total = 0;
            for (size_t i = 2; i < n; ++i) {
                const int64_t dx = points[i][0] - x0, dy = points[i][1] - y0;
                total += static_cast<__int128>(dx_prev) * dy - static_cast<__int128>(dy_prev) * dx;
                dx_prev = dx;
                dy_prev = dy;
            }
            sum.low = static_cast<Int128::Magnitude>(total);
            sum.high = total < 0 ? -1 : 0;
            return sum;
        }
    }
    const __int128 x0 = points[0][0], y0 = points[0][1];
    // Differences from the fan origin need 65 bits; their products stay below 2^128.
    __int128 dx_prev = points[1][0] - x0, dy_prev = points[1][1] - y0;
    for (size_t i = 2; i < n; ++i) {
        __int128 dx = points[i][0] - x0, dy = points[i][1] - y0;
        sum.add(Int128::product(dx_prev, dy));
        sum.add(-Int128::product(dy_prev, dx));
        dx_prev = dx;
        dy_prev = dy;
    }
    return sum;
}

}  // namespace

Bounds bounding_box(std::span<const Point> points) {
    if (points.empty()) return Bounds{};
    Bounds box{points[0], points[0]};
    for (const Point& p : points.subspan(1)) {
        box.min[0] = std::min(box.min[0], p[0]);
        box.min[1] = std::min(box.min[1], p[1]);
        box.max[0] = std::max(box.max[0], p[0]);
        box.max[1] = std::max(box.max[1], p[1]);
    }
    return box;
}

Int128 polygon_area(std::span<const Point> points) { return doubled_area(points).half(); }

Int128 polygon_area(std::span<const Point> points, const Bounds& box) { return doubled_area(points, &box).half(); }

int area_sign(std::span<const Point> points) { return doubled_area(points).sign(); }

Int128 cross_product_exact(const Point& a, const Point& b) {
    return Int128::product(a[0], b[1]) - Int128::product(a[1], b[0]);
}

}  // namespace zelk
