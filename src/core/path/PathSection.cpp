#include "path/PathSection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "geometry/Transform.hpp"
#include "path/ArcSection.hpp"
#include "path/BezierSection.hpp"
#include "path/EulerSection.hpp"
#include "path/ParametricSection.hpp"
#include "path/SegmentSection.hpp"

namespace zelk {

namespace {

constexpr double equal_tolerance = 1e-16;

bool close(double a, double b) { return std::abs(a - b) < equal_tolerance; }

// A section never holds an empty profile, so evaluation needs no checks.
std::shared_ptr<PathInterpolator> or_zero(std::shared_ptr<PathInterpolator> profile) {
    if (!profile) return std::make_shared<ConstantPathInterpolator>(0);
    return profile;
}

}  // namespace

PathSection::PathSection(int32_t variant_, double size_, uint64_t natural_points, uint32_t min_evals_,
                         uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                         std::shared_ptr<PathInterpolator> offset_)
    : width(or_zero(std::move(width_))),
      offset(or_zero(std::move(offset_))),
      size(size_),
      variant(variant_),
      min_evals(min_evals_),
      max_evals(max_evals_) {
    uint32_t profile_evals = std::max(width->min_evals, offset->min_evals);
    uint32_t natural = static_cast<uint32_t>(natural_points) * profile_evals;
    min_evals = std::max(min_evals, natural);
}

PathSection::~PathSection() = default;

void PathSection::own_profiles() {
    // Only constant profiles are shared; the copy keeps a fractional value
    // that clone would truncate.
    auto own = [](std::shared_ptr<PathInterpolator>& profile) {
        if (profile.use_count() > 1 && profile->variant == PathInterpolator::constant)
            profile = std::make_shared<ConstantPathInterpolator>(static_cast<const ConstantPathInterpolator&>(*profile));
    };
    own(width);
    own(offset);
}

std::shared_ptr<PathInterpolator> PathSection::copied_profile(const std::shared_ptr<PathInterpolator>& profile) {
    // A clone goes through the integer value: shared only where that keeps
    // the value bit for bit (not -0.0, fractions or values past the range).
    if (profile->variant == PathInterpolator::constant && profile->min_evals == 1) {
        const double value = static_cast<const ConstantPathInterpolator&>(*profile).value;
        constexpr double limit = 9223372036854775807.0;
        if (value > -limit && value < limit &&
            std::bit_cast<uint64_t>(static_cast<double>(static_cast<int64_t>(value))) == std::bit_cast<uint64_t>(value))
            return profile;
    }
    return profile->clone();
}

double PathSection::curvature_from(const Vec2& a, const Vec2& b, double lo, double hi, const Vec2& g) {
    double length = std::hypot(g[0], g[1]);
    if (!(length > equal_tolerance)) return 0.0;
    double span = hi - lo;
    return ((b[1] - a[1]) / span * g[0] - (b[0] - a[0]) / span * g[1]) / (length * length * length);
}

void PathSection::evaluate(double u, double width_fraction, double offset_factor, Vec2& position, Vec2& gradient,
                           double& width_value, double& offset_value, double* curvature, ErrorHandler& error) {
    double v = u, overshoot = 0.0;
    if (u < 0.0) {
        v = 0.0;
        overshoot = u;
    } else if (u > size) {
        v = size;
        overshoot = u - size;
    }
    spine_point(v, position, gradient, error);
    double w = 0.0, dw = 0.0, o = 0.0, d_o = 0.0;
    width->evaluate(v / size, w, dw, error);
    offset->evaluate(v / size, o, d_o, error);
    if (error.has_error()) return;
    place_on_line(position, gradient, width_fraction, offset_factor, w, dw / size, o, overshoot);
    width_value = w;
    offset_value = o;
    if (!curvature) return;

    double delta = size * 1e-6;
    double lo = std::max(v - delta, 0.0), hi = std::min(v + delta, size);
    Vec2 p, a, b;
    double ww, oo;
    evaluate(lo, width_fraction, offset_factor, p, a, ww, oo, nullptr, error);
    if (error.has_error()) return;
    evaluate(hi, width_fraction, offset_factor, p, b, ww, oo, nullptr, error);
    if (error.has_error()) return;
    *curvature = curvature_from(a, b, lo, hi, gradient);
}

void PathSection::evaluate_on_grid(double u, double width_fraction, double offset_factor, Point& position,
                                   Vec2& gradient, double& width_value, double& offset_value, double* curvature,
                                   int64_t grid, ErrorHandler& error) {
    Vec2 p{0.0, 0.0};
    evaluate(u, width_fraction, offset_factor, p, gradient, width_value, offset_value, curvature, error);
    if (error.has_error()) return;
    const int64_t step = width_fraction == 0.0 ? grid / 2 : grid;
    position = {snap_to_grid(round_to_int64(p[0]), step), snap_to_grid(round_to_int64(p[1]), step)};
}

bool angles_equal_modulo_360(double a, double b) {
    double m = std::fmod(std::abs(a - b), 360.0);
    return m < equal_tolerance || 360.0 - m < equal_tolerance;
}

bool sections_equal(const PathSection& a, const PathSection& b) {
    if (&a == &b) return true;
    if (a.variant != b.variant || a.size != b.size) return false;
    if (!interpolators_equal(*a.width, *b.width) || !interpolators_equal(*a.offset, *b.offset)) return false;
    switch (a.variant) {
        case PathSection::segment: {
            const auto& p = static_cast<const SegmentPathSection&>(a);
            const auto& q = static_cast<const SegmentPathSection&>(b);
            return p.vertices == q.vertices && p.round_joins == q.round_joins &&
                   p.element_joins == q.element_joins && close(p.bevel_join_limit, q.bevel_join_limit);
        }
        case PathSection::bezier: {
            const auto& p = static_cast<const BezierPathSection&>(a);
            const auto& q = static_cast<const BezierPathSection&>(b);
            return p.controls == q.controls && p.derivative_controls == q.derivative_controls;
        }
        case PathSection::arc: {
            const auto& p = static_cast<const ArcPathSection&>(a);
            const auto& q = static_cast<const ArcPathSection&>(b);
            return close(p.radius[0], q.radius[0]) && close(p.radius[1], q.radius[1]) &&
                   close(p.center[0], q.center[0]) && close(p.center[1], q.center[1]) &&
                   close(p.endpoint_delta[0], q.endpoint_delta[0]) &&
                   close(p.endpoint_delta[1], q.endpoint_delta[1]) && close(p.initial_angle, q.initial_angle) &&
                   close(p.final_angle, q.final_angle) && angles_equal_modulo_360(p.rotation, q.rotation);
        }
        case PathSection::euler: {
            const auto& p = static_cast<const EulerPathSection&>(a);
            const auto& q = static_cast<const EulerPathSection&>(b);
            return close(p.endpoint_delta[0], q.endpoint_delta[0]) &&
                   close(p.endpoint_delta[1], q.endpoint_delta[1]) && close(p.origin[0], q.origin[0]) &&
                   close(p.origin[1], q.origin[1]) && p.radius_eff == q.radius_eff &&
                   close(p.initial_angle, q.initial_angle) && close(p.final_angle, q.final_angle) &&
                   close(p.euler_fraction, q.euler_fraction);
        }
        case PathSection::parametric: {
            const auto& p = static_cast<const ParametricPathSection&>(a);
            const auto& q = static_cast<const ParametricPathSection&>(b);
            return p.x_reflection == q.x_reflection && expressions_equal(p.expression, q.expression) &&
                   close(p.origin[0], q.origin[0]) && close(p.origin[1], q.origin[1]) &&
                   close(p.scaling, q.scaling) && angles_equal_modulo_360(p.rotation, q.rotation);
        }
        default: return false;
    }
}

}  // namespace zelk
