#pragma once
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "geometry/Contour.hpp"
#include "geometry/Vector.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "path/EvaluationMemo.hpp"
#include "path/PathInterpolator.hpp"

namespace zelk {

// Samples of one section along one lateral line: the section-local parameter
// of each sampled vertex and the step length from the previous vertex.
struct PathSamples {
    std::vector<double> parameters;
    std::vector<double> distances;
};

// One section of a path with its width and offset profiles. The section-local
// parameter runs over [0, size]; profiles see it divided by size.
//
// Lateral lines: width_fraction 0 is the centre, +0.5 the left edge, -0.5 the
// right edge; offset_factor 0 ignores the offset profile, 1 applies it.
//
// The sampling members (`discretise` and the start/end chord corrections) are
// defined in PathSampling.cpp, the text forms in PathText.cpp.
class PathSection {
public:
    enum Variant : int32_t { segment = 0, arc = 1, euler = 2, bezier = 3, parametric = 4 };

    PathSection(const PathSection&) = default;
    PathSection& operator=(const PathSection&) = delete;
    virtual ~PathSection();

    // Independent copy; the profiles are cloned too, but for a constant one
    // its clone would equal, which is shared (see own_profiles). The arc kind
    // counts its natural points within `tolerance`, as its constructors and
    // transform do.
    virtual std::shared_ptr<PathSection> clone(int64_t tolerance) const = 0;
    // The transform rule on the section's own geometry; profiles are left to the path.
    virtual void transform(const Point& translation, bool x_reflection, double rotation, double scaling,
                           int64_t tolerance) = 0;
    // Position on the lateral line at u, the gradient with respect to u, the
    // profile values and, when asked, the curvature. Parameters outside
    // [0, size] continue along the end gradient. On a profile error the
    // outputs are partly filled and must not be used. This base version is the
    // one of the curved kinds, built on `spine_point`.
    virtual void evaluate(double u, double width_fraction, double offset_factor, Vec2& position, Vec2& gradient,
                          double& width, double& offset, double* curvature, ErrorHandler& error);
    // `evaluate` with the position rounded and snapped to the grid, or to half
    // the grid on the centre line (width_fraction 0).
    virtual void evaluate_on_grid(double u, double width_fraction, double offset_factor, Point& position,
                                  Vec2& gradient, double& width, double& offset, double* curvature, int64_t grid,
                                  ErrorHandler& error);
    // Appends the sampled vertices over [u_start, u_end] to the contour and
    // their parameters and step lengths to the samples (when given): on the
    // grid, chords within the tolerance.
    virtual void discretise(Contour& contour, bool first, bool last, PathSamples* samples, const Settings& settings,
                            ErrorHandler& error, double u_start, double u_end, double width_fraction,
                            double offset_factor);
    virtual std::string repr() const = 0;
    // The bare curve without width or offset.
    virtual void spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler& error) = 0;

    // Exact copies of constant profiles that other sections hold as well,
    // before a profile is changed in place.
    void own_profiles();

    // First and last chord corrections of a path's centre line or spine.
    void guarantee_start_gradient(Contour& contour, const Vec2& start_gradient, PathSamples* samples,
                                  const Settings& settings, ErrorHandler& error, double u1, double offset_factor);
    void guarantee_end_gradient(Contour& contour, PathSamples* samples, const Settings& settings,
                                ErrorHandler& error, double u_prev, double offset_factor);

    // Common tail of the evaluations: moves the spine point (position S,
    // gradient D) onto the lateral line with the profile values and the width
    // derivative per unit of u, then continues by `overshoot` along the gradient.
    static void place_on_line(Vec2& position, Vec2& gradient, double width_fraction, double offset_factor,
                              double width_value, double width_slope, double offset_value, double overshoot) {
        place_on_line(position, gradient, width_fraction, offset_factor, width_value, width_slope, offset_value,
                      overshoot, unit_normal);
    }
    // The same with the normal from `normal_of` (as unit_normal gives it).
    template <typename NormalOf>
    static void place_on_line(Vec2& position, Vec2& gradient, double width_fraction, double offset_factor,
                              double width_value, double width_slope, double offset_value, double overshoot,
                              NormalOf&& normal_of) {
        const Vec2 d = gradient;
        const Vec2 normal = normal_of(d);
        position += (offset_factor * offset_value) * normal;
        gradient = d + (width_fraction * width_slope) * normal;
        position += (width_fraction * width_value) * normal + overshoot * gradient;
    }

    // The 4-byte members last: a derived section places its flags in the
    // tail padding rather than after a padded base.
    std::shared_ptr<PathInterpolator> width;
    std::shared_ptr<PathInterpolator> offset;
    double size;
    int32_t variant;
    uint32_t min_evals;
    uint32_t max_evals;

protected:
    // min_evals becomes at least natural_points times the larger profile
    // min_evals (unsigned 32-bit arithmetic).
    PathSection(int32_t variant_, double size_, uint64_t natural_points, uint32_t min_evals_, uint32_t max_evals_,
                std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_);

    // Curvature of the lateral line from gradients at lo and hi about G.
    static double curvature_from(const Vec2& a, const Vec2& b, double lo, double hi, const Vec2& g);

    // The profile a clone holds: a placed copy of a path would otherwise
    // make two profile objects per section.
    static std::shared_ptr<PathInterpolator> copied_profile(const std::shared_ptr<PathInterpolator>& profile);
};

// Same kind, size, profiles and geometry; min_evals and max_evals are ignored.
bool sections_equal(const PathSection& a, const PathSection& b);

// Whether two angles in degrees agree modulo 360 within 1e-16.
bool angles_equal_modulo_360(double a, double b);

}  // namespace zelk
