#pragma once
#include <cstdint>
#include <limits>
#include <vector>

#include "geometry/Contour.hpp"
#include "geometry/Vector.hpp"

namespace zelk {

// Whether |a - b| is a whole multiple of the period within 1e-16 (absolute).
bool is_multiple_of(double a, double b, double period);

// Beyond 2^52 in magnitude, NaN included.
int64_t round_to_int64_wide(double value, bool& clamped);

// Nearest 64-bit integer, halves away from zero. Values beyond the 64-bit range
// saturate and NaN gives 0; `clamped` is set in either case. Inline, since
// sampling rounds every point: below 2^52 the fraction is exact.
inline int64_t round_to_int64(double value, bool& clamped) {
    if (__builtin_fabs(value) < 4503599627370496.0) {
        int64_t whole = static_cast<int64_t>(value);
        double fraction = value - static_cast<double>(whole);
        return whole + (fraction >= 0.5) - (fraction <= -0.5);
    }
    return round_to_int64_wide(value, clamped);
}
inline int64_t round_to_int64(double value) {
    bool clamped = false;
    return round_to_int64(value, clamped);
}

// The quarter turns (0 to 3) of the transform rule's exact integer branch
// (below); -1 where it is not taken.
int exact_quarter_turns(double rotation, double scaling);
// Whether that branch is taken; a placement that does not turn is told at
// once, without the call.
inline bool transform_is_exact(double rotation, double scaling) {
    return scaling == 1.0 && (rotation == 0.0 || exact_quarter_turns(rotation, scaling) >= 0);
}

// The transform rule: scale, reflect across the x axis when asked, rotate by
// `rotation` degrees about the origin, then translate. Unit scaling with a
// whole number of quarter turns is exact integer arithmetic. Results beyond
// the 64-bit range saturate.
Point transform_point(const Point& point, const Point& translation, double rotation, double scaling,
                      bool x_reflection);
Vec2 transform_vector(const Vec2& point, const Vec2& translation, double rotation, double scaling,
                      bool x_reflection);
Contour transform_points(const Contour& points, const Point& translation, double rotation, double scaling,
                         bool x_reflection);
std::vector<Vec2> transform_vectors(const std::vector<Vec2>& points, const Vec2& translation, double rotation,
                                    double scaling, bool x_reflection);
// Same rule applied in place; false when some coordinate had to saturate.
bool transform_points_in_place(Contour& points, const Point& translation, double rotation, double scaling,
                               bool x_reflection);
// transform_point, setting `clamped` when a coordinate had to saturate.
Point transform_point(const Point& point, const Point& translation, double rotation, double scaling,
                      bool x_reflection, bool& clamped);

// snap_to_grid in 128-bit arithmetic, for any value and grid above 1.
int64_t snap_to_grid_wide(int64_t value, int64_t grid);

// snap_to_grid for many values on one grid. A 64-bit division costs tens of
// cycles; below 2^50 the quotient is taken by a multiplication with a
// rounded-up reciprocal instead, exact for dividends below 2^51.
class GridSnapper {
public:
    explicit GridSnapper(int64_t grid) noexcept : grid_(grid), half_(grid >> 1) {
        if (grid_ <= 1) return;
        // grid = 2^t * odd: the odd part's inverse modulo 2^64 by Newton's
        // steps, each doubling the bits that are right (three to start).
        const int twos = __builtin_ctzll(static_cast<uint64_t>(grid_));
        const uint64_t odd = static_cast<uint64_t>(grid_) >> twos;
        uint64_t inverse = odd;
        for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
        // An odd part of 1 divides everything: a zero quotient always passes.
        odd_inverse_ = odd == 1 ? 0 : inverse;
        multiple_limit_ = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / odd;
        low_mask_ = (uint64_t{1} << twos) - 1;
        if (grid_ >= fast_limit) return;
        // With 2^(bits - 1) < grid <= 2^bits and 2^(64 + shift) >= 2^(51 + bits),
        // the reciprocal's excess times any dividend below 2^51 stays below one
        // step of the quotient, and the reciprocal fits 64 bits.
        const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(grid_ - 1));
        shift_ = bits > 13 ? bits - 13 : 0;
        reciprocal_ = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << (64 + shift_)) /
                                            static_cast<uint64_t>(grid_)) + 1;
    }

    int64_t operator()(int64_t value) const noexcept {
        if (grid_ <= 1) return value;
        if (!fast(value, grid_)) return snap_to_grid_wide(value, grid_);
        // b - b % grid: the quotient truncated toward zero, times the grid.
        int64_t b = value > 0 ? value + half_ : value - half_ + 1;
        // Without branches: the signs of the values met are mixed.
        const int64_t sign = b >> 63;
        const auto magnitude = static_cast<uint64_t>((b ^ sign) - sign);
        const auto high = static_cast<uint64_t>((static_cast<unsigned __int128>(magnitude) * reciprocal_) >> 64);
        const auto q = static_cast<int64_t>(high >> shift_);
        return ((q ^ sign) - sign) * grid_;
    }

    // Whether snapping leaves the value as it is, by one multiplication:
    // multiplying by the odd part's inverse maps the multiples of the odd part
    // in the 64-bit range onto the quotients from -limit to limit, and every
    // other value outside them.
    bool multiple(int64_t value) const noexcept {
        const uint64_t quotient = static_cast<uint64_t>(value) * odd_inverse_;
        return (quotient + multiple_limit_ <= 2 * multiple_limit_) & ((static_cast<uint64_t>(value) & low_mask_) == 0);
    }

    int64_t grid() const noexcept { return grid_; }
    // Where the shortcut applies.
    // value / grid truncated toward zero, as the division gives it, for a
    // positive grid.
    int64_t quotient(int64_t value) const noexcept {
        if (grid_ == 1) return value;
        if (reciprocal_ == 0 || !fast(value, grid_)) return value / grid_;
        const int64_t sign = value >> 63;
        const auto magnitude = static_cast<uint64_t>((value ^ sign) - sign);
        const auto high = static_cast<uint64_t>((static_cast<unsigned __int128>(magnitude) * reciprocal_) >> 64);
        const auto q = static_cast<int64_t>(high >> shift_);
        return (q ^ sign) - sign;
    }

    static bool fast(int64_t value, int64_t grid) noexcept {
        return value > -fast_limit && value < fast_limit && grid < fast_limit;
    }

