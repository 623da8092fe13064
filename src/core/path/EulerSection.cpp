/*
 * Evaluates a bend whose curvature can ramp up from zero, hold over a circular middle and fall
 * again as a mirror image. The constructors all lead to derive, which turns radius, angles and
 * fraction into a normalised half bend plus its scale and start direction; spine_point reads
 * these, so derive must run first. transform edits the placement and the stored inputs side by
 * side without deriving again, and endpoint_delta holds the gap between natural and wanted end.
 */
#include "path/EulerSection.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry/Transform.hpp"
#include "object/Fresnel.hpp"

namespace zelk {

namespace {

constexpr double to_radians = std::numbers::pi / 180.0;
constexpr double two_over_pi = 0.6366197723675814;

Vec2 as_double(const Point& p) { return {static_cast<double>(p[0]), static_cast<double>(p[1])}; }

Vec2 rotated(const Vec2& p, double degrees) { return transform_vector(p, {0.0, 0.0}, degrees, 1.0, false); }

// Product truncated toward zero, kept inside the 64-bit range.
int64_t scaled_radius(int64_t radius, double factor) {
    // NaN is tested first because it fails both comparisons below. The limit literals round to
    // plus and minus 2^63, so whatever reaches the cast fits; a radius of 3 times 2.5 gives 7.
    double r = static_cast<double>(radius) * factor;
    if (std::isnan(r)) return 0;
    if (r >= 9223372036854775807.0) return INT64_MAX;
    if (r <= -9223372036854775807.0) return INT64_MIN;
    return static_cast<int64_t>(r);
}

}  // namespace

EulerPathSection::EulerPathSection(int64_t radius_eff_, uint32_t min_evals_, uint32_t max_evals_,
                                   std::shared_ptr<PathInterpolator> width_,
                                   std::shared_ptr<PathInterpolator> offset_, const Vec2& endpoint_delta_,
                                   const Vec2& origin_, double initial_angle_, double final_angle_,
                                   double euler_fraction_, ErrorHandler& error)
    : PathSection(euler, 1.0, 5, min_evals_, max_evals_, std::move(width_), std::move(offset_)),
      endpoint_delta(endpoint_delta_),
      origin(origin_),
      radius_eff(radius_eff_),
      initial_angle(initial_angle_),
      final_angle(final_angle_),
      euler_fraction(euler_fraction_) {
    derive(error);
}

EulerPathSection::EulerPathSection(const Point& origin_, int64_t radius_eff_, double initial_angle_,
                                   double final_angle_, double euler_fraction_, uint32_t min_evals_,
                                   uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                                   std::shared_ptr<PathInterpolator> offset_, ErrorHandler& error)
    : EulerPathSection(radius_eff_, min_evals_, max_evals_, std::move(width_), std::move(offset_), {0.0, 0.0},
                       as_double(origin_), initial_angle_, final_angle_, euler_fraction_, error) {}

EulerPathSection::EulerPathSection(const Point& endpoint, const Point& origin_, int64_t radius_eff_,
                                   double initial_angle_, double final_angle_, double euler_fraction_,
                                   uint32_t min_evals_, uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                                   std::shared_ptr<PathInterpolator> offset_, ErrorHandler& error)
    : EulerPathSection(origin_, radius_eff_, initial_angle_, final_angle_, euler_fraction_, min_evals_, max_evals_,
                       std::move(width_), std::move(offset_), error) {
    // endpoint_delta is still zero here, so this evaluation yields the natural end. The gap to the
    // requested endpoint is later spread along the bend in proportion to u.
    Vec2 end, gradient;
    spine_point(1.0, end, gradient, error);
    endpoint_delta = as_double(endpoint) - end;
}

bool EulerPathSection::derive(ErrorHandler& error) {
    // Two passes at most: the second one, circular, only fails for a radius
    // that is not positive, and then no bend exists to retry for.
    for (int pass = 0; pass < 2; ++pass) {
        double p = std::clamp(euler_fraction, 0.0, 1.0);
        if (std::isnan(euler_fraction)) p = 0.0;
        euler_fraction = p;
        clockwise = initial_angle > final_angle;
        // Travel runs a quarter turn ahead of the radius angle, or behind it when clockwise: a
        // bend from 0 to 90 degrees starts towards 90, stored sine first as {1, 0}.
        double direction = (initial_angle + (clockwise ? -90.0 : 90.0)) * to_radians;
        start_direction = {std::sin(direction), std::cos(direction)};
        double h = std::abs(final_angle - initial_angle) * 0.5;
        double half_turn = h * to_radians;
        half_turn_offset = h - 90.0;
        clothoid_angle = half_turn * p;
        const double a = clothoid_angle;
        // A clothoid turns by pi s^2 / 2 with curvature pi s, so this radius matches the curvature
        // at the spiral's end. A 90 degree turn with fraction 0.5 has a = 0.393, arc_radius 0.637,
        // clothoid_length 0.5 and normalized_length 1.5: spiral up to u = 1/3, arc up to 2/3.
        arc_radius = p > 0.0 ? 1.0 / std::sqrt(2.0 * std::numbers::pi * a) : static_cast<double>(radius_eff);
        clothoid_length = std::sqrt(a * two_over_pi);
        normalized_length = 2.0 * ((1.0 - p) * arc_radius * half_turn + clothoid_length);
        FresnelValues f = fresnel_integrals(clothoid_length);
        arc_start = {f.c - arc_radius * std::sin(a), f.s - arc_radius * (1.0 - std::cos(a))};
        arc_middle = arc_start + arc_radius * Vec2{std::sin(half_turn), 1.0 - std::cos(half_turn)};
        // Radius of the circular bend that joins the same ends with the same tangents, before
        // scaling. For a plain arc it is R (1 - cos h) + R sin h / tan h = R.
        double reff = arc_middle[1] + arc_middle[0] / std::tan(half_turn);
        if (!(reff <= 0.0)) {
            scale_factor = p > 0.0 ? static_cast<double>(radius_eff) / reff : 1.0;
            return pass == 0;
        }
        error.error(
            "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value.");
        euler_fraction = 0.0;
    }
    scale_factor = 1.0;
    return false;
}

std::shared_ptr<PathSection> EulerPathSection::clone(int64_t) const {
    ErrorHandler ignored;
    return std::make_shared<EulerPathSection>(radius_eff, min_evals, max_evals, copied_profile(width),
                                              copied_profile(offset), endpoint_delta, origin, initial_angle,
                                              final_angle, euler_fraction, ignored);
}

void EulerPathSection::spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler&) {
    // Both halves are computed on the first one: u = 0.75 takes the point at 0.25 and mirrors it
    // below.
    const double v = u <= 0.5 ? u : 1.0 - u;
    const double s = v * normalized_length;
    Vec2 q, d;
    if (s <= clothoid_length) {
        FresnelValues f = fresnel_integrals(s);
        q = {f.c, f.s};
        d = {f.cos_value, f.sin_value};
    } else {
        double phi = (s - clothoid_length) / arc_radius + clothoid_angle;
        double sp = std::sin(phi), cp = std::cos(phi);
        q = arc_start + arc_radius * Vec2{sp, 1.0 - cp};
        d = {cp, sp};
    }
    if (u > 0.5) {
        // Second half: the first half mirrored across the bisector through the middle.
        Vec2 r = rotated(q - arc_middle, -half_turn_offset);
        r[1] = -r[1];
        q = arc_middle + rotated(r, half_turn_offset);
        Vec2 e = rotated(d, -half_turn_offset);
        e[1] = -e[1];
        // Mirroring yields the first half walked backwards, hence the minus. In a 90 degree turn
        // the start tangent {1, 0} mirrors to {0, -1} and leaves as {0, 1}.
        d = -rotated(e, half_turn_offset);
    }
    // The flip has to precede the rotation by start_direction, while the bend still leaves along
    // +x; later it would mirror about the wrong axis.
    if (clockwise) {
        q[1] = -q[1];
        d[1] = -d[1];
    }
    const double sn = start_direction[0], cs = start_direction[1];
    Vec2 local = scale_factor * q;
    position = origin + Vec2{cs * local[0] - sn * local[1], sn * local[0] + cs * local[1]} + u * endpoint_delta;
    Vec2 tangent = (scale_factor * normalized_length) * d;
    gradient = {cs * tangent[0] - sn * tangent[1], sn * tangent[0] + cs * tangent[1]};
}

