#pragma once
// Tracks of the electrical router, straight runs of metal that routes follow
// (horizontal, vertical or at 45 degrees), and the small geometry shared by
// the router's stages: outlines of segments and tracks grown by a margin,
// the nearness of a track to a box, polyline lengths and grid rounding.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "geometry/Box.hpp"
#include "geometry/Contour.hpp"
#include "geometry/Polygon.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

inline constexpr double sqrt2 = 1.4142135623730951;

struct RoutingTrack {
    // Horizontal and vertical tracks: the metal footprint (the run along the
    // track, the line ± half the width across). Diagonal ones: the box of the
    // centre line.
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The mesh cell the track was laid in.
    int64_t cell = 0;
    uint64_t layer = 0;
    // The line: y (kind 0), x (kind 1), x - y (kind 2), x + y (kind 3).
    int64_t offset = 0;
    // 0 horizontal, 1 vertical, 2 rising diagonal, 3 falling diagonal.
    uint64_t kind = 0;

    Point start() const noexcept;
    Point end() const noexcept;
    Bounds box() const noexcept { return Bounds{{x0, y0}, {x1, y1}}; }
    bool diagonal() const noexcept { return kind >= 2; }
    // The coordinate of a point across the track's line, compared with `offset`.
    int64_t line_of(const Point& p) const noexcept;
    // Where a straight track enters a conductor, nearest to `reference`
    // along it: the middle of the nearest piece of the track's box on the
    // conductor, on the track's line. False for a diagonal track or no piece.
    bool join_point(const std::vector<Polygon>& conductor, const Point& reference, Point& point,
                    const Settings& settings) const;
};

using Outline = std::array<Point, 4>;

// A segment's rectangle grown by `margin`: axis-parallel, or a 45-degree band
// extended past both ends.
Outline segment_outline(const Point& p0, const Point& p1, int64_t margin);
// A straight track's box (no margin), or a diagonal's segment outline.
Outline track_outline(const RoutingTrack& track, int64_t margin);
// Whether a track comes within `clearance` of the box (straight tracks:
// their extent overlaps it, clearance unused).
bool track_near_box(const RoutingTrack& track, int64_t clearance, const Bounds& box, int64_t grid);
// Separating axes y, x, x - y, x + y: overlap with positive extent on all four.
bool outlines_overlap(const Outline& a, const Outline& b) noexcept;
// (orthogonal length, diagonal run) of a 45-degree polyline; its length is
// the first plus sqrt2 times the second.
std::pair<int64_t, int64_t> polyline_lengths(const std::vector<Point>& points);
// a · b >= 0, exactly.
bool dot_non_negative(const Point& a, const Point& b) noexcept;
// Drops points equal to the one kept before them, then a closing point.
void normalize_contour(Contour& contour);
// Nearest multiple of `modulus`, halves upward.
int64_t round_to_grid(int64_t value, int64_t modulus) noexcept;
// Repeated points and middle points of collinear triples removed until none
// is left.
void simplify_polyline(std::vector<Point>& points);

// Closed boxes that overlap with positive area (touching is not enough).
inline bool boxes_overlap(const Bounds& a, const Bounds& b) noexcept {
    return a.min[0] < b.max[0] && b.min[0] < a.max[0] && a.min[1] < b.max[1] && b.min[1] < a.max[1];
}

// The polygon of a box as a rectangle of rotation 0 converts it: centre and
// half sizes by integer division, corners snapped to the grid.
Polygon box_polygon(const Bounds& box, const Settings& settings, ErrorHandler& error);

}  // namespace zelk
