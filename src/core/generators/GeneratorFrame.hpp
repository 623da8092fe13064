#pragma once
// What the parametric generators share: the grid-snapped polygon, the
// coordinate range their results must stay in, the room for their results
// and the fill factor of a grating position.
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Contour.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Structure.hpp"
#include "object/Expression.hpp"
#include "object/Settings.hpp"

namespace zelk {

// Every generated coordinate stays within this magnitude (database units),
// the range of the lengths the bindings accept, so that sums and differences
// of two coordinates never overflow.
inline constexpr int64_t generator_max_coordinate = int64_t{1} << 61;

// Recorded when the values given would place a structure beyond that range.
inline constexpr const char* generator_range_message = "Generated structures exceed the coordinate range.";

// A polygon of one outer contour taken over from `vertices`, each coordinate
// snapped to the settings' grid (halves up) and repeated vertices removed.
std::shared_ptr<Polygon> make_grid_polygon(Contour vertices, const Settings& settings);

// Whether a value lies within the generator range.
inline bool within_generator_range(__int128 value) {
    return value >= -generator_max_coordinate && value <= generator_max_coordinate;
}
// The same for a user-unit length scaled to database units; NaN and
// infinities lie outside.
bool within_generator_range(double database_units);

// Throws std::bad_alloc when `count` structures of about `bytes_each` bytes
// (with their Python objects) do not fit in the memory the system has left:
// refused up front rather than left to an allocator that may overcommit and
// let the process be killed half-way.
void check_structure_room(double count, size_t bytes_each);
// check_structure_room, then room for `count` more structures.
void reserve_structures(std::vector<std::shared_ptr<Structure>>& structures, double count, size_t bytes_each);

// The fill factor at grating position u: the last entry of the table once
// the single parameter is set to u.
double fill_factor_at(Expression& fill_factor, double u);

}  // namespace zelk
