/*
 * Turns a parameter along a polyline into a position, direction, width and offset, and copies and
 * transforms the vertices behind it. A section parameter is first split into a piece and a
 * parameter within it; the piece evaluation then clamps that parameter, reads the profiles and
 * places the point beside the line. The grid variant rounds the result and handles element corners
 * separately. The profiles span the whole section rather than one piece, so piece parameters are
 * converted before a profile is read. Failures are reported through the error handler, and results
 * count only while it holds no error.
 */
#include "path/SegmentSection.hpp"

#include <algorithm>
#include <cmath>

#include "geometry/Transform.hpp"

namespace zelk {

namespace {

Vec2 as_double(const Point& p) { return {static_cast<double>(p[0]), static_cast<double>(p[1])}; }

}  // namespace

// The base is initialised before the members, so both calls to vertices_.size() still see the full
// contour before it is moved from. Three vertices give a size of 2.
SegmentPathSection::SegmentPathSection(Contour vertices_, double bevel_join_limit_, bool round_joins_,
                                       uint32_t min_evals_, uint32_t max_evals_,
                                       std::shared_ptr<PathInterpolator> width_,
                                       std::shared_ptr<PathInterpolator> offset_)
    : PathSection(segment, static_cast<double>(vertices_.size()) - 1.0, vertices_.size(), min_evals_, max_evals_,
                  std::move(width_), std::move(offset_)),
      round_joins(round_joins_),
      vertices(std::move(vertices_)),
      bevel_join_limit(bevel_join_limit_) {}

std::shared_ptr<PathSection> SegmentPathSection::clone(int64_t) const {
    auto copy = std::make_shared<SegmentPathSection>(vertices, bevel_join_limit, round_joins, min_evals, max_evals,
                                                     copied_profile(width), copied_profile(offset));
    // The constructor takes no element_joins, so the flag is copied by hand; without this line a
    // clone would draw its corners differently. repeat_free stays at 0 in the copy, which only
    // means its points are checked again.
    copy->element_joins = element_joins;
    return copy;
}

void SegmentPathSection::transform(const Point& translation, bool x_reflection, double rotation, double scaling,
                                   int64_t) {
    transform_points_in_place(vertices, translation, rotation, scaling, x_reflection);
    // Rounding can make neighbours equal.
    repeat_free = 0;
}

// With three vertices, size is 2: u = 1.25 gives piece 1 at t = 0.25, u = -0.5 gives piece 0 at t
// = -0.5, and u = 2.5 gives piece 1 at t = 1.5.
void SegmentPathSection::lookup(double u, size_t& piece, double& t) const noexcept {
    if (u < 0.0) {
        piece = 0;
        t = u;
    } else if (u < size) {
        piece = static_cast<size_t>(u);
        t = u - static_cast<double>(piece);
    } else {
        // u equal to size belongs to the end of the last piece, t = 1, as no piece starts at the
        // last vertex. With fewer than two vertices the subtraction would wrap around, so the
        // piece is 0 and callers must check the vertex count themselves.
        piece = vertices.size() >= 2 ? vertices.size() - 2 : 0;
        t = u - static_cast<double>(piece);
    }
}

void SegmentPathSection::spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler&) {
    // A section too short to have a direction yields its only vertex, or the origin when empty,
    // with a zero gradient and no error, unlike evaluate_piece.
    if (vertices.size() < 2) {
        position = vertices.empty() ? Vec2{0.0, 0.0} : as_double(vertices[0]);
        gradient = {0.0, 0.0};
        return;
    }
    size_t i;
    double t;
    lookup(u, i, t);
    Vec2 p = as_double(vertices[i]), q = as_double(vertices[i + 1]);
    Vec2 d = q - p;
    // Outside the piece the line is continued from the nearer end: t = 1.5 lies half a piece
    // beyond q. Inside, the weighted form meets p and q exactly at 0 and 1.
    if (t < 0.0)
        position = p + t * d;
    else if (t > 1.0)
        position = q + (t - 1.0) * d;
    else
        position = (1.0 - t) * p + t * q;
    gradient = d;
}

bool SegmentPathSection::evaluate_clamped(size_t piece, double v, double overshoot, double width_fraction,
                                          double offset_factor, Vec2& position, Vec2& gradient, double& width_value,
                                          double& offset_value, ErrorHandler& error) {
    // The profiles run from 0 to 1 over the section: the middle of piece 1 of 2 reads them at (1 +
    // 0.5) / 2 = 0.75.
    double profile_t = (static_cast<double>(piece) + v) / size;
    double w = 0.0, dw = 0.0, o = 0.0, d_o = 0.0;
    width->evaluate(profile_t, w, dw, error);
    offset->evaluate(profile_t, o, d_o, error);
    if (error.has_error()) return false;
    Vec2 p = as_double(vertices[piece]), q = as_double(vertices[piece + 1]);
    position = (1.0 - v) * p + v * q;
    gradient = q - p;
    // One step of v moves the profile parameter by 1 / size, so the width's slope is divided by
    // size to match the gradient, which is per piece.
    place_on_line(position, gradient, width_fraction, offset_factor, w, dw / size, o, overshoot);
    width_value = w;
    offset_value = o;
    return true;
}

