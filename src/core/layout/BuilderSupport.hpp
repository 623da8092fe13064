#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "object/ErrorHandler.hpp"

namespace zelk::layout {

// Whether the box of a circle, centre +- radius on both axes, stays inside the
// signed 64-bit range; records "layout circle bounds exceed the coordinate
// range" when it does not. The sign of the radius does not matter.
bool checked_range_fits(int64_t x, int64_t y, int64_t radius, ErrorHandler& errors);

// a - b into `out` when it is positive and fits in 64 bits; false, leaving
// `out` alone and recording nothing, otherwise.
bool checked_positive_difference(int64_t a, int64_t b, int64_t& out);

// Copies `count` records of 16 bytes from the current position of `source` to
// the current position of `destination`, in blocks of 4096. A short read or
// write records "<context>: unable to copy temporary origins".
bool copy_spill_origins(std::FILE* source, uint64_t count, std::FILE* destination, ErrorHandler& errors,
                        const std::string& context);

}  // namespace zelk::layout
