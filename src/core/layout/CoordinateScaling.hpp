#pragma once
#include <cstdint>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "layout/Rational.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk::layout {

// value * scale rounded to the nearest integer, halves away from zero, into
// `out` when it lies in [min, max]. Failures are reported at byte 0 under
// `context`: "invalid output range", "zero denominator", "scaled value is
// outside the output range".
bool scale_integer(int64_t value, const Rational& scale, int64_t min, int64_t max, int64_t& out,
                   ErrorHandler& errors, std::string_view context);

// A scale near an integer: value * scale rounds to value * factor for every
// |value| <= limit (all values when the scale is that integer exactly), so
// per-vertex scaling can skip the exact division. `factor` is 0 when the
// scale is not positive or rounds beyond 64 bits.
struct IntegerScale {
    int64_t factor = 0;
    int64_t limit = 0;
};
IntegerScale integer_scale_of(const Rational& scale);

// (numerator / denominator) * scale, rounded like scale_integer, into `out`.
// Failures record "<context>: invalid denominator" or "<context>: scaled value
// is outside the coordinate range".
bool scale_rational(const boost::multiprecision::cpp_int& numerator, const boost::multiprecision::cpp_int& denominator,
                    const Rational& scale, int64_t& out, ErrorHandler& errors, std::string_view context);

// The most single placements that the arrays of one load may become, all its
// cells together, where their instances are not evenly spaced in database
// units and so cannot stay arrays; the GDSII writer splits larger arrays so
// that they read back as arrays.
inline constexpr uint64_t expanded_instance_bound = uint64_t{1} << 24;

// Whether (columns - 1) * step_x and (rows - 1) * step_y both fit in 64 bits.
bool lattice_span_fits(uint32_t columns, uint32_t rows, int64_t step_x, int64_t step_y);

}  // namespace zelk::layout
