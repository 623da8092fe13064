#pragma once

#include <cstdint>

namespace zelk {

// Lengths are stored as integers of database units, 1e-5 user units (µm).
inline constexpr double user_to_database = 1e5;
// Areas: square database units per square user unit.
inline constexpr double user_area_to_database = 1e10;
// The inverse length factor, for code that multiplies: x * 1e-5 and x / 1e5
// can differ in the last bit, and stored results depend on which is used.
inline constexpr double database_to_user = 1e-5;
// One user unit as an integer database length.
inline constexpr int64_t database_per_user = 100000;

// A database-unit length in user units. Dividing by the exact factor rounds
// correctly, so a length given with at most five decimals reads back as
// given (3 as 3.0, where multiplying by 1e-5 gives 3.0000000000000004).
constexpr double to_user_units(double database) noexcept { return database / user_to_database; }
// A square-database-unit area in square user units, divided likewise.
constexpr double to_user_area(double database) noexcept { return database / user_area_to_database; }

}  // namespace zelk
