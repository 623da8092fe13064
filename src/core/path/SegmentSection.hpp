#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "geometry/Contour.hpp"
#include "path/PathSection.hpp"

namespace zelk {

// Polyline section; piece i runs from vertex i to vertex i + 1 and the
// section-local parameter's integer part selects the piece.
class SegmentPathSection : public PathSection {
public:
    // size = vertices - 1; at least two vertices are needed for evaluation.
    SegmentPathSection(Contour vertices_, double bevel_join_limit_, bool round_joins_, uint32_t min_evals_,
                       uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                       std::shared_ptr<PathInterpolator> offset_);

    std::shared_ptr<PathSection> clone(int64_t tolerance) const override;
    void transform(const Point& translation, bool x_reflection, double rotation, double scaling,
                   int64_t tolerance) override;
    void evaluate(double u, double width_fraction, double offset_factor, Vec2& position, Vec2& gradient,
                  double& width, double& offset, double* curvature, ErrorHandler& error) override;
    void discretise(Contour& contour, bool first, bool last, PathSamples* samples, const Settings& settings,
                    ErrorHandler& error, double u_start, double u_end, double width_fraction,
                    double offset_factor) override;
    std::string repr() const override;
    void spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler& error) override;

    // Piece and piece parameter of a section-local parameter; t runs past
    // [0, 1] only before the first and after the last piece.
    void lookup(double u, size_t& piece, double& t) const noexcept;
    // Evaluation on one piece at piece parameter t, extrapolated linearly
    // outside [0, 1]; the samplers use it to meet neighbouring pieces.
    void evaluate_piece(size_t piece, double t, double width_fraction, double offset_factor, Vec2& position,
                        Vec2& gradient, double& width, double& offset, double* curvature, ErrorHandler& error);
    void evaluate_piece_on_grid(size_t piece, double t, double width_fraction, double offset_factor,
                                Point& position, Vec2& gradient, double& width, double& offset, double* curvature,
                                int64_t grid, ErrorHandler& error);

    // Sampling of one piece and the meeting points of neighbouring pieces
    // (PathSampling.cpp).
    void discretise_piece(Contour& contour, size_t piece, bool first, bool last, PathSamples* samples,
                          double t_start, double t_end, double width_fraction, double offset_factor,
                          const Settings& settings, ErrorHandler& error);
    void join_segments(size_t vertex, double& p, double& q, const Settings& settings, ErrorHandler& error,
                       double width_fraction, double offset_factor);
    // The corners of layout elements (element_joins, PathSampling.cpp):
    // whether the piece's edges start on the grid (a piece along an axis or a
    // diagonal, of constant profiles), a point of an edge as the element
    // measures it, that point on the grid, and where two edges meet (also
    // setting p and q).
    bool element_snaps_edges(size_t piece) const;
    // The section as an element draws it, without the vertices that lie all
    // but on a line with their neighbours (within half the grid); empty when
    // it keeps every vertex, or has no element corners.
    std::shared_ptr<SegmentPathSection> element_drawn(int64_t grid) const;
    Vec2 element_edge_point(size_t piece, double t, double width_fraction, double offset_factor, int64_t grid,
                            ErrorHandler& error);
    // element_edge_point of a piece whose edges start on the grid, with the
    // gradient, width, offset and curvature of evaluating its start.
    Vec2 snapped_edge_point(size_t piece, double t, double width_fraction, double offset_factor, int64_t grid,
                            Vec2& gradient, double& width, double& offset, double* curvature, ErrorHandler& error);
    static Point element_point_on_grid(const Vec2& x, int64_t grid);
    Vec2 element_meeting(size_t vertex, double& p, double& q, double width_fraction, double offset_factor,
                         const Settings& settings, ErrorHandler& error);

    // The flags first, in the base's tail padding.
    bool round_joins;
    // Corners drawn as the layout readers draw a path element, whatever the
    // limit: mitred up to a right angle, cut half the width beyond the vertex
    // when sharper, and on the inner side through the vertex itself where the
    // inner edges meet further back than a piece and half the width reach.
    // Set on the paths loaded from layout files; round joins take precedence.
    bool element_joins = false;
    Contour vertices;
    // How many leading vertices are known to hold no two equal neighbours:
    // the builders keep it so that merging a segment checks only the new
    // points. Anything else that changes the vertices leaves it at 0.
    size_t repeat_free = 0;
    // Fraction of the local width beyond which a miter is bevelled; negative never bevels.
    double bevel_join_limit;

private:
    // Steps 2 to 5 of the piece evaluation at a clamped piece parameter v.
    bool evaluate_clamped(size_t piece, double v, double overshoot, double width_fraction, double offset_factor,
                          Vec2& position, Vec2& gradient, double& width, double& offset, ErrorHandler& error);
};

}  // namespace zelk
