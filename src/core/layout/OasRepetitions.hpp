#pragma once
#include <cstdint>

#include "layout/EventSink.hpp"

namespace zelk::layout {

// Largest dimension field of a repetition: at most 2^24 instances along one
// dimension.
inline constexpr uint64_t oas_max_repetition_dimension = 16777214;
// Most instances of a two-dimensional lattice.
inline constexpr uint64_t oas_max_repetition_instances = 16777216;

// How many instances a repetition places: columns times rows for a single
// instance or a lattice, the number of offsets for an offset list.
uint64_t repetition_instance_count(const detail::LayoutRepetition& repetition);

}  // namespace zelk::layout
