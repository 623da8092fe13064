#pragma once
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "object/ErrorHandler.hpp"

namespace zelk::layout {

using boost::multiprecision::cpp_int;

// An exact ratio. Values made by make_rational are in lowest terms with a
// positive denominator, zero being 0/1.
struct Rational {
    cpp_int numerator = 0;
    cpp_int denominator = 1;

    friend bool operator==(const Rational& a, const Rational& b) {
        return a.numerator == b.numerator && a.denominator == b.denominator;
    }
};

// numerator / denominator in lowest terms with a positive denominator. A zero
// denominator reports "<context> at byte 0: zero denominator" and leaves
// `result` unchanged.
bool make_rational(const cpp_int& numerator, const cpp_int& denominator, Rational& result, ErrorHandler& error,
                   std::string_view context);

// The double nearest to the exact value (ties to even); values beyond the
// double range give an infinity of the value's sign.
double rational_to_double(const Rational& value);

// Database units per file unit for a GDSII library whose database unit is
// `metres` metres: metres * 1e11, context "GDSII unit scale".
bool gdsii_unit_scale(const Rational& metres, Rational& scale, ErrorHandler& error);

// Database units per file unit for an OASIS unit of `unit` file units per
// micrometre: 100000 / unit, context "OASIS source-to-Zelk scale".
bool oasis_unit_scale(const Rational& unit, Rational& scale, ErrorHandler& error);

// Whether a grid step of `grid` database units is a whole number of file
// units at `scale` database units per file unit. The scale may miss a
// multiple by the rounding of a 56-bit mantissa, so that the nanometre, which
// no GDSII real stores exactly, passes with a grid of 100.
bool unit_scale_fits_grid(const Rational& scale, int64_t grid);

// The reader's note when the grid does not fit the file's unit; `format` is
// "GDSII" or "OASIS".
std::string unit_grid_note(std::string_view format);

}  // namespace zelk::layout
