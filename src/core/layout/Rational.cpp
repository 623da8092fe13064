#include "layout/Rational.hpp"

#include <cmath>
#include <limits>

#include "layout/LayoutStream.hpp"
#include "object/Units.hpp"

namespace zelk::layout {

namespace {

// Euclid on magnitudes; the remainder steps switch to machine words once the
// divisor fits one limb.
cpp_int gcd_of(cpp_int a, cpp_int b) {
    while (b != 0) {
        if (b <= std::numeric_limits<uint64_t>::max()) {
            uint64_t small = static_cast<uint64_t>(b);
            uint64_t rest = static_cast<uint64_t>(a % small);
            while (rest != 0) {
                uint64_t next = small % rest;
                small = rest;
                rest = next;
            }
            return cpp_int(small);
        }
        cpp_int r = a % b;
        a = std::move(b);
        b = std::move(r);
    }
    return a;
}

}  // namespace

bool make_rational(const cpp_int& numerator, const cpp_int& denominator, Rational& result, ErrorHandler& error,
                   std::string_view context) {
    if (denominator == 0) {
        report_error(error, 0, context, "zero denominator");
        return false;
    }
    cpp_int num = numerator;
    cpp_int den = denominator;
    if (den < 0) {
        num = -num;
        den = -den;
    }
    if (num == 0) {
        result.numerator = 0;
        result.denominator = 1;
        return true;
    }
    cpp_int divisor = gcd_of(abs(num), den);
    if (divisor != 1) {
        num /= divisor;
        den /= divisor;
    }
    result.numerator = std::move(num);
    result.denominator = std::move(den);
    return true;
}

double rational_to_double(const Rational& value) {
    if (value.numerator == 0) return 0.0;
    if (value.denominator <= 0) return std::numeric_limits<double>::quiet_NaN();
    const bool negative = value.numerator < 0;
    const cpp_int a = abs(value.numerator);
    const cpp_int& b = value.denominator;
    // e: the binary exponent with 2^e <= a / b < 2^(e + 1).
    int64_t e = static_cast<int64_t>(msb(a)) - static_cast<int64_t>(msb(b));
    bool below = e >= 0 ? a < (b << static_cast<unsigned>(e)) : (a << static_cast<unsigned>(-e)) < b;
    if (below) --e;
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (e > 1023) return negative ? -inf : inf;
    if (e < -1076) return negative ? -0.0 : 0.0;
    // The significand N = a / b * 2^shift rounded to nearest, ties to even:
    // 53 bits for a normal number, the fixed scale 2^1074 for a subnormal.
    const int64_t shift = e < -1022 ? 1074 : 52 - e;
    cpp_int num = a, den = b;
    if (shift >= 0) {
        num <<= static_cast<unsigned>(shift);
    } else {
        den <<= static_cast<unsigned>(-shift);
    }
    cpp_int q, r;
    divide_qr(num, den, q, r);
    r <<= 1;
    if (r > den || (r == den && bit_test(q, 0))) ++q;
    double result = std::ldexp(static_cast<double>(static_cast<uint64_t>(q)), static_cast<int>(-shift));
    return negative ? -result : result;
}

bool gdsii_unit_scale(const Rational& metres, Rational& scale, ErrorHandler& error) {
    // A million micrometres to the metre.
    const cpp_int per_metre = cpp_int(database_per_user) * 1000000;
    return make_rational(metres.numerator * per_metre, metres.denominator, scale, error, "GDSII unit scale");
}

bool oasis_unit_scale(const Rational& unit, Rational& scale, ErrorHandler& error) {
    return make_rational(unit.denominator * database_per_user, unit.numerator, scale, error,
                         "OASIS source-to-Zelk scale");
}

bool unit_scale_fits_grid(const Rational& scale, int64_t grid) {
    if (grid < 1 || scale.denominator <= 0) return false;
    const cpp_int grid_den = scale.denominator * grid;
    cpp_int steps, rest;
    divide_qr(scale.numerator, grid_den, steps, rest);
    if (2 * rest >= grid_den) ++steps;
    if (steps < 1) return false;
    cpp_int diff = scale.numerator - steps * grid_den;
    if (diff < 0) diff = -diff;
    return (diff << 52) <= steps * grid_den;
}

std::string unit_grid_note(std::string_view format) {
    std::string note = "current config.grid does not exactly support the ";
    note += format;
    note += " database unit; polygon vertices are snapped to config.grid";
    return note;
}

}  // namespace zelk::layout
