#pragma once
#include <boost/multiprecision/cpp_int.hpp>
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

}  // namespace zelk::layout
