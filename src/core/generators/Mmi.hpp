#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Structure.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

// A per-side value of the multimode interferometer: item 0 for the left side
// (negative x), item 1 for the right side.
using SidePair = std::array<int64_t, 2>;

// The structures of a multimode interferometer (database units): the body, a
// `length` by `width` rectangle centred on the origin when both are positive,
// then the port sections of the left side and of the right side, each from
// the lowest to the highest y. A section reaches `port_length` outward from
// the body edge, `tapered_width` wide at the body and `port_width` at its
// outer end: a rectangle when the two widths are equal, else a tapered
// polygon. Ports are `port_separation` apart, or spread over the body width
// when that is not positive. A side without ports, without a positive width
// or without a positive port length is left out. Records an error (and
// gives nothing) when the sections would leave the coordinate range.
std::vector<std::shared_ptr<Structure>> mmi(int64_t length, int64_t width, const SidePair& num_ports,
                                            const SidePair& port_length, const SidePair& port_width,
                                            const SidePair& tapered_width, const SidePair& port_separation,
                                            const Settings& settings, ErrorHandler& error);

}  // namespace zelk
