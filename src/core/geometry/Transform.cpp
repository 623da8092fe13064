#include "geometry/Transform.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "geometry/CpuFeatures.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelk {

namespace {

constexpr double two_pow_63 = 9223372036854775808.0;
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();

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

}  // namespace

int exact_quarter_turns(double rotation, double scaling) {
    if (scaling != 1.0) return -1;
    // Most placements turn by none or one of these: no rounding to find that out.
    if (rotation == 0.0) return 0;
    if (rotation == 90.0 || rotation == -270.0) return 1;
    if (rotation == 180.0 || rotation == -180.0) return 2;
    if (rotation == 270.0 || rotation == -90.0) return 3;
    const double turns = rotation / 90.0;
    // llround is undefined beyond this; such rotations take the trigonometric branch.
    if (!(std::fabs(turns) < 4.0e18)) return -1;
    const long long k = std::llround(turns);
    if (!(std::fabs(static_cast<double>(k) * 90.0 - rotation) < 1e-16)) return -1;
    return static_cast<int>(((k % 4) + 4) % 4);
}

namespace {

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
        quarter = exact_quarter_turns(rotation, scaling);
        if (quarter >= 0) {
            exact = true;
            return;
        }
        quarter = 0;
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
        return {round_to_int64(c * (x * s) + tx - n * (y * sy), clamped),
                round_to_int64(n * (x * s) + ty + c * (y * sy), clamped)};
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

// The exact branch in 64-bit sums for `quarter` turns: the same values
// while nothing leaves the range. Stops before the first point that would;
// returns how many it placed.
template <int quarter>
size_t place_exact(Point* points, size_t count, const Point& t, bool reflect) {
    for (size_t i = 0; i < count; ++i) {
        const int64_t x = points[i][0];
        int64_t y = points[i][1];
        if (reflect) {
            if (y == int64_min) return i;
            y = -y;
        }
        int64_t rx, ry;
        bool over;
        if constexpr (quarter == 0)
            over = __builtin_add_overflow(t[0], x, &rx) | __builtin_add_overflow(t[1], y, &ry);
        else if constexpr (quarter == 1)
            over = __builtin_sub_overflow(t[0], y, &rx) | __builtin_add_overflow(t[1], x, &ry);
        else if constexpr (quarter == 2)
            over = __builtin_sub_overflow(t[0], x, &rx) | __builtin_sub_overflow(t[1], y, &ry);
        else
            over = __builtin_add_overflow(t[0], y, &rx) | __builtin_sub_overflow(t[1], x, &ry);
        if (over) return i;
        points[i] = {rx, ry};
    }
    return count;
}

size_t place_exact(const Plan& plan, Point* points, size_t count, const Point& t) {
    switch (plan.quarter) {
        case 0: return place_exact<0>(points, count, t, plan.reflect);
        case 1: return place_exact<1>(points, count, t, plan.reflect);
        case 2: return place_exact<2>(points, count, t, plan.reflect);
        default: return place_exact<3>(points, count, t, plan.reflect);
    }
}

}  // namespace

bool is_multiple_of(double a, double b, double period) {
    double d = std::fabs(a - b);
    double m = std::fmod(d, period);
    return m < 1e-16 || period - m < 1e-16;
}

