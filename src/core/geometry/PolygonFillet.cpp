/*
 * Drops vertices from straight runs and rounds corners into arcs, first for bare contours and then
 * for whole polygons. contour_fillet begins by removing collinear vertices, then walks the closed
 * contour and emits either the old vertex or the points of an arc for each corner. The Polygon
 * methods run these functions over the outer contour and the holes, and must also deal with the
 * cached measures and the grid mark that depend on them. A fillet of a polygon with holes keeps a
 * copy, which is put back when normalize rejects the result.
 */
#include "geometry/PolygonFillet.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry/Arcs.hpp"
#include "geometry/Int128.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Transform.hpp"

namespace zelk {

// Compares the two halves of the cross product of successive steps. The differences are taken in
// 128 bits because two 64-bit coordinates can lie 65 bits apart. A repeated point gives a zero
// step and so also passes.
bool points_collinear(const Point& p0, const Point& p1, const Point& p2) {
    __int128 ax = __int128(p1[0]) - p0[0], ay = __int128(p1[1]) - p0[1];
    __int128 bx = __int128(p2[0]) - p1[0], by = __int128(p2[1]) - p1[1];
    return Int128::product(ax, by) == Int128::product(bx, ay);
}

// Compacts in place: `kept` is the write index and never overtakes `i`. Each vertex is tested
// against the last one kept, not its old neighbour. For (0,0) (1,0) (2,0) (2,2) (0,2), only (1,0)
// is dropped and the result is 1.
uint64_t contour_remove_collinear(Contour& contour) {
    const size_t n = contour.size();
    if (n <= 3) return 0;
    size_t kept = 1;
    for (size_t i = 1; i + 1 < n; ++i)
        if (!points_collinear(contour[kept - 1], contour[i], contour[i + 1])) contour[kept++] = contour[i];
    // The last vertex is kept for now, since its successor is the first one; the two triples that
    // cross the seam are tested below.
    contour[kept++] = contour[n - 1];
    contour.resize(kept);
    if (kept <= 3) return n - kept;

    size_t m = contour.size();
    if (points_collinear(contour[m - 2], contour[m - 1], contour[0])) {
        contour.pop_back();
        if (--m <= 3) return n - m;
    }
    if (points_collinear(contour[m - 1], contour[0], contour[1])) contour.erase(contour.begin());
    return n - contour.size();
}

void contour_fillet(Contour& contour, double radius, int64_t tolerance) {
    // Must come first: the arc limits below use half of each edge, and a vertex inside a straight
    // run would cut that edge short.
    contour_remove_collinear(contour);
    const size_t n = contour.size();
    if (n <= 2) return;

    Contour result;
    result.reserve(4 * n);
    for (size_t i = 0; i < n; ++i) {
        const Point& p = contour[i];
        const Point& q = contour[i == 0 ? n - 1 : i - 1];
        const Point& s = contour[i + 1 == n ? 0 : i + 1];
        const double t = static_cast<double>(tolerance);
        const double px = static_cast<double>(p[0]), py = static_cast<double>(p[1]);
        double ux = px - static_cast<double>(q[0]), uy = py - static_cast<double>(q[1]);
        double ex = static_cast<double>(s[0]) - px, ey = static_cast<double>(s[1]) - py;
        double v = std::sqrt(ux * ux + uy * uy), w = std::sqrt(ex * ex + ey * ey);
        // An edge shorter than twice the tolerance leaves the corner sharp.
        if (2 * t > v || 2 * t > w) {
            result.push_back(p);
            continue;
        }
        ux /= v;
        uy /= v;
        ex /= w;
        ey /= w;
        double c = ux * ex + uy * ey;
        // Straight on or straight back: the half-angle tangent nears zero or grows without bound,
        // so no usable arc exists.
        if (1 - std::fabs(c) < 1e-10) {
            result.push_back(p);
            continue;
        }
        // `a` is the turning angle and `m` the distance from the corner to where the arc touches
        // the edges. At a right angle k is 1, so radius 10 with edges of 12 and 30 gives m = 10,
        // above 6, and r becomes 6.
        double a = std::acos(c);
        double k = std::tan(a / 2);
        double m = radius * k, r = radius;
        if (m > v / 2) {
            r = (v / 2) / k;
            m = v / 2;
        }
        if (m > w / 2) r = (w / 2) / k;
        if (t > r) {
            result.push_back(p);
            continue;
        }
        // Bisector toward the inside of the turn, long enough to reach the center at r.
        double bx = ex - ux, by = ey - uy;
        // The bisector has length 2 sin(a/2), so dividing by this leaves 1/cos(a/2), the distance
        // to the center for r = 1.
        double scale = std::sqrt(bx * bx + by * by) * std::cos(a / 2);
        double dx = bx / scale, dy = by / scale;
        double cx = px + r * dx, cy = py + r * dy;
        // Directions from the center to the two touching points, in units of r. Going right and
        // then up gives -90 and 0 degrees.
        double b0 = std::atan2(-uy * k - dy, -ux * k - dx);
        double b1 = std::atan2(ey * k - dy, ex * k - dx);
        double sweep = b1 - b0;
        // Takes the short way round: 170 to -100 degrees is first -270, then 90.
        if (sweep > std::numbers::pi) sweep -= 2 * std::numbers::pi;
        else if (sweep < -std::numbers::pi) sweep += 2 * std::numbers::pi;
        // Two points at least, so both ends of the arc are emitted and count - 1 is never zero.
        uint64_t count = std::max<uint64_t>(2, arc_num_points(sweep, r, tolerance));
        for (uint64_t j = 0; j < count; ++j) {
            double b = static_cast<double>(j) * sweep / static_cast<double>(count - 1) + b0;
            result.push_back({round_to_int64(r * std::cos(b) + cx), round_to_int64(std::sin(b) * r + cy)});
        }
    }
    // Arcs of neighbouring corners meeting at an edge's midpoint share a point.
    remove_repeated_vertices(result);
    contour.swap(result);
}

uint64_t Polygon::remove_collinear() {
    uint64_t removed = contour_remove_collinear(outer_);
    if (extra_)
        for (Contour& hole : extra_->holes) removed += contour_remove_collinear(hole);
    // Points inside straight runs never change the measures, but a removed
    // turn-back spike shortens the perimeter and may shrink the boxes.
    if (removed > 0) {
        bounds_valid_ = false;
        // The contours that are left may no longer be what a snap keeps.
        grid_ = 0;
        if (extra_) {
            extra_->perimeter_valid = false;
            extra_->hole_boxes.clear();
        }
        release_empty_extra();
    }
    return removed;
}

void Polygon::fillet(int64_t radius, const Settings& settings, ErrorHandler& error) {
    if (radius <= 0) return;
    Contour outer_before = outer_;
    contour_fillet(outer_, static_cast<double>(radius), settings.tolerance);
    if (holes().empty()) {
        snap_to_grid(settings.grid);
        return;
    }
    // The polygon as it was, measures included, for a fillet that fails.
    Polygon before(*this);
    before.outer_.swap(outer_before);
    for (Contour& hole : extra_->holes) contour_fillet(hole, static_cast<double>(radius), settings.tolerance);
    if (normalize(settings.grid)) {
        snap_to_grid(settings.grid);
        return;
    }
    outer_.swap(before.outer_);
    extra_ = std::move(before.extra_);
    bounds_valid_ = before.bounds_valid_;
    grid_ = before.grid_;
    bounds_ = before.bounds_;
    error.warning("Fillet radius invalidated polygon holes; polygon unchanged.");
}

}  // namespace zelk
