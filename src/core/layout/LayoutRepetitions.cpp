/*
 * Computes where the copies of a repeated shape or placement lie, exactly and without silent
 * overflow. Lattice steps may be fractions, so offsets are formed as one numerator over the
 * product of both divisors, in 128 bits where that suffices and in cpp_int otherwise.
 * expand_repetition moves a contour to each offset in file units and hands it to a callback,
 * scaled_lattice_steps tests whether a whole lattice can be scaled by plain multiplication, and
 * placement_coordinate gives the scaled position of one placement. Output points are meaningful
 * only when the method returns true.
 */
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>

#include "geometry/ContourMetrics.hpp"
#include "layout/CompactZelkBuilder.hpp"
#include "layout/CoordinateScaling.hpp"

namespace zelk::layout {

using boost::multiprecision::cpp_int;

namespace {

// Held as 128-bit values so that comparisons with wide intermediates need no narrowing first.
constexpr __int128 lowest = std::numeric_limits<int64_t>::min();
constexpr __int128 highest = std::numeric_limits<int64_t>::max();
// 16,777,216 points over all copies of one contour.
constexpr uint64_t expanded_point_bound = uint64_t{1} << 24;

constexpr bool fits(__int128 v) noexcept { return v >= lowest && v <= highest; }

// i * step * other_divisor + j * step' * divisor', or false when a 128-bit
// step overflows.
bool lattice_numerator(uint32_t i, int64_t column_step, uint32_t row_divisor, uint32_t j, int64_t row_step,
                       uint32_t column_divisor, __int128& out) {
    __int128 a, b;
    if (__builtin_mul_overflow(__int128{i} * column_step, __int128{row_divisor}, &a)) return false;
    if (__builtin_mul_overflow(__int128{j} * row_step, __int128{column_divisor}, &b)) return false;
    // A single term stays below 2^127 in magnitude, being a 32-bit, a 64-bit and a 32-bit factor,
    // but the sum of two can pass that.
    return !__builtin_add_overflow(a, b, &out);
}

}  // namespace

// Offset of instance (i, j) in file units, which must come out whole: a column step of 5 over 2
// gives 5 for i = 2 but is refused for i = 1. A zero divisor, a fraction and a result beyond 64
// bits all end in the same error, and `out` is then left untouched.
bool CompactZelkBuilder::lattice_offset(const detail::LayoutRepetition& r, uint32_t i, uint32_t j, Point& out) {
    const uint64_t divisor = uint64_t{r.column_divisor} * r.row_divisor;
    Point result{0, 0};
    bool ok = divisor != 0;
    for (int axis = 0; ok && axis < 2; ++axis) {
        __int128 numerator;
        if (lattice_numerator(i, r.column_step[axis], r.row_divisor, j, r.row_step[axis], r.column_divisor,
                              numerator)) {
            ok = numerator % divisor == 0 && fits(numerator / __int128{divisor});
            if (ok) result[axis] = static_cast<int64_t>(numerator / __int128{divisor});
        } else {
            // The same formula without a width limit: a sum too wide for 128 bits can still divide
            // down to a value that fits.
            const cpp_int n = cpp_int(i) * r.column_step[axis] * r.row_divisor +
                              cpp_int(j) * r.row_step[axis] * r.column_divisor;
            cpp_int q, rem;
            divide_qr(n, cpp_int(divisor), q, rem);
            ok = rem.is_zero() && q >= std::numeric_limits<int64_t>::min() && q <= std::numeric_limits<int64_t>::max();
            if (ok) result[axis] = static_cast<int64_t>(q);
        }
    }
    if (!ok) {
        errors->error("layout repetition offset exceeds the supported coordinate range");
        return false;
    }
    out = result;
    return true;
}

// Answers false without recording an error, since it only says that the plain integer route does
// not apply. For 3 columns and 2 rows, steps (100, 0) and (0, 50) and scale 10, the steps become
// (1000, 0) and (0, 500) and the corners (0, 0), (0, 500), (2000, 0) and (2000, 500). The corners
// may be partly filled when the answer is false.
bool CompactZelkBuilder::scaled_lattice_steps(const std::vector<Point>& points, const detail::LayoutRepetition& r,
                                              Point& column_step, Point& row_step,
                                              std::array<Point, 4>& corners) const {
    if (r.kind != detail::LayoutRepetition::lattice || r.column_divisor != 1 || r.row_divisor != 1 ||
        integer_scale == 0 || integer_scale_limit < 0 || points.empty() || r.columns == 0 || r.rows == 0)
        return false;
    const __int128 limit = integer_scale_limit;
    // Offsets, and points moved by them, are linear in (i, j): their extremes
    // lie at the corners.
    size_t k = 0;
    for (const uint32_t i : {uint32_t{0}, r.columns - 1})
        for (const uint32_t j : {uint32_t{0}, r.rows - 1}) {
            for (int axis = 0; axis < 2; ++axis) {
                // Cannot overflow: each product of a 32-bit index and a 64-bit step stays below
                // 2^95.
                const __int128 offset = __int128{i} * r.column_step[axis] + __int128{j} * r.row_step[axis];
                if (!fits(offset) || !fits(offset * integer_scale)) return false;
                corners[k][axis] = static_cast<int64_t>(offset * integer_scale);
                for (const Point& p : points) {
                    // The limit applies to the moved point before scaling, and the scaled value
                    // must fit 64 bits too.
                    const __int128 v = p[axis] + offset;
                    if (v < -limit || v > limit || !fits(v * integer_scale)) return false;
                }
            }
            ++k;
        }
    for (int axis = 0; axis < 2; ++axis) {
        // With a single column or row the step is never taken, so it becomes 0 and its size cannot
        // cause a refusal.
        const __int128 column = r.columns > 1 ? __int128{r.column_step[axis]} * integer_scale : 0;
        const __int128 row = r.rows > 1 ? __int128{r.row_step[axis]} * integer_scale : 0;
        if (!fits(column) || !fits(row)) return false;
        column_step[axis] = static_cast<int64_t>(column);
        row_step[axis] = static_cast<int64_t>(row);
    }
    return true;
}

// Calls `copy` once per instance and stops at the first false. The buffer passed to it is reused,
// so a callback that keeps the points must copy or move them out. `after_first` is consulted only
// in a full lattice expansion, not for explicit offsets or corners.
bool CompactZelkBuilder::expand_repetition(const std::vector<Point>& points, const detail::LayoutRepetition& r,
                                           bool corners_only, const std::function<bool(std::vector<Point>&)>& copy,
                                           const std::function<bool(bool&)>& after_first) {
    const bool explicit_offsets = r.kind == 2;
    const uint64_t copies = explicit_offsets ? r.offsets.size() : uint64_t{r.columns} * r.rows;
    // Dividing the bound avoids a product that could overflow: a contour of 4 points may have up
    // to 4,194,304 copies. The full count is tested even when only corners are asked for, and
    // empty points must be caught first because they would divide by zero.
    if (points.empty() || copies > expanded_point_bound / points.size()) {
        errors->error("layout expanded point count exceeds the configured bound");
        return false;
    }
    if (explicit_offsets && r.offsets.empty()) {
        errors->error("layout repetition has no origin");
        return false;
    }

    std::vector<Point> moved;
    // Where the contour's box moves in range, so does every vertex: one test
    // per copy instead of two per vertex.
    const Bounds box = bounding_box(points);
    auto place = [&](const Point& offset) {
        // Restores the size in case the callback moved the previous copy's points out.
        moved.resize(points.size());
        if (fits(__int128{box.min[0]} + offset[0]) && fits(__int128{box.max[0]} + offset[0]) &&
            fits(__int128{box.min[1]} + offset[1]) && fits(__int128{box.max[1]} + offset[1])) {
            for (size_t k = 0; k < points.size(); ++k)
                moved[k] = {points[k][0] + offset[0], points[k][1] + offset[1]};
            return copy(moved);
        }
        // Reached when some side of the box leaves the range; going vertex by vertex finds which
        // axis the error has to name.
        for (size_t k = 0; k < points.size(); ++k) {
            const __int128 x = __int128{points[k][0]} + offset[0];
            if (!fits(x)) {
                errors->error("layout translated x coordinate exceeds the supported coordinate range");
                return false;
            }
            const __int128 y = __int128{points[k][1]} + offset[1];
            if (!fits(y)) {
                errors->error("layout translated y coordinate exceeds the supported coordinate range");
                return false;
            }
            moved[k] = {static_cast<int64_t>(x), static_cast<int64_t>(y)};
        }
        return copy(moved);
    };

    if (explicit_offsets) {
        for (const Point& offset : r.offsets)
            if (!place(offset)) return false;
        return true;
    }
    // A lattice without columns or rows has no instances, which counts as success here, unlike an
    // empty offset list.
    if (r.columns == 0 || r.rows == 0) return true;
    auto instance = [&](uint32_t i, uint32_t j) {
        Point offset;
        return lattice_offset(r, i, j, offset) && place(offset);
    };
    // Offsets are linear in i and j, so their extremes are at the corners. With one row or column
    // some corners coincide and `copy` sees the same instance more than once.
    if (corners_only) {
        const uint32_t last_i = r.columns - 1, last_j = r.rows - 1;
        return instance(0, 0) && instance(0, last_j) && instance(last_i, 0) && instance(last_i, last_j);
    }
    for (uint32_t i = 0; i < r.columns; ++i)
        for (uint32_t j = 0; j < r.rows; ++j) {
            if (!instance(i, j)) return false;
            // Asked once the first copy has been accepted. Setting `taken` ends the expansion
            // successfully and leaves the remaining instances to the callback; otherwise the loop
            // continues with (0, 1), rows running fastest.
            if (i == 0 && j == 0 && after_first) {
                bool taken = false;
                if (!after_first(taken)) return false;
                if (taken) return true;
            }
        }
    return true;
}

// Scaled position of one instance: `index` selects it for explicit offsets, i and j for other
// kinds. Unlike lattice_offset it accepts fractions. With origin 10, column step 5 over 2 and
// scale 10, i = 2 gives 30 / 2 = 15 and then 150 by multiplication, while i = 1 gives 25 / 2,
// which goes to scale_rational.
bool CompactZelkBuilder::placement_coordinate(const Point& origin, const detail::LayoutRepetition& r,
                                              uint32_t source_kind, uint32_t i, uint32_t j, uint64_t index,
                                              Point& out) {
    // A single placement within the fast-path limit: the general route below
    // takes the same multiplication.
    if (r.kind == detail::LayoutRepetition::single && r.column_divisor == 1 && r.row_divisor == 1 &&
        integer_scale != 0 && i == 0 && j == 0) {
        const __int128 limit = integer_scale_limit;
        Point scaled;
        if (-limit <= origin[0] && origin[0] <= limit && -limit <= origin[1] && origin[1] <= limit &&
            !__builtin_mul_overflow(origin[0], integer_scale, &scaled[0]) &&
            !__builtin_mul_overflow(origin[1], integer_scale, &scaled[1])) {
            out = scaled;
            return true;
        }
    }
    std::string_view context;
    switch (source_kind) {
        case static_cast<uint32_t>(CoordinateSource::gdsii_sref): context = "GDSII SREF coordinate"; break;
        case static_cast<uint32_t>(CoordinateSource::gdsii_aref): context = "GDSII AREF origin"; break;
        default:
            context = (i == 0 && j == 0 && index == 0) ? "OASIS placement coordinate"
                                                       : "OASIS repetition endpoint exceeds the coordinate range";
    }
    uint64_t divisor = 1;
    if (r.kind == 2) {
        // An index past the offsets, like a zero divisor below, returns false without recording an
        // error.
        if (index >= r.offsets.size()) return false;
    } else {
        divisor = uint64_t{r.column_divisor} * r.row_divisor;
        if (divisor == 0) return false;
    }

    Point result;
    for (int axis = 0; axis < 2; ++axis) {
        // Whole positions within the fast-path limit take one multiplication;
        // every other one the exact rational route. Both round alike.
        __int128 numerator = 0;
        bool narrow;
        if (r.kind == 2) {
            numerator = __int128{origin[axis]} + r.offsets[index][axis];
            narrow = true;
        } else {
            __int128 steps;
            // The origin is put over the same denominator and added before dividing, so only the
            // final position has to be whole. If a step overflows, the numerator is 0 or a wrapped
            // value, so nothing derived from it may be used until `narrow` has been tested.
            narrow = lattice_numerator(i, r.column_step[axis], r.row_divisor, j, r.row_step[axis], r.column_divisor,
                                       steps) &&
                     !__builtin_mul_overflow(__int128{origin[axis]}, __int128{divisor}, &numerator) &&
                     !__builtin_add_overflow(numerator, steps, &numerator);
        }
        // Single placements have divisor 1: no 128-bit division for them.
        const bool whole = divisor == 1 || numerator % __int128{divisor} == 0;
        const __int128 quotient = divisor == 1 ? numerator : numerator / __int128{divisor};
        if (narrow && whole && fits(quotient)) {
            const int64_t value = static_cast<int64_t>(quotient);
            if (integer_scale != 0 && -__int128{integer_scale_limit} <= value && value <= integer_scale_limit &&
                !__builtin_mul_overflow(value, integer_scale, &result[axis]))
                continue;
        }
        // Rebuilt from the inputs rather than from `numerator`, which may have overflowed. This
        // also overwrites a result that the failed multiplication above left behind.
        cpp_int exact;
        if (r.kind == 2)
            exact = cpp_int(origin[axis]) + r.offsets[index][axis];
        else
            exact = cpp_int(origin[axis]) * divisor + cpp_int(i) * r.column_step[axis] * r.row_divisor +
                    cpp_int(j) * r.row_step[axis] * r.column_divisor;
        if (!scale_rational(exact, cpp_int(divisor), exact_scale, result[axis], *errors, context)) return false;
    }
    out = result;
    return true;
}

}  // namespace zelk::layout
