#pragma once
#include <memory>
#include <vector>

#include "geometry/Structure.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Expression.hpp"
#include "object/Settings.hpp"

namespace zelk {

// The shape of a focused grating's sides: `extent` is the full angle (degrees)
// of the sector when `angle` is set, otherwise the full width over which the
// outer arc of each tooth ends.
struct FocusedExtent {
    double extent = 0;
    bool angle = false;
};

// The input region of a focused grating: a fan from the aperture of this
// width on the y axis (user units) to the first grating line.
struct FocusedInput {
    double width = 0;
    bool present = false;
};

// A focusing grating coupler whose lines are confocal ellipses with one
// focus at the origin and the axis along x; lengths in user units. Line t
// meets the axis at t * period; teeth lie on the lines round(focal_length /
// period) to round((focal_length + length) / period), tooth m covering the
// lines m to m + fill factor, with the fill-factor expression evaluated from
// u = 0 at the first tooth to 1 at the last. Each tooth is a ring sector
// (Circle); the input region, when asked for and the first line is not the
// focus, is a polygon that comes first. A fill factor that is not finite
// makes no tooth. Records an error (and gives nothing) for values that
// describe no grating and for structures beyond the coordinate range.
std::vector<std::shared_ptr<Structure>> focused_grating(double wavelength, double period, double n_sin,
                                                        double focal_length, double length,
                                                        const FocusedExtent& extent, const FocusedInput& input,
                                                        Expression& fill_factor, const Settings& settings,
                                                        ErrorHandler& error);

// A focusing grating of explicit teeth (user units): tooth i starts gaps[i]
// after the end of the one before (the first at focal_length) and is
// widths[i] wide along the axis, on ellipses for the effective index
// n_eff[i]; a width that is not positive makes no tooth but moves the next
// one by that width. The three lists have the same length. The input region
// reaches the line gaps[0] before focal_length.
std::vector<std::shared_ptr<Structure>> apodized_focused_grating(const std::vector<double>& gaps,
                                                                 const std::vector<double>& widths,
                                                                 const std::vector<double>& n_eff, double n_sin,
                                                                 double focal_length, const FocusedExtent& extent,
                                                                 const FocusedInput& input, const Settings& settings,
                                                                 ErrorHandler& error);

}  // namespace zelk
