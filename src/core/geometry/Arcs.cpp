#include "geometry/Arcs.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "geometry/Transform.hpp"

namespace zelk {

uint64_t arc_num_points(double angle, double radius, int64_t tolerance) {
    double c = 1.0 - std::fabs(static_cast<double>(tolerance) / radius);
    double h = c < -1.0 ? std::numbers::pi : std::acos(c);
    double count = std::fabs(angle) * 0.5 / h + 0.5;
    // Also catches the infinite and NaN counts of a zero tolerance or angle.
    if (!(count < static_cast<double>(max_arc_points))) return std::isnan(count) ? 0 : max_arc_points;
    return static_cast<uint64_t>(count);
}

Contour arc_points(double radius, double initial_angle, double final_angle, const Vec2& center, int64_t tolerance,
                   uint64_t min_points) {
    uint64_t n = std::max<uint64_t>({2, std::min(min_points, max_arc_points),
                                     arc_num_points(final_angle - initial_angle, radius, tolerance)});
    Contour result;
    result.reserve(n);
    double step = 1.0 / static_cast<double>(n - 1);
    for (uint64_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) * step;
        double theta = (1.0 - t) * initial_angle + t * final_angle;
        result.push_back({round_to_int64(radius * std::cos(theta) + center[0]),
                          round_to_int64(center[1] + std::sin(theta) * radius)});
    }
    return result;
}

Contour ellipse_points(int64_t radius_x, int64_t radius_y, uint64_t min_points, bool clockwise, int64_t tolerance) {
    uint64_t n = std::max<uint64_t>({std::min(min_points, max_arc_points), 3,
                                     arc_num_points(2.0 * std::numbers::pi,
                                                    static_cast<double>(std::max(radius_x, radius_y)), tolerance)});
    Contour result;
    result.reserve(n);
    double step = (clockwise ? -1.0 : 1.0) / static_cast<double>(n);
    double rx = static_cast<double>(radius_x), ry = static_cast<double>(radius_y);
    for (uint64_t i = 0; i < n; ++i) {
        double theta = 2.0 * static_cast<double>(i) * std::numbers::pi * step;
        result.push_back({round_to_int64(rx * std::cos(theta)), round_to_int64(ry * std::sin(theta))});
    }
    return result;
}

Contour circle_points(double radius, const Vec2& center, int64_t tolerance) {
    const uint64_t n = std::max<uint64_t>(3, arc_num_points(2.0 * std::numbers::pi, radius, tolerance));
    Contour result;
    result.reserve(n);
    // The angles of ellipse_points.
    const double step = 1.0 / static_cast<double>(n);
    for (uint64_t i = 0; i < n; ++i) {
        const double theta = 2.0 * static_cast<double>(i) * std::numbers::pi * step;
        result.push_back({round_to_int64(center[0] + radius * std::cos(theta)),
                          round_to_int64(center[1] + radius * std::sin(theta))});
    }
    return result;
}

Contour ellipse_arc_points(uint64_t min_points, double radius_x, double radius_y, double initial_angle,
                           double final_angle, int64_t tolerance) {
    uint64_t n = std::max<uint64_t>({std::min(min_points, max_arc_points), 2,
                                     arc_num_points(final_angle - initial_angle, std::max(radius_x, radius_y),
                                                    tolerance)});
    double t0 = ellipse_parameter_angle(initial_angle, radius_x, radius_y);
    double t1 = ellipse_parameter_angle(final_angle, radius_x, radius_y);
    Contour result;
    result.reserve(n);
    double step = 1.0 / static_cast<double>(n - 1);
    for (uint64_t i = 0; i < n; ++i) {
        double u = static_cast<double>(i) * step;
        double theta = (1.0 - u) * t0 + u * t1;
        result.push_back({round_to_int64(radius_x * std::cos(theta)), round_to_int64(radius_y * std::sin(theta))});
    }
    return result;
}

double ellipse_parameter_angle(double angle, double radius_x, double radius_y) {
    if (angle == 0.0 || angle == std::numbers::pi || radius_x == radius_y) return angle;
    double w = std::fmod(angle + std::numbers::pi, 2.0 * std::numbers::pi);
    if (w < 0.0) w += 2.0 * std::numbers::pi;
    return angle - (w - std::numbers::pi) + std::atan2(radius_x * std::sin(angle), radius_y * std::cos(angle));
}

}  // namespace zelk
