#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/Structure.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Expression.hpp"
#include "object/Settings.hpp"

namespace zelk {

// A straight grating along x (database units): the linear taper from
// `taper_width` at x = 0 to `width` at x = taper_length when it exists, then
// `num_periods` periods, each a gap followed by a tooth. A tooth is a
// rectangle `width` high and period * fill factor long (rounded), ending at
// taper_length + (i + 1) * period; the fill factor is the fill-factor
// expression at u = i / (num_periods - 1), running from 0 to 1. Teeth below
// one database unit and teeth whose fill factor is not finite are left out.
// Empty when the width is below 1. Records an error (and gives nothing) for
// an expression without exactly one parameter, or when the grating would
// leave the coordinate range.
std::vector<std::shared_ptr<Structure>> grating(int64_t period, int64_t num_periods, int64_t width,
                                                Expression& fill_factor, int64_t taper_length, int64_t taper_width,
                                                const Settings& settings, ErrorHandler& error);

// A straight grating of explicit teeth (database units): the taper as in
// grating, then for each index the gap and the tooth of that width, a
// rectangle |width| high; a tooth width that is not positive makes no tooth
// but still moves the next one by that width. `gaps` and `widths` have the
// same length. Records an error (and gives nothing) when the teeth would
// leave the coordinate range.
std::vector<std::shared_ptr<Structure>> apodized_grating(const std::vector<int64_t>& gaps,
                                                         const std::vector<int64_t>& widths, int64_t width,
                                                         int64_t taper_length, int64_t taper_width,
                                                         const Settings& settings, ErrorHandler& error);

}  // namespace zelk