void EulerPathSection::transform(const Point& translation, bool x_reflection, double rotation_angle,
                                 double scaling, int64_t) {
    ErrorHandler ignored;
    Vec2 end, gradient;
    // The end is taken before any member changes and then carried through the same steps as the
    // origin.
    spine_point(1.0, end, gradient, ignored);
    if (x_reflection) {
        // Negating both angles swaps their order, so the flag flips too: 0 to 90 counter-clockwise
        // becomes 0 to -90 clockwise.
        clockwise = !clockwise;
        initial_angle = -initial_angle;
        final_angle = -final_angle;
        origin[1] = -origin[1];
        start_direction[0] = -start_direction[0];
        end[1] = -end[1];
    }
    if (scaling != 1.0) {
        end *= scaling;
        scale_factor *= scaling;
        origin *= scaling;
        radius_eff = scaled_radius(radius_eff, scaling);
    }
    if (rotation_angle != 0.0) {
        initial_angle += rotation_angle;
        final_angle += rotation_angle;
        origin = rotated(origin, rotation_angle);
        end = rotated(end, rotation_angle);
        double direction = std::atan2(start_direction[0], start_direction[1]) + rotation_angle * to_radians;
        start_direction = {std::sin(direction), std::cos(direction)};
    }
    if (translation != Point{0, 0}) {
        origin += as_double(translation);
        end += as_double(translation);
    }
    // Cleared first, because spine_point adds endpoint_delta and the old correction would enter
    // the measurement of the new natural end.
    endpoint_delta = {0.0, 0.0};
    Vec2 reached;
    spine_point(1.0, reached, gradient, ignored);
    endpoint_delta = end - reached;
}

}  // namespace zelk
