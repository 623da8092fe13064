/*
 * Converts tracks and segments into end points, outlines and polygons, and tests them for nearness
 * and overlap. A track's `kind` selects the formula, and diagonals are measured by x - y or x + y,
 * which change by sqrt2 times the true distance. Where a margin or clearance is scaled by sqrt2 it
 * is rounded up, so that it is not cut short.
 */
#include "routing/RoutingTrack.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/Boolean.hpp"
#include "geometry/ContourMetrics.hpp"
#include "geometry/Rectangle.hpp"

namespace zelk {

namespace {

int64_t ceil_to_int(double value) { return static_cast<int64_t>(std::ceil(value)); }

// Division truncates toward zero, so the quotient drops by one when a remainder exists and the
// signs differ: -7 / 2 gives -3, corrected to -4. `b` must not be zero.
int64_t floor_div(int64_t a, int64_t b) noexcept {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// A rising diagonal runs from (x0, y0) to (x1, y1), a falling one from (x0, y1) to (x1, y0). x
// grows from start to end on both, which track_near_box relies on.
Point RoutingTrack::start() const noexcept {
    switch (kind) {
        case 0: return {x0, offset};
        case 1: return {offset, y0};
        case 2: return {x0, y0};
        default: return {x0, y1};
    }
}

Point RoutingTrack::end() const noexcept {
    switch (kind) {
        case 0: return {x1, offset};
        case 1: return {offset, y1};
        case 2: return {x1, y1};
        default: return {x1, y0};
    }
}

int64_t RoutingTrack::line_of(const Point& p) const noexcept {
    switch (kind) {
        case 0: return p[1];
        case 1: return p[0];
        case 2: return p[0] - p[1];
        default: return p[0] + p[1];
    }
}

Polygon box_polygon(const Bounds& box, const Settings& settings, ErrorHandler& error) {
    return Rectangle(box, 0.0).to_polygon(settings, error);
}

bool RoutingTrack::join_point(const std::vector<Polygon>& conductor, const Point& reference, Point& point,
                              const Settings& settings) const {
    if (diagonal()) return false;
    ErrorHandler local;
    const Bounds own = box();
    std::vector<Polygon> track_polygon{box_polygon(own, settings, local)};
    if (local.has_error()) return false;
    const size_t axis = kind == 0 ? 0 : 1;
    const int64_t r = reference[axis];
    bool found = false;
    int64_t best = 0, best_lo = 0, best_hi = 0;
    for (const Polygon& polygon : conductor) {
        if (!boxes_overlap(bounding_box(polygon.vertices()), own)) continue;
        const std::vector<Polygon> pieces =
            boolean_polygons(track_polygon, std::vector<Polygon>{polygon}, boolean_intersection, settings.grid);
        for (const Polygon& piece : pieces) {
            const Bounds b = bounding_box(piece.vertices());
            const int64_t lo = b.min[axis], hi = b.max[axis];
            // Distance from the reference to [lo, hi], zero inside: for 100 to 200, a reference of
            // 250 gives 50. On a tie the piece met first stays.
            const int64_t distance = r < lo ? lo - r : r > hi ? r - hi : 0;
            if (!found || distance < best) {
                found = true;
                best = distance;
                best_lo = lo;
                best_hi = hi;
            }
        }
    }
    if (!found) return false;
    // Summed in 128 bits because two large coordinates can exceed 64 bits before the halving.
    const int64_t along = int64_t((__int128(best_lo) + best_hi) / 2);
    point = kind == 0 ? Point{along, offset} : Point{offset, along};
    return true;
}

Outline segment_outline(const Point& p0, const Point& p1, int64_t margin) {
    if (p0[0] == p1[0] || p0[1] == p1[1]) {
        const int64_t ax = std::min(p0[0], p1[0]) - margin, bx = std::max(p0[0], p1[0]) + margin;
        const int64_t ay = std::min(p0[1], p1[1]) - margin, by = std::max(p0[1], p1[1]) + margin;
        return {Point{ax, ay}, Point{bx, ay}, Point{bx, by}, Point{ax, by}};
    }
    // (sx, sy) steps along the segment and (sy, -sx) across it, each c * sqrt2 long and so at
    // least `margin`. From (0, 0) to (100, 100) with margin 10, c is 8 and the corners are (0,
    // -16), (116, 100), (100, 116) and (-16, 0).
    const int64_t c = ceil_to_int(double(margin) / sqrt2);
    const int64_t sx = p1[0] - p0[0] > 0 ? c : -c;
    const int64_t sy = p1[1] - p0[1] > 0 ? c : -c;
    return {Point{p0[0] - sx + sy, p0[1] - sx - sy}, Point{p1[0] + sx + sy, p1[1] - sx + sy},
            Point{p1[0] + sx - sy, p1[1] + sx + sy}, Point{p0[0] - sx - sy, p0[1] + sx - sy}};
}

Outline track_outline(const RoutingTrack& track, int64_t margin) {
    if (!track.diagonal())
        return {Point{track.x0, track.y0}, Point{track.x1, track.y0}, Point{track.x1, track.y1},
                Point{track.x0, track.y1}};
    return segment_outline(track.start(), track.end(), margin);
}

bool track_near_box(const RoutingTrack& track, int64_t clearance, const Bounds& b, int64_t grid) {
    const int64_t bx0 = b.min[0], by0 = b.min[1], bx1 = b.max[0], by1 = b.max[1];
    if (!track.diagonal()) return track.x0 < bx1 && bx0 < track.x1 && track.y0 < by1 && by0 < track.y1;
    const double g = double(grid);
    // A band of this clearance around a 45-degree line reaches clearance / sqrt2 further in x and
    // y, and clearance * sqrt2 in x - y or x + y. Both go up to whole grid steps: clearance 10 on
    // grid 5 gives e = 10 and d = 15.
    const int64_t e = grid * ceil_to_int(double(clearance) / sqrt2 / g);
    const int64_t d = grid * ceil_to_int(double(clearance) * sqrt2 / g);
    if (!(track.x0 - e < bx1 && bx0 < track.x1 + e && track.y0 - e < by1 && by0 < track.y1 + e)) return false;
    const int64_t l = track.offset;
    const Point s = track.start(), t = track.end();
    if (track.kind == 2) {
        if (!(l - d < bx1 - by0 && bx0 - by1 < l + d)) return false;
        // Along the track the box must overlap the bare run from start to end; the clearance
        // widens only the test across it.
        return s[0] + s[1] < bx1 + by1 && bx0 + by0 < t[0] + t[1];
    }
    if (!(l - d < bx1 + by1 && bx0 + by0 < l + d)) return false;
    return s[0] - s[1] < bx1 - by0 && bx0 - by1 < t[0] - t[1];
}

bool outlines_overlap(const Outline& a, const Outline& b) noexcept {
    auto project = [](const Outline& o, int axis) {
        int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
        for (const Point& p : o) {
            const int64_t v = axis == 0 ? p[1] : axis == 1 ? p[0] : axis == 2 ? p[0] - p[1] : p[0] + p[1];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        return std::pair{lo, hi};
    };
    // These axes suffice for outlines whose edges are horizontal, vertical or at 45 degrees. With
    // x and y alone, two parallel diagonal bands lying side by side could pass for overlapping.
    for (int axis = 0; axis < 4; ++axis) {
        const auto [alo, ahi] = project(a, axis);
        const auto [blo, bhi] = project(b, axis);
        if (ahi <= blo || alo >= bhi) return false;
    }
    return true;
}

std::pair<int64_t, int64_t> polyline_lengths(const std::vector<Point>& points) {
    int64_t orthogonal = 0, diagonal = 0;
    for (size_t i = 1; i < points.size(); ++i) {
        const int64_t dx = std::abs(points[i][0] - points[i - 1][0]);
        const int64_t dy = std::abs(points[i][1] - points[i - 1][1]);
        // A sloped step counts only its dx, which presumes |dx| = |dy|: (0, 0), (10, 0), (15, 5)
        // gives {10, 5}.
        if (dx == 0 || dy == 0)
            orthogonal += dx + dy;
        else
            diagonal += dx;
    }
    return {orthogonal, diagonal};
}

bool dot_non_negative(const Point& a, const Point& b) noexcept {
    return __int128(a[0]) * b[0] + __int128(a[1]) * b[1] >= 0;
}

void normalize_contour(Contour& contour) {
    // Without this return an empty contour would be resized to one point.
    if (contour.size() < 2) return;
    size_t kept = 1;
    for (size_t i = 1; i < contour.size(); ++i)
        if (contour[i] != contour[kept - 1]) contour[kept++] = contour[i];
    contour.resize(kept);
    if (contour.size() >= 2 && contour.back() == contour.front()) contour.pop_back();
}

// Flooring keeps halves going upward below zero too: with modulus 10, 25 becomes 30 and -25
// becomes -20. `modulus` must be positive.
int64_t round_to_grid(int64_t value, int64_t modulus) noexcept {
    return floor_div(value + modulus / 2, modulus) * modulus;
}

void simplify_polyline(std::vector<Point>& points) {
    bool changed = true;
    while (changed) {
        changed = false;
        std::vector<Point> kept;
        kept.reserve(points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            if (!kept.empty() && kept.back() == points[i]) {
                changed = true;
                continue;
            }
            if (kept.size() >= 1 && i + 1 < points.size()) {
                const Point& a = kept.back();
                const Point& b = points[i];
                const Point& c = points[i + 1];
                const __int128 cross = __int128(b[0] - a[0]) * (c[1] - a[1]) - __int128(b[1] - a[1]) * (c[0] - a[0]);
                // A zero cross product also drops the tip of a reversal, such as (10, 0) between
                // (0, 0) and (5, 0). If the next point repeats b, the product is zero even at a
                // true corner, so b stays until a later pass has a distinct neighbour to judge it
                // by.
                if (cross == 0 && c != b) {
                    changed = true;
                    continue;
                }
            }
            kept.push_back(points[i]);
        }
        points.swap(kept);
    }
}

}  // namespace zelk