private:
    static constexpr int64_t fast_limit = int64_t(1) << 50;
    int64_t grid_;
    int64_t half_;
    uint64_t reciprocal_ = 0;
    int shift_ = 0;
    // Grids of 1 or less make every value a multiple.
    uint64_t odd_inverse_ = 0;
    uint64_t multiple_limit_ = 0;
    uint64_t low_mask_ = 0;
};

// The value moved to a multiple of the grid (an exact half goes up); a grid of
// 1 or less leaves the value as it is. Where the nearest multiple lies beyond
// the 64-bit range, the multiple on the other side is taken. For one value the
// quotient is taken in double precision, exact below 2^50.
inline int64_t snap_to_grid(int64_t value, int64_t grid) {
    if (grid <= 1) return value;
    if (!GridSnapper::fast(value, grid)) return snap_to_grid_wide(value, grid);
    int64_t h = grid >> 1;
    int64_t b = value > 0 ? value + h : value - h + 1;
    return static_cast<int64_t>(static_cast<double>(b) / static_cast<double>(grid)) * grid;
}


// transform_points_in_place with every coordinate snapped as it is placed.
bool transform_points_in_place(Contour& points, const Point& translation, double rotation, double scaling,
                               bool x_reflection, const GridSnapper& snap);
// The same, setting `repeats` when two neighbours came out equal (the last and
// the first included), which is when remove_repeated_vertices has work to do;
// otherwise `repeats` is left as it was, so it can gather several contours.
bool transform_points_in_place(Contour& points, const Point& translation, double rotation, double scaling,
                               bool x_reflection, const GridSnapper& snap, bool& repeats);

}  // namespace zelk