void SegmentPathSection::evaluate_piece(size_t piece, double t, double width_fraction, double offset_factor,
                                        Vec2& position, Vec2& gradient, double& width_value, double& offset_value,
                                        double* curvature, ErrorHandler& error) {
    if (vertices.size() < 2 || piece + 1 >= vertices.size()) {
        error.error("Segment path section without the requested piece.");
        return;
    }
    // The profiles are read at the clamped parameter, so beyond an end they keep the value they
    // have there; t = 1.25 becomes v = 1 with an overshoot of 0.25.
    double v = t, overshoot = 0.0;
    if (t < 0.0) {
        v = 0.0;
        overshoot = t;
    } else if (t > 1.0) {
        v = 1.0;
        overshoot = t - 1.0;
    }
    if (!evaluate_clamped(piece, v, overshoot, width_fraction, offset_factor, position, gradient, width_value,
                          offset_value, error))
        return;
    if (!curvature) return;

    double c;
    // A profile whose factor is 0 has no effect on the point, so it may vary. If whatever remains
    // is constant, the edge runs parallel to the piece and its curvature is 0.
    bool straight = (width_fraction == 0.0 || width->constant_value(c)) &&
                    (offset_factor == 0.0 || offset->constant_value(c));
    if (straight) {
        *curvature = 0.0;
        return;
    }
    // The curvature comes from the gradients on both sides of v. The step is a millionth of the
    // profiles' range, expressed in the piece parameter. At an end of the piece the clamping makes
    // the difference one-sided, so the neighbouring piece is not read.
    double delta = size * 1e-6;
    double lo = std::max(v - delta, 0.0), hi = std::min(v + delta, 1.0);
    Vec2 p, a, b;
    double ww, oo;
    if (!evaluate_clamped(piece, lo, 0.0, width_fraction, offset_factor, p, a, ww, oo, error)) return;
    if (!evaluate_clamped(piece, hi, 0.0, width_fraction, offset_factor, p, b, ww, oo, error)) return;
    *curvature = curvature_from(a, b, lo, hi, gradient);
}

void SegmentPathSection::evaluate(double u, double width_fraction, double offset_factor, Vec2& position,
                                  Vec2& gradient, double& width_value, double& offset_value, double* curvature,
                                  ErrorHandler& error) {
    size_t i = 0;
    double t = 0.0;
    lookup(u, i, t);
    evaluate_piece(i, t, width_fraction, offset_factor, position, gradient, width_value, offset_value, curvature,
                   error);
}

// The position is written only on success; after an error the caller's point keeps its old value.
void SegmentPathSection::evaluate_piece_on_grid(size_t piece, double t, double width_fraction, double offset_factor,
                                                Point& position, Vec2& gradient, double& width_value,
                                                double& offset_value, double* curvature, int64_t grid,
                                                ErrorHandler& error) {
    Vec2 p{0.0, 0.0};
    if (element_joins && width_fraction != 0.0 && element_snaps_edges(piece)) {
        // The edge point needs the piece's start only: constant profiles give
        // the same gradient, width and offset anywhere along the piece.
        p = snapped_edge_point(piece, t, width_fraction, offset_factor, grid, gradient, width_value, offset_value,
                               curvature, error);
        if (!error.has_error()) position = element_point_on_grid(p, grid);
        return;
    }
    evaluate_piece(piece, t, width_fraction, offset_factor, p, gradient, width_value, offset_value, curvature, error);
    if (error.has_error()) return;
    if (element_joins && width_fraction != 0.0) {
        // Edges as a layout element draws them.
        if (element_snaps_edges(piece)) p = element_edge_point(piece, t, width_fraction, offset_factor, grid, error);
        if (!error.has_error()) position = element_point_on_grid(p, grid);
        return;
    }
    // The spine snaps to half the grid and edges to the full grid: with a grid of 10, the steps
    // are 5 and 10.
    const int64_t step = width_fraction == 0.0 ? grid / 2 : grid;
    position = {snap_to_grid(round_to_int64(p[0]), step), snap_to_grid(round_to_int64(p[1]), step)};
}

}  // namespace zelk
