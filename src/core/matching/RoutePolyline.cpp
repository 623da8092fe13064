/*
 * Reduces a chained route to a short list of corner points in µm and answers geometric questions
 * about such lists. route_polyline builds the points from the chain that route_pieces delivers;
 * the straight runs and the grid-snapped waypoints are then derived from the points alone. The box
 * tests are coarse clearance checks on the same coordinates. Nothing here keeps state between
 * calls.
 */
#include "matching/RoutePolyline.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "component/Component.hpp"
#include "matching/RoutePieces.hpp"
#include "object/Units.hpp"

namespace zelk {

bool route_polyline(const Component& route, Polyline& polyline, const Settings& settings) {
    std::vector<RoutePiece> pieces;
    if (!route_pieces(route, pieces, settings)) return false;
    const Port& start = *route.ports.at("P0");
    const Port& end = *route.ports.at("P1");
    Polyline points;
    points.reserve(2 * pieces.size() + 2);
    points.push_back({{to_user_units(static_cast<double>(start.center[0])),
                       to_user_units(static_cast<double>(start.center[1]))}});
    for (const RoutePiece& piece : pieces) {
        const PieceGeometry g(piece);
        // Straight pieces add no point, because the line between the neighbouring points already
        // covers them.
        if (!g.displaced()) continue;
        double a1 = std::fmod(piece.entry->input_direction, 360.0);
        if (a1 < 0) a1 += 360.0;
        // A cosine above 0.5 in size means within 60° of the x axis either way, so 0° and 180°
        // both count as along x.
        const bool along_x = std::fabs(std::cos(std::numbers::pi * a1 / 180)) > 0.5;
        if (g.opposed()) {
            if (along_x) {
                // An S-bend from (0, 0) to (10, 4) entered along x gets the corners (5, 0) and (5,
                // 4).
                const double xm = (g.x1 + g.x2) / 2;
                points.push_back({{xm, g.y1}});
                points.push_back({{xm, g.y2}});
            } else {
                const double ym = (g.y1 + g.y2) / 2;
                points.push_back({{g.x1, ym}});
                points.push_back({{g.x2, ym}});
            }
        } else {
            // A quarter turn from (0, 0) to (10, 10) entered along x gets the single corner (10,
            // 0), where its end tangents cross.
            points.push_back(along_x ? Vec2{{g.x2, g.y1}} : Vec2{{g.x1, g.y2}});
        }
    }
    points.push_back(
        {{to_user_units(static_cast<double>(end.center[0])), to_user_units(static_cast<double>(end.center[1]))}});
    Polyline kept;
    kept.reserve(points.size());
    // The distance is taken from the last point kept, so a series of tiny steps cannot pile up
    // unnoticed.
    for (const Vec2& p : points)
        if (kept.empty() || std::hypot(p[0] - kept.back()[0], p[1] - kept.back()[1]) > 1e-6) kept.push_back(p);
    polyline = std::move(kept);
    return true;
}

std::vector<StraightRun> polyline_straight_runs(const Polyline& polyline) {
    std::vector<StraightRun> runs;
    for (size_t i = 0; i + 1 < polyline.size(); ++i) {
        const Vec2& p = polyline[i];
        const Vec2& q = polyline[i + 1];
        const double dx = std::fabs(q[0] - p[0]), dy = std::fabs(q[1] - p[1]);
        int32_t axis;
        // From (0, 0), a segment to (30, 10) is a run on axis 0 because 10 <= 30 / 3, while one to
        // (30, 11) is skipped.
        if (dx > 1e-6 && dy <= dx / 3)
            axis = 0;
        else if (dy > 1e-6 && dx <= dy / 3)
            axis = 1;
        else
            continue;
        const size_t along = static_cast<size_t>(axis), across = 1 - along;
        StraightRun run;
        run.segment = i;
        run.axis = axis;
        // The cross values follow their own ends: (30, 10) to (0, 0) gives low 0, high 30,
        // cross_at_low 0 and cross_at_high 10.
        const bool forward = p[along] <= q[along];
        run.low = forward ? p[along] : q[along];
        run.high = forward ? q[along] : p[along];
        run.cross_at_low = forward ? p[across] : q[across];
        run.cross_at_high = forward ? q[across] : p[across];
        run.cross = (p[across] + q[across]) / 2;
        run.length = run.high - run.low;
        runs.push_back(run);
    }
    return runs;
}

Polyline snap_points_to_grid(const Polyline& points, const Settings& settings) {
    const double g = to_user_units(static_cast<double>(settings.grid));
    Polyline out(points);
    for (Vec2& p : out)
        for (size_t i = 0; i < 2; ++i) p[i] = std::nearbyint(p[i] / g) * g;
    return out;
}

Polyline polyline_waypoints(const Polyline& polyline, double min_length, const Settings& settings) {
    Polyline midpoints;
    for (size_t i = 0; i + 1 < polyline.size(); ++i) {
        const Vec2& p = polyline[i];
        const Vec2& q = polyline[i + 1];
        if (std::hypot(q[0] - p[0], q[1] - p[1]) >= min_length)
            midpoints.push_back({{(p[0] + q[0]) / 2, (p[1] + q[1]) / 2}});
    }
    return snap_points_to_grid(midpoints, settings);
}

bool box_hits_boxes(const BoxUm& box, const std::vector<BoxUm>& boxes) {
    for (const BoxUm& o : boxes)
        if (o.max[0] > box.min[0] && box.max[0] > o.min[0] && o.max[1] > box.min[1] && box.max[1] > o.min[1])
            return true;
    return false;
}

// Exact for segments along an axis but cautious for slanted ones: (0, 0) to (10, 10) meets a box
// spanning 8 to 9 in x and 0 to 1 in y.
bool segment_meets_box(const Vec2& p, const Vec2& q, const BoxUm& box) {
    return !(box.min[0] > std::max(p[0], q[0])) && !(std::min(p[0], q[0]) > box.max[0]) &&
           !(box.min[1] > std::max(p[1], q[1])) && std::min(p[1], q[1]) <= box.max[1];
}

bool polyline_meets_box(const Polyline& polyline, const BoxUm& box) {
    for (size_t i = 0; i + 1 < polyline.size(); ++i)
        if (segment_meets_box(polyline[i], polyline[i + 1], box)) return true;
    return false;
}

}  // namespace zelk
