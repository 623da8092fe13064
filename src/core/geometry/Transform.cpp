#include "geometry/Transform.hpp"

#include <cmath>
#include <limits>

namespace zelk {

namespace {

constexpr double two_pow_63 = 9223372036854775808.0;
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();

// Nearest integer, halves away from zero, as llround. Below 2^52 the
// fraction is exact, which spares the library call.
inline int64_t round_nearest(double value, bool& clamped) {
    if (std::fabs(value) < 4503599627370496.0) {
        int64_t whole = static_cast<int64_t>(value);
        double fraction = value - static_cast<double>(whole);
        return whole + (fraction >= 0.5) - (fraction <= -0.5);
    }
    if (std::isnan(value)) {
        clamped = true;
        return 0;
    }
    if (value >= two_pow_63) {
        clamped = true;
        return int64_max;
    }
    if (value < -two_pow_63) {
        clamped = true;
        return int64_min;
    }
    return std::llround(value);
}

int64_t clamp_wide(__int128 value, bool& clamped) {
    if (value > int64_max) {
        clamped = true;
        return int64_max;
    }
    if (value < int64_min) {
        clamped = true;
        return int64_min;
    }
    return static_cast<int64_t>(value);
}

// The branch of the transform rule, decided once per call.
struct Plan {
    bool exact;
    int quarter;  // exact branch
    double c, n, s, sy;  // trigonometric branch
    bool reflect;

    Plan(double rotation, double scaling, bool x_reflection) : reflect(x_reflection) {
        exact = false;
        quarter = 0;
        c = n = 0.0;
        s = scaling;
        sy = x_reflection ? -scaling : scaling;
        if (scaling == 1.0) {
            double turns = rotation / 90.0;
            // llround is undefined beyond this; such rotations take the trigonometric branch.
            if (std::fabs(turns) < 4.0e18) {
                long long k = std::llround(turns);
                if (std::fabs(static_cast<double>(k) * 90.0 - rotation) < 1e-16) {
                    exact = true;
                    quarter = static_cast<int>(((k % 4) + 4) % 4);
                    return;
                }
            }
        }
        double a = rotation / 180.0 * 3.141592653589793;
        c = std::cos(a);
        n = std::sin(a);
    }

    Point apply(const Point& p, const Point& t, bool& clamped) const {
        if (exact) {
            __int128 x = p[0];
            __int128 y1 = reflect ? -__int128(p[1]) : __int128(p[1]);
            __int128 tx = t[0], ty = t[1];
            __int128 rx, ry;
            switch (quarter) {
                case 0: rx = tx + x; ry = ty + y1; break;
                case 1: rx = tx - y1; ry = ty + x; break;
                case 2: rx = tx - x; ry = ty - y1; break;
                default: rx = tx + y1; ry = ty - x; break;
            }
            return {clamp_wide(rx, clamped), clamp_wide(ry, clamped)};
        }
        double x = static_cast<double>(p[0]), y = static_cast<double>(p[1]);
        double tx = static_cast<double>(t[0]), ty = static_cast<double>(t[1]);
        return {round_nearest(c * (x * s) + tx - n * (y * sy), clamped),
                round_nearest(n * (x * s) + ty + c * (y * sy), clamped)};
    }

    Vec2 apply(const Vec2& p, const Vec2& t) const {
        if (exact) {
            double x = p[0], y1 = reflect ? -p[1] : p[1];
            switch (quarter) {
                case 0: return {t[0] + x, t[1] + y1};
                case 1: return {t[0] - y1, t[1] + x};
                case 2: return {t[0] - x, t[1] - y1};
                default: return {t[0] + y1, t[1] - x};
            }
        }
        double x = p[0], y = p[1];
        return {c * (x * s) + t[0] - n * (y * sy), n * (x * s) + t[1] + c * (y * sy)};
    }
};

}  // namespace

bool is_multiple_of(double a, double b, double period) {
    double d = std::fabs(a - b);
    double m = std::fmod(d, period);
    return m < 1e-16 || period - m < 1e-16;
}

int64_t round_to_int64(double value, bool& clamped) { return round_nearest(value, clamped); }

int64_t round_to_int64(double value) {
    bool clamped = false;
    return round_to_int64(value, clamped);
}

bool transform_is_exact(double rotation, double scaling) { return Plan(rotation, scaling, false).exact; }

Point transform_point(const Point& point, const Point& translation, double rotation, double scaling,
                      bool x_reflection) {
    bool clamped = false;
    return Plan(rotation, scaling, x_reflection).apply(point, translation, clamped);
}

Vec2 transform_vector(const Vec2& point, const Vec2& translation, double rotation, double scaling,
                      bool x_reflection) {
    return Plan(rotation, scaling, x_reflection).apply(point, translation);
}

Contour transform_points(const Contour& points, const Point& translation, double rotation, double scaling,
                         bool x_reflection) {
    Plan plan(rotation, scaling, x_reflection);
    Contour result;
    result.reserve(points.size());
    bool clamped = false;
    for (const Point& p : points) result.push_back(plan.apply(p, translation, clamped));
    return result;
}

std::vector<Vec2> transform_vectors(const std::vector<Vec2>& points, const Vec2& translation, double rotation,
                                    double scaling, bool x_reflection) {
    Plan plan(rotation, scaling, x_reflection);
    std::vector<Vec2> result;
    result.reserve(points.size());
    for (const Vec2& p : points) result.push_back(plan.apply(p, translation));
    return result;
}

bool transform_points_in_place(Contour& points, const Point& translation, double rotation, double scaling,
                               bool x_reflection) {
    Plan plan(rotation, scaling, x_reflection);
    bool clamped = false;
    for (Point& p : points) p = plan.apply(p, translation, clamped);
    return !clamped;
}

bool transform_points_in_place(Contour& points, const Point& translation, double rotation, double scaling,
                               bool x_reflection, const GridSnapper& snap) {
    Plan plan(rotation, scaling, x_reflection);
    bool clamped = false;
    for (Point& p : points) {
        Point q = plan.apply(p, translation, clamped);
        p = {snap(q[0]), snap(q[1])};
    }
    return !clamped;
}

int64_t snap_to_grid(int64_t value, int64_t grid) {
    // The rounding rule below would move every value <= 0 by one on a unit grid.
    if (grid <= 1) return value;
    GridSnapper snap(grid);
    if (GridSnapper::fast(value, grid)) return snap(value);
    if (value > int64_min + grid && value < int64_max - grid) {
        int64_t h = grid >> 1;
        int64_t b = value > 0 ? value + h : value - h + 1;
        return b - b % grid;
    }
    __int128 a = value, g = grid, h = grid >> 1;
    __int128 b = a > 0 ? a + h : a - h + 1;
    __int128 r = b - b % g;
    if (r > int64_max) r -= g;
    if (r < int64_min) r += g;
    return static_cast<int64_t>(r);
}

}  // namespace zelk