int64_t round_to_int64_wide(double value, bool& clamped) {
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

Point transform_point(const Point& point, const Point& translation, double rotation, double scaling,
                      bool x_reflection) {
    bool clamped = false;
    return Plan(rotation, scaling, x_reflection).apply(point, translation, clamped);
}

Point transform_point(const Point& point, const Point& translation, double rotation, double scaling,
                      bool x_reflection, bool& clamped) {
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
    const size_t done = plan.exact ? place_exact(plan, points.data(), points.size(), translation) : 0;
    for (size_t i = done; i < points.size(); ++i) points[i] = plan.apply(points[i], translation, clamped);
    return !clamped;
}

namespace {

#if defined(__x86_64__)
// The trigonometric branch with rounding and snapping, two points at a time.
// Every step is the scalar one in the same order (products and sums, no fused
// multiply-add), so the results agree bit for bit. Works while coordinates,
// results and grid stay below 2^49 in magnitude, where integers convert exactly
// through the 1.5 * 2^52 offset; returns how many points it placed.
__attribute__((target("avx2"))) size_t place_pairs_avx2(Point* points, size_t count, const Plan& plan,
                                                        const Point& translation, int64_t grid) {
    constexpr double limit = 562949953421312.0;  // 2^49
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);  // 1.5 * 2^52
    const __m256i magic_bits = _mm256_castpd_si256(magic);
    const __m256i high = _mm256_set1_epi64x(int64_t(1) << 49), low = _mm256_set1_epi64x(-(int64_t(1) << 49));
    const __m256d scale = _mm256_setr_pd(plan.s, plan.sy, plan.s, plan.sy);
    const __m256d c = _mm256_set1_pd(plan.c), n = _mm256_set1_pd(plan.n);
    const __m256d shift = _mm256_setr_pd(static_cast<double>(translation[0]), static_cast<double>(translation[1]),
                                         static_cast<double>(translation[0]), static_cast<double>(translation[1]));
    const __m256d negate_x = _mm256_castsi256_pd(_mm256_setr_epi64x(INT64_MIN, 0, INT64_MIN, 0));
    const __m256d bound = _mm256_set1_pd(limit), half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
    const bool snapping = grid > 1;
    const __m256d g = _mm256_set1_pd(static_cast<double>(grid));
    const __m256d zero = _mm256_setzero_pd();
    const __m256d up = _mm256_set1_pd(static_cast<double>(grid >> 1));
    const __m256d down = _mm256_set1_pd(static_cast<double>(1 - (grid >> 1)));
    size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        __m256i v;
        std::memcpy(&v, points + i, sizeof v);
        if (!_mm256_testz_si256(_mm256_or_si256(_mm256_cmpgt_epi64(v, high), _mm256_cmpgt_epi64(low, v)),
                                _mm256_set1_epi64x(-1)))
            break;
        __m256d xy = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(v, magic_bits)), magic);
        // x * s, y * sy, and the same swapped within each point.
        __m256d scaled = _mm256_mul_pd(xy, scale);
        __m256d swapped = _mm256_permute_pd(scaled, 0b0101);
        __m256d p = _mm256_mul_pd(c, scaled), q = _mm256_mul_pd(n, swapped);
        // x: c (x s) + tx - n (y sy);  y: n (x s) + ty + c (y sy).
        __m256d first = _mm256_blend_pd(p, q, 0b1010), second = _mm256_blend_pd(q, p, 0b1010);
        __m256d placed = _mm256_add_pd(_mm256_add_pd(first, shift), _mm256_xor_pd(second, negate_x));
        if (_mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(placed, abs_mask), bound, _CMP_NLT_UQ)) != 0) break;
        // Halves away from zero.
        __m256d whole = _mm256_round_pd(placed, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        __m256d fraction = _mm256_sub_pd(placed, whole);
        __m256d r = _mm256_sub_pd(_mm256_add_pd(whole, _mm256_and_pd(_mm256_cmp_pd(fraction, half, _CMP_GE_OQ), one)),
                                  _mm256_and_pd(_mm256_cmp_pd(fraction, -half, _CMP_LE_OQ), one));
        if (snapping) {
            // b - b % grid: the quotient truncated toward zero, times the grid.
            __m256d b = _mm256_add_pd(r, _mm256_blendv_pd(down, up, _mm256_cmp_pd(r, zero, _CMP_GT_OQ)));
            r = _mm256_mul_pd(_mm256_round_pd(_mm256_div_pd(b, g), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), g);
        }
        __m256i out = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(r, magic)), magic_bits);
        std::memcpy(points + i, &out, sizeof out);
    }
    return i;
}

