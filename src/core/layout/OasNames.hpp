#pragma once
#include <cstdint>
#include <string>

#include "layout/Rational.hpp"

namespace zelk::layout {

// Placeholder for reference `number` of table `table`, the `counter`-th
// placeholder of the file. It begins with a 0x00 byte, which no name or text
// of a valid file contains.
std::string oas_name_placeholder(const std::string& table, uint64_t counter, uint64_t number);

// An exact value as a double: numerator and denominator each rounded to
// 80-bit extended precision, divided there, then rounded to double. Values
// beyond the double range give an infinity.
double oas_rational_to_double(const Rational& value);

}  // namespace zelk::layout
