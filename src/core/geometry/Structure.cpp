#include "geometry/Structure.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace zelk {

namespace {
// -INT64_MIN does not exist; the nearest value keeps the shape far out of range
// so that the transform reports it rather than wrapping around.
Point negated(const Point& p) {
    auto neg = [](int64_t v) { return v == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -v; };
    return {neg(p[0]), neg(p[1])};
}
}  // namespace

void Structure::rotate(double rotation, const Point& center, const Settings& settings, ErrorHandler& error) {
    if (center != Point{0, 0}) transform(negated(center), 0.0, 1.0, false, settings, error);
    transform(center, rotation, 1.0, false, settings, error);
}

void Structure::scale(double scaling, const Point& center, const Settings& settings, ErrorHandler& error) {
    if (center != Point{0, 0}) transform(negated(center), 0.0, 1.0, false, settings, error);
    transform(center, 0.0, scaling, false, settings, error);
}

void Structure::mirror(const Point& axis_end, const Point& axis_origin, const Settings& settings,
                       ErrorHandler& error) {
    if (axis_end == axis_origin) return;
    translate(negated(axis_origin), settings, error);
    if (axis_end[0] == axis_origin[0]) {
        rotate(-90.0, Point{0, 0}, settings, error);
        transform(axis_origin, 90.0, 1.0, true, settings, error);
    } else if (axis_end[1] == axis_origin[1]) {
        transform(axis_origin, 0.0, 1.0, true, settings, error);
    } else {
        // Differences in double: only their direction matters, and they may exceed 64 bits.
        double dx = static_cast<double>(axis_end[0]) - static_cast<double>(axis_origin[0]);
        double dy = static_cast<double>(axis_end[1]) - static_cast<double>(axis_origin[1]);
        double a = std::atan2(dy, dx) / std::numbers::pi * 180.0;
        rotate(-a, Point{0, 0}, settings, error);
        transform(axis_origin, a, 1.0, true, settings, error);
    }
}

}  // namespace zelk
