/*
 * Evaluates a curve given by expressions and places it with a similarity transform held in origin,
 * rotation, scaling and x_reflection. Both constructors run bind, which locates the four curve
 * values inside the expression. spine_point evaluates and places them, while transform changes
 * only the placement, so the located index stays good.
 */
#include "path/ParametricSection.hpp"

#include <cmath>

#include "geometry/Transform.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

constexpr double to_radians = 3.14159265358979323846 / 180.0;

}  // namespace

ParametricPathSection::ParametricPathSection(const Expression& expression_, bool x_reflection_, uint32_t min_evals_,
                                             uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                                             std::shared_ptr<PathInterpolator> offset_, const Vec2& origin_,
                                             double rotation_, double scaling_)
    : PathSection(parametric, 1.0, 5, min_evals_, max_evals_, std::move(width_), std::move(offset_)),
      expression(expression_),
      origin(origin_),
      rotation(rotation_),
      scaling(scaling_),
      x_reflection(x_reflection_) {
    bind();
}

ParametricPathSection::ParametricPathSection(const ParametricPathSection& other)
    : PathSection(other),
      expression(other.expression),
      origin(other.origin),
      rotation(other.rotation),
      scaling(other.scaling),
      x_reflection(other.x_reflection) {
    bind();
}

void ParametricPathSection::bind() noexcept {
    const size_t n = expression.entries.size();
    // Checked before the subtraction, since n is unsigned and n - 4 would wrap. With seven entries
    // the curve values are entries 3 to 6.
    valid = n >= 4 && expression.parameter_count == 1;
    first_value_index_ = valid ? n - 4 : 0;
}

std::shared_ptr<PathSection> ParametricPathSection::clone(int64_t) const {
    return std::make_shared<ParametricPathSection>(expression, x_reflection, min_evals, max_evals,
                                                   copied_profile(width), copied_profile(offset), origin, rotation,
                                                   scaling);
}

void ParametricPathSection::spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler& error) {
    if (!valid) {
        error.error("Invalid parametric expression.");
        return;
    }
    // The results land in the entries of the section's own expression, so evaluating writes to the
    // section and must precede the reads below.
    expression.evaluate(u);
    const ExpressionEntry* e = expression.entries.data() + first_value_index_;
    Vec2 p{e[0].value * user_to_database, e[1].value * user_to_database};
    Vec2 d{e[2].value * user_to_database, e[3].value * user_to_database};
    position = transform_vector(p, origin, rotation, scaling, x_reflection);
    // A derivative has no position, so it is placed with a zero origin.
    gradient = transform_vector(d, {0.0, 0.0}, rotation, scaling, x_reflection);
}

void ParametricPathSection::transform(const Point& translation, bool reflect, double rotation_angle,
                                      double scaling_factor, int64_t) {
    const double sigma = reflect ? -1.0 : 1.0;
    x_reflection = x_reflection != reflect;
    // Reflecting reverses the rotation already applied: 30 degrees, reflected and then turned by
    // 90, becomes 60.
    rotation = sigma * rotation + rotation_angle;
    const double ox = origin[0], oy = sigma * origin[1];
    const double tx = static_cast<double>(translation[0]), ty = static_cast<double>(translation[1]);
    const double quarters = rotation_angle / 90.0;
    const double k = std::round(quarters);
    // The computed cosine of 90 degrees is not exactly zero and could shift a large origin. The
    // bound on k keeps its integer conversion defined.
    if (scaling_factor == 1.0 && std::abs(rotation_angle - k * 90.0) < 1e-16 && std::abs(k) < 1e15) {
        // Quarter turns stay exact.
        switch (((static_cast<int64_t>(k) % 4) + 4) % 4) {
            case 0: origin = {ox + tx, oy + ty}; break;
            case 1: origin = {tx - oy, ty + ox}; break;
            case 2: origin = {tx - ox, ty - oy}; break;
            // For -90 degrees k is -1, which the double remainder lifts to 3: origin {10, 0} goes
            // to {0, -10} before the translation.
            default: origin = {tx + oy, ty - ox}; break;
        }
        return;
    }
    const double c = std::cos(rotation_angle * to_radians), s = std::sin(rotation_angle * to_radians);
    const double x = ox * scaling_factor, y = oy * scaling_factor;
    origin = {c * x - s * y + tx, s * x + c * y + ty};
    scaling *= scaling_factor;
}

}  // namespace zelk
