/*
 * Places a point relative to a closed contour by summing signed crossings of the horizontal ray to
 * its right: upward edges add one, downward edges take one away. Both functions join the last
 * vertex to the first and decide sides in exact integers. Only point_in_polygon checks for the
 * boundary, returning as soon as it finds p there.
 */
#include "geometry/PointInPolygon.hpp"

#include "geometry/Int128.hpp"

namespace zelk {

bool point_in_polygon(const Point& p, std::span<const Point> contour) {
    if (contour.empty()) return false;
    if (contour.back() == p) return true;
    Point prev = contour.back();
    int64_t winding = 0;
    for (const Point& cur : contour) {
        if (cur[1] == p[1]) {
            if (cur[0] == p[0]) return true;
            if (prev[1] == p[1]) {
                // Neither end is p here, so equal answers mean p lies between them: with p at 5
                // and ends 2 and 8, both comparisons hold.
                if ((p[0] < cur[0]) == (prev[0] < p[0])) return true;
                prev = cur;
                continue;
            }
        }
        // A vertex level with p counts as above it, so two edges meeting there are not both
        // counted for one crossing.
        if ((prev[1] < p[1]) != (cur[1] < p[1])) {
            if (prev[0] >= p[0] && cur[0] > p[0]) {
                winding += prev[1] < cur[1] ? 1 : -1;
            } else if (!(prev[0] < p[0] && cur[0] <= p[0])) {
                // Differences from p need 65 bits near the 64-bit limits.
                __int128 ax = __int128(prev[0]) - p[0], ay = __int128(prev[1]) - p[1];
                __int128 bx = __int128(cur[0]) - p[0], by = __int128(cur[1]) - p[1];
                int side = (Int128::product(ax, by) - Int128::product(ay, bx)).sign();
                if (side == 0) return true;
                if (side > 0 && prev[1] < cur[1]) ++winding;
                if (side < 0 && cur[1] <= prev[1]) --winding;
            }
        }
        prev = cur;
    }
    return winding != 0;
}

int winding_number(const Point& p, std::span<const Point> contour) {
    int w = 0;
    const size_t n = contour.size();
    for (size_t i = 0; i < n; ++i) {
        const Point& a = contour[i];
        const Point& b = contour[i + 1 == n ? 0 : i + 1];
        // The side of p from a to b; differences from p need 65 bits.
        const __int128 ax = __int128(a[0]) - p[0], ay = __int128(a[1]) - p[1];
        const __int128 bx = __int128(b[0]) - p[0], by = __int128(b[1]) - p[1];
        const int side = (Int128::product(ax, by) - Int128::product(ay, bx)).sign();
        if (a[1] <= p[1]) {
            if (b[1] > p[1] && side > 0) ++w;
        } else if (b[1] <= p[1] && side < 0) {
            --w;
        }
    }
    return w;
}

}  // namespace zelk