// GCC 12 takes the intrinsics' placeholder operands for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same with four points at a time, in fewer steps that give the same
// numbers: integers convert directly, so only the results are held below 2^49;
// x + copysign(0.5, x) is exact there, and truncating it rounds halves away
// from zero as the scalar rule does. The snap takes floor(a / grid) with
// a = r + half or r + grid - half (by the sign of r), which equals the
// truncated quotient of the scalar rule for integers. Below 2^50 the product
// with the reciprocal is within a / grid * 2^-52 <= 1 / (4 grid) of a / grid,
// closer than any other quotient of integers to an integer: its floor is
// exact, or one short where a / grid is an integer, which the remainder shows.
// Sets `repeats` when two placed points in a row came out equal. The target
// has fused multiply-adds, which contraction would put in place of the
// separately rounded products and sums.
__attribute__((target("avx512f,avx512dq"), optimize("fp-contract=off")))
size_t place_quads_avx512(Point* points, size_t count, const Plan& plan, const Point& translation, int64_t grid,
                          bool& repeats) {
    constexpr double limit = 562949953421312.0;  // 2^49
    const __m512d scale = _mm512_setr_pd(plan.s, plan.sy, plan.s, plan.sy, plan.s, plan.sy, plan.s, plan.sy);
    // x: c (x s) + tx - n (y sy);  y: n (x s) + ty + c (y sy).
    const __m512d by_x = _mm512_setr_pd(plan.c, plan.n, plan.c, plan.n, plan.c, plan.n, plan.c, plan.n);
    const __m512d by_y = _mm512_setr_pd(-plan.n, plan.c, -plan.n, plan.c, -plan.n, plan.c, -plan.n, plan.c);
    const double tx = static_cast<double>(translation[0]), ty = static_cast<double>(translation[1]);
    const __m512d shift = _mm512_setr_pd(tx, ty, tx, ty, tx, ty, tx, ty);
    const __m512d bound = _mm512_set1_pd(limit);
    const __m512i sign = _mm512_set1_epi64(INT64_MIN);
    const __m512i half = _mm512_castpd_si512(_mm512_set1_pd(0.5));
    const bool snapping = grid > 1;
    const __m512d g = _mm512_set1_pd(static_cast<double>(grid));
    const __m512d inverse = _mm512_set1_pd(1.0 / static_cast<double>(grid));
    const __m512d up = _mm512_set1_pd(static_cast<double>(grid >> 1));
    const __m512d down = _mm512_set1_pd(static_cast<double>(grid - (grid >> 1)));
    const __m512d zero = _mm512_setzero_pd();
    __m512i previous = _mm512_setzero_si512();
    unsigned equal = 0;
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m512d scaled = _mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_loadu_si512(points + i)), scale);
        __m512d first = _mm512_mul_pd(by_x, _mm512_movedup_pd(scaled));
        __m512d second = _mm512_mul_pd(by_y, _mm512_permute_pd(scaled, 0xff));
        __m512d placed = _mm512_add_pd(_mm512_add_pd(first, shift), second);
        if (_mm512_cmp_pd_mask(_mm512_abs_pd(placed), bound, _CMP_NLT_UQ) != 0) break;
        // (placed & sign) | 0.5
        __m512d nudge = _mm512_castsi512_pd(_mm512_ternarylogic_epi64(_mm512_castpd_si512(placed), sign, half, 0xea));
        __m512d r = _mm512_roundscale_pd(_mm512_add_pd(placed, nudge), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        if (snapping) {
            __m512d a = _mm512_add_pd(r, down);
            a = _mm512_mask_add_pd(a, _mm512_cmp_pd_mask(r, zero, _CMP_GT_OQ), r, up);
            __m512d multiple = _mm512_mul_pd(
                _mm512_roundscale_pd(_mm512_mul_pd(a, inverse), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC), g);
            __m512d rest = _mm512_sub_pd(a, multiple);
            r = _mm512_mask_add_pd(multiple, _mm512_cmp_pd_mask(rest, g, _CMP_GE_OQ), multiple, g);
        }
        __m512i out = _mm512_cvtpd_epi64(r);
        _mm512_storeu_si512(points + i, out);
        // Each point against the one before: the first has none yet.
        if (i == 0) previous = out;
        unsigned same = _mm512_cmpeq_epi64_mask(out, _mm512_alignr_epi64(out, previous, 6));
        equal |= same & (same >> 1);
        previous = out;
    }
    if (equal & 0x55) repeats = true;
    return i;
}
#pragma GCC diagnostic pop

#endif

}  // namespace

bool transform_points_in_place(Contour& points, const Point& translation, double rotation, double scaling,
                               bool x_reflection, const GridSnapper& snap, bool& repeats) {
    Plan plan(rotation, scaling, x_reflection);
    bool clamped = false;
    size_t done = 0;
    if (plan.exact) {
        // The exact sums, snapped, with the check for repeats.
        done = place_exact(plan, points.data(), points.size(), translation);
        if (snap.grid() > 1)
            for (size_t i = 0; i < done; ++i) points[i] = {snap(points[i][0]), snap(points[i][1])};
        for (size_t i = 1; i < done && !repeats; ++i) repeats = points[i] == points[i - 1];
    }
#if defined(__x86_64__)
    constexpr int64_t reach = int64_t(1) << 49;
    if (!plan.exact && snap.grid() < reach) {
        if (cpu_has_avx512()) {
            done = place_quads_avx512(points.data(), points.size(), plan, translation, snap.grid(), repeats);
        } else if (cpu_has_avx2() && translation[0] > -reach && translation[0] < reach && translation[1] > -reach &&
                   translation[1] < reach) {
            done = place_pairs_avx2(points.data(), points.size(), plan, translation, snap.grid());
            // Not compared there.
            for (size_t i = 1; i < done && !repeats; ++i) repeats = points[i] == points[i - 1];
        }
    }
#endif
    for (size_t i = done; i < points.size(); ++i) {
        Point q = plan.apply(points[i], translation, clamped);
        points[i] = {snap(q[0]), snap(q[1])};
        if (i > 0 && points[i] == points[i - 1]) repeats = true;
    }
    if (points.size() >= 2 && points.back() == points.front()) repeats = true;
    return !clamped;
}

bool transform_points_in_place(Contour& points, const Point& translation, double rotation, double scaling,
                               bool x_reflection, const GridSnapper& snap) {
    bool repeats = false;
    return transform_points_in_place(points, translation, rotation, scaling, x_reflection, snap, repeats);
}

int64_t snap_to_grid_wide(int64_t value, int64_t grid) {
    if (grid <= 1) return value;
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
