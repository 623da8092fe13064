#pragma once
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "path/EvaluationMemo.hpp"
#include "path/PathSection.hpp"

namespace zelk {

// Circular or elliptical arc over u in [0, 1]. The point of ellipse parameter
// t is center + R(rotation) (radius[0] cos t, radius[1] sin t); the parameter
// moves uniformly from t0 to t1, and u * endpoint_delta is added so that the
// arc can end exactly on a requested point.
class ArcPathSection : public PathSection {
public:
    // From the stored members (readers, clone). Every constructor raises
    // min_evals to the arc's natural points within `tolerance`.
    ArcPathSection(uint32_t min_evals_, uint32_t max_evals_, std::shared_ptr<PathInterpolator> width_,
                   std::shared_ptr<PathInterpolator> offset_, const Vec2& endpoint_delta_, const Vec2& radius_,
                   const Vec2& center_, double initial_angle_, double final_angle_, double rotation_,
                   int64_t tolerance);
    // Starting exactly at `start`.
    ArcPathSection(const Point& start, const Point& radius_, uint32_t min_evals_, double initial_angle_,
                   double final_angle_, double rotation_, uint32_t max_evals_,
                   std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_,
                   int64_t tolerance);
    // Starting exactly at `start` and ending exactly at `endpoint`.
    ArcPathSection(const Point& endpoint, const Point& start, const Point& radius_, uint32_t min_evals_,
                   double initial_angle_, double final_angle_, double rotation_, uint32_t max_evals_,
                   std::shared_ptr<PathInterpolator> width_, std::shared_ptr<PathInterpolator> offset_,
                   int64_t tolerance);

    std::shared_ptr<PathSection> clone(int64_t tolerance) const override;
    void transform(const Point& translation, bool x_reflection, double rotation, double scaling,
                   int64_t tolerance) override;
    std::string repr() const override;
    void spine_point(double u, Vec2& position, Vec2& gradient, ErrorHandler& error) override;
    // spine_point without the virtual call, for the samplers' inner loops.
    void arc_point(double u, Vec2& position, Vec2& gradient) const noexcept {
        arc_point(u, position, gradient, [this](double t, double span, Vec2& point, Vec2& g) {
            arc_parts(t, span, point, g);
        });
    }
    // The same with the parts at t from `parts(t, span, point, gradient)`
    // (as arc_parts gives them).
    template <typename Parts>
    void arc_point(double u, Vec2& position, Vec2& gradient, Parts&& parts) const noexcept {
        const double t0 = parametric_angles[0], t1 = parametric_angles[1];
        const double t = (1.0 - u) * t0 + u * t1;
        const double span = t1 - t0;
        Vec2 point;
        parts(t, span, point, gradient);
        position = center + point + u * endpoint_delta;
    }
    // The parts of arc_point at ellipse parameter t that do not depend on
    // where the arc lies: ellipse_point(t) and the gradient; `span` is that
    // of parametric_angles.
    void arc_parts(double t, double span, Vec2& point, Vec2& gradient) const noexcept {
        double c, s;
        cos_sin(t, c, s);
        const double x = radius[0] * c, y = radius[1] * s;
        point = {rotation_cos * x - rotation_sin * y, rotation_sin * x + rotation_cos * y};
        const double gx = -radius[0] * span * s, gy = radius[1] * span * c;
        gradient = {rotation_cos * gx - rotation_sin * gy, rotation_sin * gx + rotation_cos * gy};
    }

    // Recomputes parametric_angles, rotation_cos and rotation_sin.
    void update_derived() noexcept;
    // Point of ellipse parameter t, without the endpoint correction.
    Vec2 ellipse_point(double t) const noexcept;

    Vec2 endpoint_delta{0.0, 0.0};
    Vec2 radius;
    Vec2 center{0.0, 0.0};
    double initial_angle;  // degrees, polar angle of the start seen from the centre
    double final_angle;    // degrees; larger than initial_angle turns counter-clockwise
    double rotation;       // degrees, direction of the main axis
    // Derived members.
    Vec2 parametric_angles{0.0, 0.0};  // radians
    double rotation_cos = 1.0;
    double rotation_sin = 0.0;

private:
    void raise_min_evals(int64_t tolerance) noexcept;
};

}  // namespace zelk
