/*
 * Evaluates Bezier curves of any degree from integer control points. The controls of the
 * derivative curve are kept alongside and must be recomputed whenever the controls change, as the
 * constructor and transform do. Evaluation uses closed formulas for three and four controls and de
 * Casteljau's scheme for the other counts from two up.
 */
#include "path/BezierSection.hpp"

#include <array>
#include <limits>
#include <vector>

#include "geometry/Transform.hpp"

namespace zelk {

namespace {

Vec2 as_double(const Point& p) { return {static_cast<double>(p[0]), static_cast<double>(p[1])}; }

// Saturates instead of wrapping: far-out controls must not fold back.
int64_t scaled_difference(int64_t factor, int64_t a, int64_t b) {
    int64_t d, r;
    // The product is tried only when the difference fits. The factor is a positive degree, so the
    // sign of a - b alone picks the limit. Factor 3 with 100 and 40 gives 180.
    if (__builtin_sub_overflow(a, b, &d) || __builtin_mul_overflow(factor, d, &r))
        return (a > b) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// de Casteljau on a work list; curves of modest degree stay on the stack.
Vec2 de_casteljau(const Contour& points, double u) {
    const size_t n = points.size();
    constexpr size_t stack_size = 32;
    std::array<Vec2, stack_size> stack_work;
    std::vector<Vec2> heap_work;
    Vec2* work = stack_work.data();
    if (n > stack_size) {
        heap_work.resize(n);
        work = heap_work.data();
    }
    for (size_t i = 0; i < n; ++i) work[i] = as_double(points[i]);
    double s = 1.0 - u;
    // Needs at least one point, since n - 1 would wrap for none; a single point skips the loop and
    // is returned as it is. Ascending j lets each level overwrite the last in place, because
    // work[j + 1] still holds the older value: 0 and 10 at u = 0.25 give 2.5.
    for (size_t m = n - 1; m >= 1; --m)
        for (size_t j = 0; j < m; ++j) work[j] = s * work[j] + u * work[j + 1];
    return work[0];
}

}  // namespace

BezierPathSection::BezierPathSection(Contour controls_, uint32_t min_evals_, uint32_t max_evals_,
                                     std::shared_ptr<PathInterpolator> width_,
                                     std::shared_ptr<PathInterpolator> offset_)
    : PathSection(bezier, 1.0, controls_.size(), min_evals_, max_evals_, std::move(width_), std::move(offset_)),
      controls(std::move(controls_)) {
    update_derivative();
}

void BezierPathSection::update_derivative() {
    // Tested before subtracting, as the unsigned size would wrap for an empty contour.
    const size_t count = controls.size() < 2 ? 0 : controls.size() - 1;
    derivative_controls.resize(count);
    const int64_t degree = static_cast<int64_t>(count);
    // Controls (0, 0), (10, 0), (10, 20) have degree 2 and give (20, 0) and (0, 40).
    for (size_t i = 0; i < count; ++i)
        derivative_controls[i] = {scaled_difference(degree, controls[i + 1][0], controls[i][0]),
                                  scaled_difference(degree, controls[i + 1][1], controls[i][1])};
}

std::shared_ptr<PathSection> BezierPathSection::clone(int64_t) const {
    return std::make_shared<BezierPathSection>(controls, min_evals, max_evals, copied_profile(width),
                                               copied_profile(offset));
}

void BezierPathSection::transform(const Point& translation, bool x_reflection, double rotation, double scaling,
                                  int64_t) {
    // The derivative is rebuilt from the transformed controls instead of being transformed itself,
    // so it matches the points actually stored.
    transform_points_in_place(controls, translation, rotation, scaling, x_reflection);
    update_derivative();
}

void BezierPathSection::spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler&) {
    const size_t n = controls.size();
    // Too few controls for a direction: the gradient is zero, and with no control at all the
    // position keeps the caller's value.
    if (n < 2) {
        if (n == 1) position = as_double(controls[0]);
        gradient = {0.0, 0.0};
        return;
    }
    const double s = 1.0 - u;
    if (n == 3) {
        position = s * s * as_double(controls[0]) + 2.0 * s * u * as_double(controls[1]) +
                   u * u * as_double(controls[2]);
        // The degree is already a factor of the derivative controls, so none appears here. For the
        // controls (0, 0), (10, 0), (10, 20), u = 0.5 gives position (7.5, 5) and gradient (10,
        // 20).
        gradient = s * as_double(derivative_controls[0]) + u * as_double(derivative_controls[1]);
    } else if (n == 4) {
        position = s * s * s * as_double(controls[0]) + 3.0 * s * s * u * as_double(controls[1]) +
                   3.0 * s * u * u * as_double(controls[2]) + u * u * u * as_double(controls[3]);
        gradient = s * s * as_double(derivative_controls[0]) + 2.0 * s * u * as_double(derivative_controls[1]) +
                   u * u * as_double(derivative_controls[2]);
    } else {
        // Reached with two controls, where the derivative is a single point, or with five and
        // more.
        position = de_casteljau(controls, u);
        gradient = de_casteljau(derivative_controls, u);
    }
}

}  // namespace zelk
