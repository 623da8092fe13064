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
                if ((p[0] < cur[0]) == (prev[0] < p[0])) return true;
                prev = cur;
                continue;
            }
        }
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

}  // namespace zelk
