#pragma once

namespace zelk {

// Lengths are stored as integers of database units, 1e-5 user units (µm).
// Each direction has its own factor, so that every conversion keeps the
// arithmetic it was written with (multiplying by 1e-5 and dividing by 1e5 can
// round differently).
inline constexpr double user_to_database = 1e5;
inline constexpr double database_to_user = 1e-5;
// Areas: square database units per square user unit.
inline constexpr double user_area_to_database = 1e10;

}  // namespace zelk
