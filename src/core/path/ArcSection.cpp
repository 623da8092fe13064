/*
 * Builds, evaluates and transforms circular and elliptical arcs. The three constructors delegate
 * in a chain: the one taking an endpoint calls the one taking a start, which calls the one taking
 * the stored members. Evaluation reads the derived angles, cosine and sine rather than the degree
 * members, so update_derived must run after a change to the radii, the angles or the rotation and
 * before the next point is computed. The end correction is worked out last, from those derived
 * values.
 */
#include "path/ArcSection.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry/Arcs.hpp"
#include "geometry/Transform.hpp"

namespace zelk {

namespace {

constexpr double to_radians = std::numbers::pi / 180.0;

// At least one: a bend too short for an arc point of its own (a turn of a
// degree or two) would otherwise keep a minimum of 0 evaluations, whose
// largest step is the section over 2^32 - 1, and end in the evaluation limit.
uint64_t natural_points(double initial_angle, double final_angle, double radius_x, double radius_y,
                        int64_t tolerance) {
    // The absolute sweep makes clockwise and counter-clockwise arcs count alike, and an ellipse is
    // counted by its larger radius.
    return std::max<uint64_t>(1, arc_num_points(std::abs(final_angle - initial_angle) * to_radians,
                                                 std::max(radius_x, radius_y), tolerance));
}

Vec2 as_double(const Point& p) { return {static_cast<double>(p[0]), static_cast<double>(p[1])}; }

Vec2 rotated(const Vec2& p, double degrees) { return transform_vector(p, {0.0, 0.0}, degrees, 1.0, false); }

}  // namespace

ArcPathSection::ArcPathSection(uint32_t min_evals_, uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                               std::shared_ptr<PathInterpolator> offset_, const Vec2& endpoint_delta_,
                               const Vec2& radius_, const Vec2& center_, double initial_angle_, double final_angle_,
                               double rotation_, int64_t tolerance)
    : PathSection(arc, 1.0, natural_points(initial_angle_, final_angle_, radius_[0], radius_[1], tolerance),
                  min_evals_, max_evals_, std::move(width_), std::move(offset_)),
      endpoint_delta(endpoint_delta_),
      radius(radius_),
      center(center_),
      initial_angle(initial_angle_),
      final_angle(final_angle_),
      rotation(rotation_) {
    update_derived();
}

// The delegated constructor has already derived the angles, and ellipse_point leaves the centre
// out, so the zero centre passed on does no harm. With start (0, 0), both radii 10 and initial
// angle 0, ellipse_point gives (10, 0) and the centre becomes (-10, 0).
ArcPathSection::ArcPathSection(const Point& start, const Point& radius_, uint32_t min_evals_, double initial_angle_,
                               double final_angle_, double rotation_, uint32_t max_evals_,
                               std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_,
                               int64_t tolerance)
    : ArcPathSection(min_evals_, max_evals_, std::move(width_), std::move(offset_), {0.0, 0.0}, as_double(radius_),
                     {0.0, 0.0}, initial_angle_, final_angle_, rotation_, tolerance) {
    // Placed so that the arc starts exactly on the start point.
    center = as_double(start) - ellipse_point(parametric_angles[0]);
}

ArcPathSection::ArcPathSection(const Point& endpoint, const Point& start, const Point& radius_, uint32_t min_evals_,
                               double initial_angle_, double final_angle_, double rotation_, uint32_t max_evals_,
                               std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_,
                               int64_t tolerance)
    : ArcPathSection(start, radius_, min_evals_, initial_angle_, final_angle_, rotation_, max_evals_,
                     std::move(width_), std::move(offset_), tolerance) {
    // The gap between the requested end and the natural one. arc_point adds u times this, so the
    // start stays put and the whole gap is closed at u = 1: a gap of (0, 1) shifts the middle by
    // (0, 0.5).
    endpoint_delta = as_double(endpoint) - (center + ellipse_point(parametric_angles[1]));
}

void ArcPathSection::update_derived() noexcept {
    // The stored angles are absolute, while the ellipse parameter counts from the main axis, so
    // the rotation comes off first.
    double t0 = (initial_angle - rotation) * to_radians;
    double t1 = (final_angle - rotation) * to_radians;
    // On a circle the polar angle is the parameter itself. On an ellipse they differ: with radii
    // 20 and 10, the point seen at 45 degrees has parameter about 63.4 degrees.
    if (radius[0] != radius[1]) {
        t0 = ellipse_parameter_angle(t0, radius[0], radius[1]);
        t1 = ellipse_parameter_angle(t1, radius[0], radius[1]);
    }
    parametric_angles = {t0, t1};
    rotation_cos = std::cos(rotation * to_radians);
    rotation_sin = std::sin(rotation * to_radians);
}

Vec2 ArcPathSection::ellipse_point(double t) const noexcept {
    double x = radius[0] * std::cos(t), y = radius[1] * std::sin(t);
    return {rotation_cos * x - rotation_sin * y, rotation_sin * x + rotation_cos * y};
}

// Only ever raises the minimum, so shrinking an arc keeps the count it had. Reads the current
// radii, so they must be scaled before the call.
void ArcPathSection::raise_min_evals(int64_t tolerance) noexcept {
    uint64_t k = natural_points(initial_angle, final_angle, radius[0], radius[1], tolerance);
    if (k > min_evals) min_evals = static_cast<uint32_t>(k);
}

// Goes through the constructor for stored members, which derives the angles afresh; a finer
// tolerance than the original's can therefore give the copy a higher minimum.
std::shared_ptr<PathSection> ArcPathSection::clone(int64_t tolerance) const {
    return std::make_shared<ArcPathSection>(min_evals, max_evals, copied_profile(width), copied_profile(offset),
                                            endpoint_delta, radius, center, initial_angle, final_angle, rotation,
                                            tolerance);
}

void ArcPathSection::spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler&) {
    arc_point(u, position, gradient);
}

// Applies reflection, scaling, rotation and translation in that order, to the centre and the end
// point alike.
void ArcPathSection::transform(const Point& translation, bool x_reflection, double rotation_angle, double scaling,
                               int64_t tolerance) {
    ErrorHandler ignored;
    Vec2 end, gradient;
    // Taken before any member changes, with the old end correction included.
    spine_point(1.0, end, gradient, ignored);
    // Mirroring negates all three angles, which also reverses the turn: 0 to 90 becomes 0 to -90.
    if (x_reflection) {
        center[1] = -center[1];
        initial_angle = -initial_angle;
        final_angle = -final_angle;
        rotation = -rotation;
        end[1] = -end[1];
    }
    if (scaling != 1.0) {
        radius *= scaling;
        center *= scaling;
        end *= scaling;
        raise_min_evals(tolerance);
    }
    // All three angles move together, so their differences, and with them the ellipse parameters,
    // stay the same up to rounding.
    if (rotation_angle != 0.0) {
        initial_angle += rotation_angle;
        final_angle += rotation_angle;
        rotation += rotation_angle;
        center = rotated(center, rotation_angle);
        end = rotated(end, rotation_angle);
    }
    if (translation != Point{0, 0}) {
        center += as_double(translation);
        end += as_double(translation);
    }
    // Must come before the end correction below, which reads the new angles, cosine and sine
    // through ellipse_point.
    update_derived();
    // The transformed arc keeps ending exactly on the transformed end point.
    endpoint_delta = end - (center + ellipse_point(parametric_angles[1]));
}

}  // namespace zelk
