/*
 * Multiplies coordinates by a rational scale in exact integer arithmetic, rounding halves away
 * from zero. The scaling functions work on magnitudes and put the sign back last, which keeps the
 * rounding symmetric about zero. scale_integer stays in 128 bits where the operands allow it and
 * falls back to cpp_int, while scale_rational uses cpp_int throughout. Both write their output
 * only on success.
 */
#include "layout/CoordinateScaling.hpp"

#include <limits>
#include <string>

#include "layout/LayoutStream.hpp"

namespace zelk::layout {

namespace {

using boost::multiprecision::cpp_int;
using U128 = unsigned __int128;

// |a| / |b| rounded half away from zero; b is not zero.
cpp_int rounded_quotient(const cpp_int& a, const cpp_int& b) {
    cpp_int ma = abs(a), mb = abs(b);
    cpp_int q, r;
    divide_qr(ma, mb, q, r);
    // A remainder of at least half the divisor rounds up: 7 / 2 leaves q = 3 and r = 1, and 2 >= 2
    // makes it 4.
    if (2 * r >= mb) ++q;
    return q;
}

// Boost's msb throws on zero, hence the test. Zero and one both give 0.
unsigned msb_or_zero(const cpp_int& v) { return v.is_zero() ? 0 : msb(abs(v)); }

// The magnitude of a cpp_int that fits in 127 bits.
bool small_magnitude(const cpp_int& v, U128& out) {
    if (msb_or_zero(v) >= 127) return false;
    out = static_cast<U128>(abs(v));
    return true;
}

}  // namespace

IntegerScale integer_scale_of(const Rational& scale) {
    IntegerScale result;
    const cpp_int& n = scale.numerator;
    const cpp_int& d = scale.denominator;
    if (n.sign() <= 0 || d.is_zero()) return result;
    cpp_int t, r;
    divide_qr(n, d, t, r);
    // The division truncates, so the nearest integer may be one further out: 1999 / 1000 gives t =
    // 1 and r = 999, and t becomes 2.
    if (2 * abs(r) >= abs(d)) t += (n.sign() == d.sign()) ? 1 : -1;
    if (t.sign() <= 0 || t > std::numeric_limits<int64_t>::max()) return result;
    r = n - t * d;
    result.factor = static_cast<int64_t>(t);
    if (r.is_zero()) {
        result.limit = std::numeric_limits<int64_t>::max();
    } else {
        const cpp_int limit = (d - 1) / (2 * r);
        if (limit > std::numeric_limits<int64_t>::max())
            result.limit = std::numeric_limits<int64_t>::max();
        else if (limit < std::numeric_limits<int64_t>::min())
            result.limit = std::numeric_limits<int64_t>::min();
        else
            result.limit = static_cast<int64_t>(limit);
    }
    return result;
}

bool scale_integer(int64_t value, const Rational& scale, int64_t min, int64_t max, int64_t& out,
                   ErrorHandler& errors, std::string_view context) {
    if (min > max) {
        report_error(errors, 0, context, "invalid output range");
        return false;
    }
    if (scale.denominator.is_zero()) {
        report_error(errors, 0, context, "zero denominator");
        return false;
    }
    // Each negative operand flips the sign. For -3 with scale 1/2 the magnitude 1.5 rounds to 2
    // and the result is -2.
    const bool negative = ((value < 0) != (scale.numerator.sign() < 0)) != (scale.denominator.sign() < 0);
    // Widening before the negation lets the lowest 64-bit value have its magnitude, 2^63, which
    // int64_t cannot hold.
    const U128 magnitude_value = value < 0 ? U128(0) - U128(__int128(value)) : U128(value);

    // The rounded magnitude, when it has at most 128 bits.
    U128 q = 0;
    bool narrow = false;
    U128 num, den;
    // The last test proves that the product fits in 128 bits before it is formed; a zero numerator
    // is let through first because it cannot be divided by.
    if (small_magnitude(scale.numerator, num) && small_magnitude(scale.denominator, den) &&
        (num == 0 || magnitude_value <= ~U128(0) / num)) {
        const U128 product = magnitude_value * num;
        q = product / den;
        const U128 r = product % den;
        if (r >= den - r) ++q;
        narrow = true;
    } else {
        cpp_int wide = rounded_quotient(cpp_int(value) * scale.numerator, scale.denominator);
        if (msb_or_zero(wide) < 128) {
            q = static_cast<U128>(wide);
            narrow = true;
        }
    }
    // Anything beyond 2^63 in magnitude is outside every 64-bit range.
    const bool representable = narrow && q <= (U128(1) << 63);
    // A magnitude of exactly 2^63 passes so that the lowest 64-bit value stays reachable; as a
    // positive result it exceeds any max and is refused below.
    const __int128 result = !representable ? 0 : negative ? -static_cast<__int128>(q) : static_cast<__int128>(q);
    if (!representable || result < min || result > max) {
        report_error(errors, 0, context, "scaled value is outside the output range");
        return false;
    }
    out = static_cast<int64_t>(result);
    return true;
}

bool scale_rational(const cpp_int& numerator, const cpp_int& denominator, const Rational& scale, int64_t& out,
                    ErrorHandler& errors, std::string_view context) {
    if (denominator.is_zero() || scale.denominator.is_zero()) {
        errors.error(std::string(context) + ": invalid denominator");
        return false;
    }
    const cpp_int p = numerator * scale.numerator;
    const cpp_int e = denominator * scale.denominator;
    cpp_int result = rounded_quotient(p, e);
    // rounded_quotient drops the signs, so they are restored here: p = -5 and e = 2 give 3, then
    // -3.
    if ((p.sign() < 0) != (e.sign() < 0)) result = -result;
    if (result < std::numeric_limits<int64_t>::min() || result > std::numeric_limits<int64_t>::max()) {
        errors.error(std::string(context) + ": scaled value is outside the coordinate range");
        return false;
    }
    out = static_cast<int64_t>(result);
    return true;
}

bool lattice_span_fits(uint32_t columns, uint32_t rows, int64_t step_x, int64_t step_y) {
    constexpr __int128 lowest = std::numeric_limits<int64_t>::min();
    constexpr __int128 highest = std::numeric_limits<int64_t>::max();
    // Widening comes before the subtraction, so zero columns give -1 instead of wrapping to
    // 4294967295. One column spans 0 whatever the step.
    const __int128 span_x = (__int128{columns} - 1) * step_x;
    const __int128 span_y = (__int128{rows} - 1) * step_y;
    return span_x >= lowest && span_x <= highest && span_y >= lowest && span_y <= highest;
}

}  // namespace zelk::layout
