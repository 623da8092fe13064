#pragma once
// Repetitions as the layout readers hand them to their event sinks.
#include <cstdint>
#include <utility>
#include <vector>

#include "layout/EventSink.hpp"

namespace zelk::layout {

// Steps are the vectors divided by the divisors, as a GDSII array states the
// whole extent of the array.
inline detail::LayoutRepetition lattice(uint32_t columns, uint32_t rows, Point column_step, Point row_step,
                                        uint32_t column_divisor = 1, uint32_t row_divisor = 1, bool exact = true) {
    detail::LayoutRepetition r;
    r.kind = detail::LayoutRepetition::lattice;
    r.columns = columns;
    r.rows = rows;
    r.column_step = column_step;
    r.row_step = row_step;
    r.column_divisor = column_divisor;
    r.row_divisor = row_divisor;
    r.exact_lattice = exact;
    return r;
}

inline detail::LayoutRepetition offsets(std::vector<Point> list) {
    detail::LayoutRepetition r;
    r.kind = detail::LayoutRepetition::explicit_offsets;
    r.offsets = std::move(list);
    return r;
}

}  // namespace zelk::layout
