#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>

#include "geometry/Contour.hpp"
#include "object/ErrorHandler.hpp"

namespace zelk::layout {

// Whether the box of a circle, centre +- radius on both axes, stays inside the
// signed 64-bit range; records "layout circle bounds exceed the coordinate
// range" when it does not. The sign of the radius does not matter.
bool checked_range_fits(int64_t x, int64_t y, int64_t radius, ErrorHandler& errors);

// Every coordinate moved to the nearest multiple of `grid` (halves toward
// positive infinity for an even grid; a grid below 2 leaves them). False,
// with "layout area snapping exceeds the coordinate range" recorded, when a
// multiple leaves the 64-bit range.
bool snap_area_contour(Contour& contour, int64_t grid, ErrorHandler& errors);

// The name a cell called `name` takes among the names in `taken` (unique
// name -> cell index): `name` itself while free, else `name` + "_DUPLICATE_"
// + n with n counting on from the last number `counts` holds for `name`,
// skipping names in use. The name is recorded in `taken` for `index`.
std::string take_unique_name(const std::string& name, size_t index, std::unordered_map<std::string, size_t>& taken,
                             std::unordered_map<std::string, size_t>& counts);

// What a path element must meet before its outline is drawn, checked on its
// spine in database units. The span test: for x and for y, max - min and
// min - reach .. max + reach stay in 64 bits, else "<format> path geometry
// exceeds the coordinate range". The Path grid of `grid` (above 3: width a
// multiple of it, type-4 extensions and every coordinate multiples of half
// of it): "<format> path width or extension is not representable on the
// configured Path grid" or "<format> path coordinate is not representable on
// the configured Path grid".
bool path_span_fits(const Contour& spine, __int128 reach, std::string_view format, ErrorHandler& errors);
bool path_on_grid(const Contour& spine, int64_t width, bool explicit_ends, int64_t begin_extension,
                  int64_t end_extension, int64_t grid, std::string_view format, ErrorHandler& errors);

// a - b into `out` when it is positive and fits in 64 bits; false, leaving
// `out` alone and recording nothing, otherwise.
bool checked_positive_difference(int64_t a, int64_t b, int64_t& out);

// Copies `count` records of 16 bytes from the current position of `source` to
// the current position of `destination`, in blocks of 4096. A short read or
// write records "<context>: unable to copy temporary origins".
bool copy_spill_origins(std::FILE* source, uint64_t count, std::FILE* destination, ErrorHandler& errors,
                        const std::string& context);

}  // namespace zelk::layout
